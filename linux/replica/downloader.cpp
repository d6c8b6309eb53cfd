#include "linux/replica/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "linux/replica/errors.h"
#include "linux/replica/extension_calls.h"
#include "linux/replica/reconciler.h"

namespace orvik::replica {
namespace {

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

Status copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(posixError(errno, "open " + from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    return std::unexpected(posixError(saved, "create " + to));
  }
  Status status;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // A file system without in-kernel copies: plain reads and writes.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      status = std::unexpected(posixError(errno, "copy " + from));
      break;
    }
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = std::unexpected(posixError(errno, "read " + from));
        break;
      }
      if (got == 0) break;
      for (ssize_t done = 0; done < got;) {
        ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          status = std::unexpected(posixError(errno, "write " + to));
          break;
        }
        done += put;
      }
      if (!status) break;
    }
    break;
  }
  ::close(in);
  if (::close(out) != 0 && status) status = std::unexpected(posixError(errno, "close " + to));
  return status;
}

}  // namespace

Downloader::Downloader(SharedReplica& replica, std::function<Clock::time_point()> now)
    : replica_(replica), now_(std::move(now)) {}

Status Downloader::download(std::int64_t ino) {
  auto& store = replica_.store();
  ReplicaItem row;
  std::string what;
  {
    std::lock_guard lock(replica_.mutex);
    auto found = replica_.existing(ino);
    if (!found) return std::unexpected(found.error());
    if (replica_.downloading.contains(ino)) return {};
    row = std::move(*found);
    replica_.downloading.insert(ino);
    what = "download of " + logName(replica_.pathOf(row));
  }
  auto finish = [&](Status status) {
    {
      std::lock_guard lock(replica_.mutex);
      replica_.downloading.erase(ino);
    }
    replica_.changed.notify_all();
    return status;
  };
  TransferReport report(replica_.feedback(), what, row.size);
  auto failed = [&](Error error) {
    report.end(error, 0);
    return finish(std::unexpected(std::move(error)));
  };
  auto fetched = extension_calls::fetch(*replica_.extension(), row.id, row.version, report.watch());
  if (!fetched) return failed(fetched.error());
  // The fetched file is ours from now on: moved into the cache when it can
  // be, copied when it lies on another file system. Whatever fails, neither
  // it nor a part of the cache file stays behind.
  std::string cache = replica_.cachePath(ino);
  std::string part = cache + ".part";
  if (::rename(fetched->file.c_str(), part.c_str()) != 0) {
    auto copied = copyFile(fetched->file, part);
    ::unlink(fetched->file.c_str());
    if (!copied) {
      ::unlink(part.c_str());
      return failed(copied.error());
    }
  }
  std::int64_t bytes = fileSize(part);
  if (::rename(part.c_str(), cache.c_str()) != 0) {
    int saved = errno;
    ::unlink(part.c_str());
    return failed(posixError(saved, "rename " + part));
  }
  report.end(std::nullopt, bytes);
  {
    std::lock_guard lock(replica_.mutex);
    auto current = store.byIno(ino);
    // The item went while it was fetched: so do its contents.
    if (current && !*current) ::unlink(cache.c_str());
    if (current && *current) {
      ReplicaItem& item = **current;
      ReplicaItem before = item;
      if (item.state == ItemState::kSynced && !replica_.writers.contains(ino)) {
        auto pending = store.pendingFor(ino);
        if (pending && pending->empty()) takeRemote(item, *fetched->item);
      }
      item.local = true;
      item.localVersion = fetched->item->itemVersion().value_or(FileProviderItemVersion{}).contentVersion;
      if (auto s = store.update(item); !s) return finish(s);
      // Only the file's own attributes changed, unless the record that came
      // with the contents moved or renamed it.
      if (before.parent != item.parent || before.name != item.name) {
        replica_.tell(before);
        replica_.tell(item);
      } else {
        replica_.tellContents(item);
      }
    }
  }
  return finish({});
}

bool Downloader::step() {
  auto& store = replica_.store();
  std::optional<ReplicaItem> next;
  {
    std::lock_guard lock(replica_.mutex);
    if (downloads_.empty()) {
      auto files = store.staleFiles();
      if (!files) return false;
      for (const auto& file : *files)
        if (!triedThisRound_.contains(file.ino)) downloads_.push_back(file.ino);
    }
    auto now = now_();
    while (!downloads_.empty() && !next) {
      std::int64_t ino = downloads_.front();
      downloads_.pop_front();
      if (auto failed = failures_.find(ino); failed != failures_.end() && failed->second.notBefore > now) continue;
      auto row = store.byIno(ino);
      if (!row || !*row || (*row)->folder || (*row)->contentsCurrent() || replica_.busy(**row)) continue;
      next = std::move(**row);
    }
    if (!next) return false;
    triedThisRound_.insert(next->ino);
  }
  auto got = download(next->ino);
  if (got) {
    failures_.erase(next->ino);
    return true;
  }
  // With the host away the rest waits for a later round.
  if (hostUnreachable(got.error())) return false;
  Failures& failures = failures_[next->ino];
  auto delay = firstRetry_;
  constexpr auto kLongest = std::chrono::hours(4);
  for (int i = 0; i < failures.count && delay < kLongest; ++i) delay *= 2;
  failures.count += 1;
  failures.notBefore = now_() + std::min<std::chrono::milliseconds>(delay, kLongest);
  std::lock_guard lock(replica_.mutex);
  replica_.log("download of " + logName(replica_.pathOf(*next)) + " failed: " + got.error().localizedDescription() +
               "; tried again in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
               " s at the earliest");
  return true;
}

}  // namespace orvik::replica
