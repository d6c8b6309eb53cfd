// The queue of local changes on their way to the extension, as a state
// machine: who sends it, who waits for which change, and when the queue
// stops because the host is away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "linux/replica/replica_store.h"
#include "platform/error.h"

namespace orvik::replica {

// One thread at a time drains the queue, oldest change first, through a
// Courier that knows what the changes are. A caller that made a change may
// wait for it (expect(), then run(seq)): it hears the error when the change
// was refused, nothing when it was accepted or kept.
//
// States of the queue:
//   idle      nobody sends; run() starts draining.
//   draining  one thread sends; another run() waits for its own change to
//             be settled (or, while the drain is a retry after an outage,
//             returns at once: its change joins the queue).
//   blocked   the last change sent was kept (the host is away): nothing is
//             sent until takeBlocked() is called (the retry timer) or
//             unblock() (a signal); run() returns at once.
//
// Every member function must be called with the mutex held, except run(),
// which takes it. The courier is called with it held, except send().
class Outbox {
 public:
  // What became of a change that was sent.
  enum class Outcome {
    kAccepted,  // taken by the host (or needing no sending any more): off the queue
    kRefused,   // refused: whoever waits hears the error
    kKept,      // not taken now: stays first, and the queue stops
  };

  // What one change takes with it on its way, and the error it came back
  // with. The courier's own kind of parcel derives from it.
  struct Parcel {
    virtual ~Parcel() = default;
    std::optional<Error> error;
  };

  class Courier {
   public:
    virtual ~Courier() = default;
    // The oldest change to send, if any.
    virtual Result<std::optional<PendingChange>> next() = 0;
    // What the change takes with it, or why it cannot be sent at all.
    virtual Result<std::unique_ptr<Parcel>> pack(const PendingChange& change) = 0;
    // A change that cannot be sent is set aside, so that the queue goes on.
    virtual Status setAside(PendingChange change, const Error& why) = 0;
    // Without the lock: sends the parcel and keeps the answer in it.
    virtual void send(const PendingChange& change, Parcel& parcel) = 0;
    // Takes the answer into the replica.
    virtual Outcome settle(const PendingChange& change, Parcel& parcel, bool waited) = 0;
  };

  Outbox(std::mutex& mutex, std::condition_variable& changed, Courier& courier);

  // A caller will wait for the change with this seq.
  void expect(std::int64_t seq) { waiters_.insert(seq); }
  // A waited-for change needs no sending of its own any more (another
  // change carries it): its caller hears that it is kept.
  void release(std::int64_t seq);
  // The change being sent now, or 0.
  [[nodiscard]] std::int64_t inFlight() const { return inFlight_; }
  [[nodiscard]] bool blocked() const { return blocked_; }
  // Ends a stop after an outage; whether there was one.
  bool takeBlocked() { return std::exchange(blocked_, false); }
  void unblock() { blocked_ = false; }

  // Takes the mutex. Sends the queue unless someone else does; with mine,
  // returns once that change was settled (its refusal, or nothing when it
  // was accepted or stays queued). retry: the drain follows an outage, so
  // changes made meanwhile do not wait for it.
  std::optional<Error> run(std::optional<std::int64_t> mine, bool retry);

 private:
  std::optional<Error> resultFor(std::optional<std::int64_t> mine);

  std::mutex& mutex_;
  std::condition_variable& changed_;
  Courier& courier_;
  bool draining_ = false;   // a thread is sending the queue
  bool blocked_ = false;    // the host was out of reach
  bool retrying_ = false;   // the drainer retries after an outage
  std::int64_t inFlight_ = 0;
  std::set<std::int64_t> waiters_;                         // seqs whose callers wait
  std::map<std::int64_t, std::optional<Error>> outcomes_;  // for waiters
};

}  // namespace orvik::replica
