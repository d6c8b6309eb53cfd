// The disk steps of committed mutations, run after their commit: renames,
// new folders, contents moved into place, deleted trees sent to the trash
// (what each kind does is in disk_steps.h). Every mutation's transaction
// records its steps; they run here, in the order they were committed, once
// their commit is durable, and are forgotten once the folders they changed
// are synced. A host killed at any point so leaves the committed state plus
// steps that the next open repeats, or the old state and nothing to do.
//
// Owns which steps are done, which failed at their last try, the folders
// still to sync, and the pause before the next retry. A step that fails (a
// full disk) does not fail its mutation, which is committed: it stays, is
// retried by the maintenance thread with a growing pause, and holds back
// only later steps on its own paths. Also owns the test hook that stops the
// steps as a crash would (StoreOptions::beforeSteps).
//
// Every call but flushDone() REQUIRES the store's mutex held; flushDone()
// takes it itself and syncs without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/shared_store.h"
#include "platform/posix/descriptor.h"

namespace orvik::host::store_internal {

class StepRunner {
 public:
  explicit StepRunner(SharedStore& store) : store_(store) {}

  // At open: every step in the table belongs to a durable commit. Runs them
  // (those that fail now stay for the maintenance thread: the host starts
  // and serves whatever one step on a full disk does), removes staged
  // contents that no step will move in, and lets the trash be emptied.
  void recover();

  // Tries every step not yet done whose commit is durable, in order, except
  // that with retry false a step that failed before is left to the
  // maintenance thread (and still holds back later steps on its paths).
  void run(bool retry);

  // The commit of the steps up to lastStep is on disk: they may run.
  void committed(std::int64_t lastStep);

  // False when the test hook stops a mutation before its disk steps (and
  // from then on, until the store is opened again).
  [[nodiscard]] bool mayRun();
  [[nodiscard]] bool crashed() const { return crashed_; }

  // Syncs the folders of done steps and forgets the steps. Takes the
  // store's mutex.
  void flushDone();

  // The paths of steps not yet done, which the scan leaves alone.
  [[nodiscard]] std::vector<std::string> pendingPaths();
  // How many steps are committed and not yet done.
  [[nodiscard]] std::size_t unfinished();

  // Opens the contents of a file item at `relative`, or where a step not yet
  // done still keeps them.
  [[nodiscard]] Descriptor openContents(std::string_view relative);

  // For the maintenance thread.
  [[nodiscard]] bool failing() const { return !failed_.empty(); }
  [[nodiscard]] std::chrono::steady_clock::time_point retryAt() const { return retryAt_; }
  // Space was freed: a failing step is tried again at once.
  void retrySoon();
  [[nodiscard]] bool anyDone() const { return !done_.empty(); }
  // Whether the trash may hold something to remove (a step sent a tree
  // there, or the store just opened), once: the caller empties it.
  [[nodiscard]] bool takeTrash();

 private:
  SharedStore& store_;
  std::int64_t durableStep_ = 0;      // the last step whose commit is durable
  std::set<std::int64_t> done_;       // done, their folders not yet synced
  std::vector<Descriptor> unsynced_;  // the folders those steps changed
  std::set<std::int64_t> failed_;     // failed at their last try
  bool crashed_ = false;              // the test hook stopped the steps
  bool trashFull_ = false;            // the trash holds something to remove
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::milliseconds retryPause_{250};
};

}  // namespace orvik::host::store_internal
