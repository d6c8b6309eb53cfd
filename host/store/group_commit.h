// Group commit: concurrent mutations share one sync of the database's log.
// Each commit is written at once, under the store's mutex, and its answer
// waits until a sync that began after it has ended; whoever finds no sync
// running syncs for every commit made so far. No answer, of a read either,
// shows a state that a crash could still take back.
//
// Owns the descriptor of the log, the count of commits made and of those on
// disk, and who is syncing. Without group commit (the option off, or no log
// to sync) every commit is synced by SQLite on its own, under the store's
// mutex, and awaiting is a no-op. Thread-safe; noteCommit and observed are
// called with the store's mutex held, awaitDurable without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/store/shared_store.h"
#include "base/error.h"
#include "platform/posix/descriptor.h"

namespace orvik::host::store_internal {

class GroupCommit {
 public:
  // Once the database is open: with group commit asked for, opens the log,
  // which exists from the first write (the schema) for as long as the
  // connection is open. Where it cannot be opened the store falls back to a
  // sync per commit (and store.options says so).
  [[nodiscard]] Status start(SharedStore& store);

  // The ticket of the commit just made. REQUIRES: the store's mutex held.
  std::uint64_t noteCommit() { return ++committed_; }
  // The ticket of the newest commit a read may have seen. REQUIRES: the
  // store's mutex held.
  [[nodiscard]] std::uint64_t observed() const { return committed_.load(); }
  // Returns once the commit of a ticket is on disk, syncing the log itself
  // when no other request is doing so; fails when the sync does.
  // REQUIRES: the store's mutex not held.
  [[nodiscard]] Status awaitDurable(std::uint64_t ticket);

 private:
  bool enabled_ = false;
  Descriptor wal_;  // the database's log
  std::atomic<std::uint64_t> committed_{0};  // written under the store's mutex
  std::atomic<std::uint64_t> durable_{0};    // written under syncMutex_
  std::mutex syncMutex_;
  std::condition_variable synced_;
  bool syncing_ = false;  // guarded by syncMutex_
};

// Declared before a read's lock: once the lock is gone, waits until every
// commit the read could have seen is on disk, so that no answer shows a
// state a crash could still take back.
struct DurableRead {
  GroupCommit& commit;
  ~DurableRead() { (void)commit.awaitDurable(commit.observed()); }
};

}  // namespace orvik::host::store_internal
