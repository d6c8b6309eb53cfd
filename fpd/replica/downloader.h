// Downloads into the replica's cache: the contents of one file when it is
// opened, and in the background every file of an eager domain whose cache
// is missing or older than the host's version.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "fpd/replica/errands.h"
#include "fpd/replica/shared_replica.h"
#include "base/error.h"

namespace orvik::replica {

// A download fetches the item's version through the extension (reported in
// the log when large or slow), moves the fetched file into the cache (a
// copy when it lies on another file system) and records the version the
// cache now holds; the host's record comes with it unless the item has a
// local change. A file evicted by the user is no longer so once downloaded. One download per item at a time: a second caller finds it
// running and returns (SharedReplica::downloading; its end is notified on
// SharedReplica::changed).
//
// The background round keeps up to kInFlight downloads on their way at
// once (small files cost a round trip each, not bandwidth).
//
// download() is thread-safe; step() and newRound() are for one thread at a
// time (the engine's background work). Both take the replica's mutex
// themselves and call the extension without it.
//
// A failed download leaves nothing behind: neither the fetched file nor a
// part of the cache file. The background round tries a file whose download
// failed again only after a delay that doubles with each failure (from
// firstRetry up to a few hours), so that a full disk is not filled again
// every round; an open still tries at once.
//
// What an open waits for is downloaded on threads of the downloader's own
// (downloadFor, up to kInFlight at once), not on the caller's: a caller that
// is interrupted returns at once while the download goes on, and the next
// open finds the contents or waits for the same download.
class Downloader {
 public:
  using TimePoint = Clock::TimePoint;

  // Retries are timed by the replica's runtime.
  explicit Downloader(SharedReplica& replica);

  static constexpr int kInFlight = 8;

  Status download(std::int64_t ino);
  // The download of the file for a caller that waits for it (an open), on
  // one of the downloader's threads; the caller joins one already queued or
  // under way for it. EINTR once `interruption` is set: the download
  // goes on without the caller (EWOULDBLOCK, with nothing started, for one
  // that never waits). Nothing is downloaded when the cache is
  // current by the time a thread takes it. REQUIRES: `lock` holds the
  // replica's mutex (let go while waiting, held again on return).
  [[nodiscard]] Status downloadFor(std::unique_lock<Mutex>& lock, std::int64_t ino, Interruption* interruption);
  // For a caller that cannot be interrupted and downloads on its own thread:
  // waits for such a download of the file queued or under way, if any, and
  // gives its status; nothing when there is none. REQUIRES: as downloadFor.
  [[nodiscard]] std::optional<Status> joinDownloadFor(std::unique_lock<Mutex>& lock, std::int64_t ino);
  // Downloads of the background round, up to kInFlight at a time: the next
  // stale files not tried in this round and not waiting after a failure
  // (with keptOnly, of those that are kept: a lazy domain; never an evicted
  // one), until a batch is done or `enough` says so (no new download starts
  // then; those on their way finish). False when there was none, or the
  // host is away (the rest waits for a later round).
  bool step(bool keptOnly = false, const std::function<bool()>& enough = {});
  // Every stale file may be tried once more.
  void newRound() { triedThisRound_.clear(); }
  void setFirstRetry(std::chrono::milliseconds delay) { firstRetry_ = delay; }

 private:
  // The stale file with this ino, when it is still to be downloaded now.
  std::optional<ReplicaItem> due(std::int64_t ino);
  void failed(const ReplicaItem& item, const Error& error);

  struct Failures {
    int count = 0;
    TimePoint notBefore;
  };

  SharedReplica& replica_;
  std::chrono::milliseconds firstRetry_{15000};
  std::deque<std::int64_t> downloads_;     // stale files to fetch this round
  std::set<std::int64_t> triedThisRound_;  // each file is tried once a round
  std::map<std::int64_t, Failures> failures_;  // background downloads that failed, by ino
  Errands forOpens_;  // last: its threads end before the rest goes
};

}  // namespace orvik::replica
