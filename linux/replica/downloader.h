// Downloads into the replica's cache: the contents of one file when it is
// opened, and in the background every file of an eager domain whose cache
// is missing or older than the host's version.
#pragma once

#include <cstdint>
#include <deque>
#include <set>

#include "linux/replica/shared_replica.h"
#include "platform/error.h"

namespace orvik::replica {

// A download fetches the item's version through the extension (reported in
// the log when large or slow), moves the fetched file into the cache (a
// copy when it lies on another file system) and records the version the
// cache now holds; the host's record comes with it unless the item has a
// local change. One download per item at a time: a second caller finds it
// running and returns (SharedReplica::downloading; its end is notified on
// SharedReplica::changed).
//
// download() is thread-safe; step() and newRound() are for one thread at a
// time (the engine's background work). Both take the replica's mutex
// themselves and call the extension without it.
class Downloader {
 public:
  explicit Downloader(SharedReplica& replica);

  Status download(std::int64_t ino);
  // One download of the background round: the next stale file not tried in
  // this round. False when there was none, or the host is away (the rest
  // waits for a later round).
  bool step();
  // Every stale file may be tried once more.
  void newRound() { triedThisRound_.clear(); }

 private:
  SharedReplica& replica_;
  std::deque<std::int64_t> downloads_;     // stale files to fetch this round
  std::set<std::int64_t> triedThisRound_;  // each file is tried once a round
};

}  // namespace orvik::replica
