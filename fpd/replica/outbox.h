// The queue of local changes on their way to the extension, as a state
// machine: who sends it, who waits for which change, when the queue stops
// because the host is away, and which changes wait for a condition of
// their own (a full store) while the others go on.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "fpd/replica/replica_store.h"
#include "base/error.h"
#include "platform/runtime.h"

namespace orvik::replica {

// Up to senders() threads at a time drain the queue, each taking the oldest
// change that is ready (the Courier, which knows what the changes are,
// passes over those that depend on a change still on its way or held), so
// that independent changes travel side by side while dependent ones keep
// their order. A caller that made a change may wait for it (expect(), then
// run(seq)): it hears the error when the courier says so (a refusal),
// nothing otherwise.
//
// States of the queue:
//   idle      nobody sends; run() starts draining.
//   draining  threads send; another run() joins them while fewer than
//             senders() do, and otherwise waits for its own change to be
//             settled (or, while the drain is a retry after an outage,
//             returns at once: its change joins the queue).
//   stopped   the last change sent was kept first in the queue (the host is
//             away): nothing is sent until takeStopped() is called (the
//             retry timer) or resume() (a signal); run() returns at once.
// A change may also be held: it stays queued while later changes that do
// not depend on it go past it (Courier::next), and is sent again once its
// delay ran out (doubling with each hold, from the retry interval) or at
// once after resume().
//
// Every member function must be called with the mutex held, except run(),
// which takes it. The courier is called with it held, except send().
class Outbox {
 public:
  // What became of a change that was sent, for the queue and its waiter.
  struct Outcome {
    enum class Queue {
      kDone,     // the queue goes on (the change is off it, or the courier sends it again)
      kHeld,     // the change stays queued and waits; the queue goes on past it
      kStopped,  // the change stays first and the queue stops
    };
    Queue queue = Queue::kDone;
    bool tell = false;  // the waiter hears the parcel's error

    static Outcome accepted() { return {Queue::kDone, false}; }
    static Outcome refused() { return {Queue::kDone, true}; }
    static Outcome stopped(bool tell = false) { return {Queue::kStopped, tell}; }
    static Outcome held(bool tell) { return {Queue::kHeld, tell}; }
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
    // The oldest change to send, passing over those in `passed` (on their
    // way, or held) and what depends on them.
    virtual Result<std::optional<PendingChange>> next(const std::set<std::int64_t>& passed) = 0;
    // Whether the change is still queued (not accepted, dropped or refused for good).
    virtual bool queued(std::int64_t seq) = 0;
    // What the change takes with it, or why it cannot be sent at all.
    virtual Result<std::unique_ptr<Parcel>> pack(const PendingChange& change) = 0;
    // A change that cannot be sent is set aside, so that the queue goes on.
    virtual Status setAside(PendingChange change, const Error& why) = 0;
    // Without the lock: sends the parcel and keeps the answer in it.
    virtual void send(const PendingChange& change, Parcel& parcel) = 0;
    // Takes the answer into the replica.
    virtual Outcome settle(const PendingChange& change, Parcel& parcel, bool waited) = 0;
  };

  using TimePoint = Clock::TimePoint;

  // Holds are timed by the runtime's clock.
  Outbox(Runtime& runtime, Mutex& mutex, Condition& changed, Courier& courier);

  // How long a held change waits at first, and at most.
  void setHoldDelays(std::chrono::milliseconds first, std::chrono::milliseconds most);
  // How many changes may be on their way at once (1 unless set).
  void setSenders(int senders) { senders_ = std::max(senders, 1); }
  [[nodiscard]] int senders() const { return senders_; }
  // No change is sent any more: drains end once what is on its way is
  // settled, and run() returns at once. For the owner's end.
  void shutDown();

  // A caller will wait for the change with this seq.
  void expect(std::int64_t seq) { waiters_.insert(seq); }
  // A waited-for change needs no sending of its own any more (another
  // change carries it): its caller hears that it is kept.
  void release(std::int64_t seq);
  // Whether the change is being sent now.
  [[nodiscard]] bool sending(std::int64_t seq) const { return inFlight_.contains(seq); }
  // The oldest change being sent now, or 0.
  [[nodiscard]] std::int64_t inFlight() const { return inFlight_.empty() ? 0 : *inFlight_.begin(); }
  // Whether anything is being sent or waits to be.
  [[nodiscard]] bool busy() const { return drainers_ > 0; }
  [[nodiscard]] bool stopped() const { return stopped_; }
  // Whether some change is held, and when the first of them is due.
  [[nodiscard]] std::optional<TimePoint> nextHeld() const;
  // Ends a stop after an outage; whether there was one.
  bool takeStopped() { return std::exchange(stopped_, false); }
  // The condition may be over (a signal): every change goes again.
  void resume();

  // Takes the mutex. Sends the queue, beside the others that do; with mine,
  // returns once that change was settled (the error it was refused with,
  // or nothing), and without, once nothing more is ready and nothing is on
  // its way. retry: the drain follows an outage, so changes made meanwhile
  // do not wait for it.
  std::optional<Error> run(std::optional<std::int64_t> mine, bool retry);

 private:
  bool sendOne(std::unique_lock<Mutex>& lock, PendingChange change, std::unique_ptr<Parcel> parcel,
               std::set<std::int64_t>& heldHere);
  std::optional<Error> resultFor(std::optional<std::int64_t> mine);
  void hold(std::int64_t seq);

  struct Hold {
    TimePoint until;
    int times = 0;
  };

  Runtime& runtime_;
  Mutex& mutex_;
  Condition& changed_;
  Courier& courier_;
  // How often one change may go in one drain before it is held.
  static constexpr int kMostSendsPerDrain = 16;
  std::chrono::milliseconds firstHold_{5000};
  std::chrono::milliseconds longestHold_{300000};
  int senders_ = 1;
  int drainers_ = 0;        // threads sending the queue
  bool stopped_ = false;    // the host was out of reach
  bool retrying_ = false;   // a drainer retries after an outage
  bool shutDown_ = false;
  std::set<std::int64_t> inFlight_;  // seqs on their way
  std::set<std::int64_t> waiters_;                         // seqs whose callers wait
  std::map<std::int64_t, std::optional<Error>> outcomes_;  // for waiters
  std::map<std::int64_t, Hold> held_;                      // by seq
};

}  // namespace orvik::replica
