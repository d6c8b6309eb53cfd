// Keeps the store's journal up to date with what other programs do in its
// tree while the host runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/store/store.h"
#include "host/watch/tree_changes.h"
#include "host/store/tree_watch.h"

namespace orvik::host {

// One thread waits for the events of a TreeWatch, gathers them with
// TreeChanges and hands each batch to Store::takeIn: files and folders made,
// written, renamed, moved and deleted in the tree by any program become
// ordinary changes in the journal, usually within a second, a file being
// written once it is whole, a rename that the watch saw whole as a move of
// the same item. What the store's own disk steps do (its renames, new
// folders, contents moved in, deleted trees sent to the trash) is not a
// change: the comparison finds the tree as the database already has it.
//
// `changed` is called after each batch that changed the journal, once that
// is on disk (the host tells the platform then); `problem` hears of a batch
// the store could not take in (it is tried again a second later) and of a
// watch that failed (the host goes on without; the next start takes in what
// it missed). Both are called on the watcher's thread.
//
// The watch must have been started before the store's scan of the tree (see
// Store::scan), so that nothing changed between the two is missed. The
// store must outlive the watcher. Thread-safe: stop() from any thread.
class StoreWatcher {
 public:
  struct Options {
    TreeChanges::Timing timing;
    std::function<void()> changed;
    std::function<void(const std::string&)> problem;
  };

  StoreWatcher(Store& store, std::unique_ptr<TreeWatch> watch, Options options);
  ~StoreWatcher();
  StoreWatcher(const StoreWatcher&) = delete;
  StoreWatcher& operator=(const StoreWatcher&) = delete;

  // Stops the thread and waits for it; what is still gathered is dropped
  // (the next start's scan takes it in). Idempotent.
  void stop();

 private:
  void run();

  Store& store_;
  std::unique_ptr<TreeWatch> watch_;
  Options options_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace orvik::host
