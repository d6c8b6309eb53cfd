// Taking in what other programs did to the store's tree: the scan, which
// compares the whole tree with the database (on open, or, for a host that
// listens first, once it listens), and takeIn, which compares the paths a
// watch of the tree saw change and follows its renames so that a moved item
// keeps its id. Both journal what they find as one new position; what the
// comparison itself does is tree_comparison.h. Paths where the store's own
// disk steps are still to do are left alone: what those steps are doing is
// not a change made behind the store's back.
//
// Owns whether the first scan has run, and the wait of requests for it: a
// host opened without its scan listens before it has compared its tree with
// the database, and what a request sees before that may be nothing at all.
#pragma once

#include <condition_variable>
#include <mutex>

#include "host/store/group_commit.h"
#include "host/store/shared_store.h"
#include "host/store/step_runner.h"
#include "host/store/store.h"
#include "base/error.h"

namespace orvik::host::store_internal {

class Intake {
 public:
  Intake(SharedStore& store, StepRunner& steps, GroupCommit& commit) : store_(store), steps_(steps), commit_(commit) {}

  // The store opened without its scan: requests wait for scan().
  void awaitScan() { scanned_ = false; }

  // The scan, for a store that scans as it opens. REQUIRES: the store's
  // mutex held.
  [[nodiscard]] Status reconcile();
  // The scan once the host listens; afterwards no request waits for it,
  // whatever its outcome. Takes the store's mutex.
  [[nodiscard]] Status scan();
  // See Store::takeIn. Takes the store's mutex.
  [[nodiscard]] Result<Store::TakenIn> takeIn(const TreeBatch& batch);

  // Takes the store's mutex for a request, once the first scan of a store
  // opened without it has run (waiting at most a minute, less than the
  // extension waits for an answer).
  [[nodiscard]] std::unique_lock<std::mutex> lockScanned();

 private:
  SharedStore& store_;
  StepRunner& steps_;
  GroupCommit& commit_;
  bool scanned_ = true;  // under the store's mutex
  std::condition_variable scannedChanged_;
};

}  // namespace orvik::host::store_internal
