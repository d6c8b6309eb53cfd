// Work the engine does for a caller on threads of its own (a download for
// an open, a listing for a lookup), so that the caller may stop waiting for
// it while it goes on: a process killed while it waits for the host must not
// be kept in the kernel until the host answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fpd/replica/shared_replica.h"
#include "base/error.h"
#include "platform/runtime.h"

namespace orvik::replica {

// A caller's word that it no longer waits (the kernel interrupted its call:
// the process got a signal). Set and read with the replica's mutex held;
// whoever sets it notifies SharedReplica::changed, on which every wait that
// looks at it waits (SyncEngine::interrupt).
//
// One made by neverWaiting() is for a caller that must not wait at all (a
// thread of the FUSE loop, which then hands the call to a thread that may):
// where the call would wait it fails with EWOULDBLOCK instead, before it
// has started anything, and wouldHaveWaited() says so afterwards.
class Interruption {
 public:
  Interruption() = default;
  [[nodiscard]] static Interruption neverWaiting() {
    Interruption made;
    made.mayWait_ = false;
    return made;
  }

  // REQUIRES: the replica's mutex is held.
  [[nodiscard]] bool interrupted() const { return interrupted_; }
  void set() { interrupted_ = true; }
  // Where a call is about to wait (REQUIRES: the replica's mutex is held):
  // the error it returns instead (EINTR once interrupted, EWOULDBLOCK when
  // it may not wait), or nothing, when it waits.
  [[nodiscard]] std::optional<Error> instead();

  // For the caller, once the call has returned on its own thread.
  [[nodiscard]] bool wouldHaveWaited() const { return refused_; }

 private:
  bool interrupted_ = false;
  bool mayWait_ = true;
  bool refused_ = false;
};

// Errands of one kind, each for a key (an item's ino), run on up to `threads`
// threads of the replica's runtime, started as they are needed and kept
// until the errands go. One errand per key at a time: a caller that finds one
// queued or under way waits for that one instead of starting another.
//
// A caller that is interrupted returns EINTR at once. The errand goes on,
// so that the next caller finds it done or under way; one not started yet
// that nobody waits for any more is dropped (whoever wants it later queues
// it again). Nothing waits for an errand's end but its callers, so an
// abandoned one costs only its thread, of the bounded few, until its own
// bound (the extension call's) ends it.
//
// Thread-safe through the replica's mutex: run() is called with it held.
class Errands {
 public:
  // name: the threads', for traces.
  Errands(SharedReplica& replica, std::string_view name, int threads);
  // Waits for the errands under way; those still queued are dropped.
  // REQUIRES: nobody waits in run().
  ~Errands();
  Errands(const Errands&) = delete;
  Errands& operator=(const Errands&) = delete;

  // Runs `work` (without the replica's mutex) on one of the threads, unless
  // an errand of the same key is queued or under way, and waits for the
  // errand's end: its status, or EINTR once `interruption` (if any) is set
  // (EWOULDBLOCK for one that never waits, with nothing queued).
  // REQUIRES: `lock` holds the replica's mutex; it is let go while waiting
  // and held again on return.
  [[nodiscard]] Status run(std::unique_lock<Mutex>& lock, std::int64_t key, std::function<Status()> work,
                           Interruption* interruption);
  // For a caller that cannot be interrupted, which does the work itself on
  // its own thread, as it always did: when an errand of the key is queued
  // or under way, waits for it and gives its status; nothing otherwise.
  // REQUIRES: as for run().
  [[nodiscard]] std::optional<Status> join(std::unique_lock<Mutex>& lock, std::int64_t key);

 private:
  struct Errand {
    std::int64_t key = 0;
    std::function<Status()> work;
    int waiting = 0;       // callers waiting for it
    bool started = false;  // taken by a thread
    bool done = false;
    Status status;
  };
  void serve();

  SharedReplica& replica_;
  const std::string name_;
  const std::size_t threads_;
  // All under the replica's mutex.
  Condition work_;  // notified when an errand is queued, and at the end
  std::deque<std::shared_ptr<Errand>> queue_;
  std::map<std::int64_t, std::shared_ptr<Errand>> byKey_;  // queued or under way
  std::size_t idle_ = 0;                                   // threads waiting for an errand
  bool stopping_ = false;
  std::vector<RuntimeThread> running_;
  // Whether an errand was ever queued: an engine whose callers never gave
  // one goes without taking the lock again (a simulation's schedule then
  // stays what it was without errands).
  std::atomic<bool> used_{false};
};

}  // namespace orvik::replica
