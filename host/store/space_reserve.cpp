#include "host/store/space_reserve.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/posix/posix_clock.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

namespace {

// A reserve given up on a full disk is made again once there is plenty.
constexpr auto kReserveRetry = std::chrono::seconds(5);

}  // namespace

void SpaceReserve::keep() {
  if (reserved_) return;
  struct statvfs info {};
  if (::fstatvfs(store_.root.get(), &info) != 0) return;
  const std::uint64_t total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  const std::uint64_t size = std::clamp<std::uint64_t>(total / 32, 64 << 10, 4 << 20);
  // Only out of plenty: the space a user just freed is theirs first.
  if (free < 4 * size) return;
  const std::string path = join(store_.options.directory, std::string(kMetaDir) + "/reserve");
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  if (::posix_fallocate(fd.get(), 0, static_cast<off_t>(size)) != 0 || ::fsync(fd.get()) != 0) {
    ::unlink(path.c_str());
    return;
  }
  reserved_ = true;
}

void SpaceReserve::release() {
  if (reserved_) {
    reserved_ = false;
    triedAt_ = orvik::realClock().now();
    (void)store_.disk.removeTree(store_.root.get(), std::string(kMetaDir) + "/reserve");
  }
  // A checkpoint lets the log start again from its beginning, over space
  // it already has.
  (void)store_.db->execute("PRAGMA wal_checkpoint(RESTART)", "checkpoint");
}

std::chrono::steady_clock::time_point SpaceReserve::tend(std::chrono::steady_clock::time_point now) {
  if (reserved_) return std::chrono::steady_clock::time_point::max();
  if (now >= triedAt_ + kReserveRetry) {
    triedAt_ = now;
    keep();
  }
  return reserved_ ? std::chrono::steady_clock::time_point::max() : triedAt_ + kReserveRetry;
}

void emptyTrash(SharedStore& store) {
  Descriptor trash;
  if (openFolderPath(store.disk, store.root.get(), std::string(kMetaDir) + "/trash", trash) != 0) return;
  for (const auto& name : namesIn(trash.get())) (void)store.disk.removeTree(trash.get(), name);
}

}  // namespace orvik::host::store_internal
