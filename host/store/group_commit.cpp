#include "host/store/group_commit.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "host/store/errors.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

Status GroupCommit::start(SharedStore& store) {
  if (!store.options.groupCommit) return {};
  // Syncing any descriptor of the log syncs it.
  const std::string meta = join(store.options.directory, kMetaDir);
  wal_ = Descriptor(::open((meta + "/store.db-wal").c_str(), O_RDONLY | O_CLOEXEC));
  if (!wal_.valid()) {
    store.options.groupCommit = false;
    return store.db->execute("PRAGMA synchronous=FULL", "PRAGMA synchronous=FULL");
  }
  enabled_ = true;
  return {};
}

Status GroupCommit::awaitDurable(std::uint64_t ticket) {
  if (!enabled_ || durable_.load() >= ticket) return {};
  std::unique_lock lock(syncMutex_);
  while (durable_.load() < ticket) {
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // This request syncs for every commit made so far: they all wrote their
    // part of the log before the count that is read here went up.
    syncing_ = true;
    const std::uint64_t covered = committed_.load();
    lock.unlock();
    const int rc = ::fdatasync(wal_.get());
    const int err = errno;
    lock.lock();
    syncing_ = false;
    synced_.notify_all();
    if (rc != 0) return std::unexpected(diskError(err, "cannot sync the store database"));
    if (covered > durable_.load()) durable_.store(covered);
  }
  return {};
}

}  // namespace orvik::host::store_internal
