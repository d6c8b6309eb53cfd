#include "fpd/replica/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/calls/extension_calls.h"
#include "fpd/replica/backoff.h"
#include "fpd/replica/errors.h"
#include "fpd/replica/reconciler.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/file_copy.h"

namespace orvik::replica {
namespace {

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

Downloader::Downloader(SharedReplica& replica) : replica_(replica), forOpens_(replica, "open download", kInFlight) {}

std::optional<Status> Downloader::joinDownloadFor(std::unique_lock<Mutex>& lock, std::int64_t ino) {
  return forOpens_.join(lock, ino);
}

Status Downloader::downloadFor(std::unique_lock<Mutex>& lock, std::int64_t ino, Interruption* interruption) {
  return forOpens_.run(
      lock, ino,
      [this, ino]() -> Status {
        // An open that waited for another download of it, or a download
        // that an interrupted open left behind, may have brought them:
        // download() looks again.
        return download(ino);
      },
      interruption);
}

Status Downloader::download(std::int64_t ino) {
  auto& store = replica_.store();
  ReplicaItem row;
  std::string what;
  {
    std::lock_guard lock(replica_.mutex);
    auto found = replica_.existing(ino);
    if (!found) return std::unexpected(found.error());
    if (replica_.downloading.contains(ino)) return {};
    // Whoever chose this download looked before this lock was taken, and
    // the file may have been opened for writing since: its cache file then
    // holds what the user writes, which the host's bytes moved over it
    // would replace (and an open descriptor would go on writing into a file
    // nobody sees). A writer that comes later waits for the download
    // (openCache), so this one look under the lock is enough. Contents
    // already current need no fetch either.
    if (found->local && (found->contentsCurrent() || replica_.busy(*found) || replica_.written.contains(ino))) return {};
    row = std::move(*found);
    replica_.downloading.insert(ino);
    what = "download of " + logName(replica_.pathOf(row));
  }
  auto finish = [&](Status status) {
    {
      std::lock_guard lock(replica_.mutex);
      replica_.downloading.erase(ino);
    }
    replica_.changed.notifyAll();
    return status;
  };
  TransferReport report(replica_.feedback(), replica_.runtime(), what, row.size);
  auto failed = [&](Error error) {
    report.end(error, 0);
    return finish(std::unexpected(std::move(error)));
  };
  auto fetched = extension_calls::fetch(replica_.runtime(), *replica_.extension(), row.id, row.version, report.watch());
  // A host started again since the last call knows no token of before: the
  // channel drops its own with this refusal, and the next call gets one.
  if (!fetched && isFileProvider(fetched.error(), NSFileProviderErrorNotAuthenticated))
    fetched = extension_calls::fetch(replica_.runtime(), *replica_.extension(), row.id, row.version, report.watch());
  if (!fetched) return failed(fetched.error());
  // The fetched file is ours from now on: moved into the cache when it can
  // be, copied when it lies on another file system. Whatever fails, neither
  // it nor a part of the cache file stays behind.
  std::string cache = replica_.cachePath(ino);
  std::string part = cache + ".part";
  if (::rename(fetched->file.c_str(), part.c_str()) != 0) {
    auto copied = copyFileContents(fetched->file, part);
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
      if (item.residency == Residency::kEvicted) item.residency = Residency::kDefault;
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

std::optional<ReplicaItem> Downloader::due(std::int64_t ino) {
  if (auto failed = failures_.find(ino); failed != failures_.end() && failed->second.notBefore > replica_.runtime().now()) return std::nullopt;
  auto row = replica_.store().byIno(ino);
  if (!row || !*row || (*row)->folder || (*row)->contentsCurrent() || replica_.busy(**row) ||
      (*row)->residency == Residency::kEvicted)
    return std::nullopt;
  return std::move(**row);
}

void Downloader::failed(const ReplicaItem& item, const Error& error) {
  Failures& failures = failures_[item.ino];
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(4);
  auto delay = backoff(firstRetry_, failures.count, kLongest);
  failures.count += 1;
  failures.notBefore = replica_.runtime().now() + delay;
  replica_.log("download of " + logName(replica_.pathOf(item)) + " failed: " + error.localizedDescription() +
               "; tried again in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
               " s at the earliest");
}

bool Downloader::step(bool keptOnly, const std::function<bool()>& enough) {
  // A batch ends after this many files or bytes, so that the background
  // work comes back to the queue and the changes between batches.
  constexpr std::size_t kBatchFiles = 16 * kInFlight;
  constexpr std::int64_t kBatchBytes = std::int64_t{64} << 20;
  std::size_t candidates;
  {
    std::lock_guard lock(replica_.mutex);
    if (downloads_.empty()) {
      auto files = replica_.store().staleFiles(keptOnly);
      if (!files) return false;
      for (const auto& file : *files)
        if (!triedThisRound_.contains(file.ino)) downloads_.push_back(file.ino);
    }
    candidates = downloads_.size();
  }
  if (candidates == 0) return false;
  // The workers take the next file in turn; what they found is settled
  // here once all are back.
  struct Tried {
    ReplicaItem item;
    std::optional<Error> error;
  };
  Mutex mutex(replica_.runtime());
  std::vector<Tried> tried;  // guarded by mutex
  std::size_t taken = 0;     // guarded by mutex
  std::int64_t bytes = 0;    // guarded by mutex
  bool away = false;         // guarded by mutex
  auto work = [&] {
    for (;;) {
      std::optional<ReplicaItem> next;
      {
        std::lock_guard own(mutex);
        if (away || taken >= kBatchFiles || bytes >= kBatchBytes || (taken > 0 && enough && enough())) return;
        std::lock_guard lock(replica_.mutex);
        while (!downloads_.empty() && !next) {
          std::int64_t ino = downloads_.front();
          downloads_.pop_front();
          next = due(ino);
        }
        if (!next) return;
        triedThisRound_.insert(next->ino);
        taken += 1;
        bytes += std::max<std::int64_t>(next->size, 0);
      }
      auto got = download(next->ino);
      std::lock_guard own(mutex);
      // With the host away the rest waits for a later round.
      if (!got && hostUnreachable(got.error())) away = true;
      tried.push_back({std::move(*next), got ? std::nullopt : std::optional<Error>(got.error())});
    }
  };
  std::vector<RuntimeThread> helpers;
  for (std::size_t i = 1; i < std::min<std::size_t>(kInFlight, candidates); ++i)
    helpers.emplace_back(replica_.runtime(), "download", work);
  work();
  for (auto& helper : helpers) helper.join();
  if (tried.empty()) return false;
  for (const auto& t : tried) {
    if (!t.error) {
      failures_.erase(t.item.ino);
      continue;
    }
    if (hostUnreachable(*t.error)) continue;
    std::lock_guard lock(replica_.mutex);
    failed(t.item, *t.error);
  }
  return !away;
}

}  // namespace orvik::replica
