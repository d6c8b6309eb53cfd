// A runtime whose threads run one at a time, in an order a seed chooses, on
// a virtual clock: the sync engine run on it makes the same calls in the
// same order every time the seed is the same.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace orvik::replica::simulation {

// Every thread of the scheduler is an operating-system thread, but only the
// one that holds the turn runs; the others wait for it. The turn changes
// hands only at the runtime's own points: a lock (where the seed may let
// another thread go first), a wait, a sleep, the start and the end of a
// thread, and yield(). Which of the threads that may run gets the turn is
// the seed's choice, so that one seed is one schedule, replayed exactly.
//
// Time is virtual. It stands still while any thread may run, and when every
// thread waits it jumps to the earliest deadline among them (a timed wait,
// a sleep): an hour of retries costs no time at all. When every thread
// waits and none has a deadline the schedule is stuck (a deadlock): the
// scheduler says so on standard error with its trace and aborts, since
// nothing could ever end it.
//
// The scheduler also keeps a short trace of what happened (note()), printed
// when a schedule fails, and gives the models around the engine their
// random choices, so that those come from the same seed.
//
// Not thread-safe in the usual sense: it is used only by the thread that
// holds the turn (the first is the one that calls run()).
class Scheduler final : public Runtime {
 public:
  // preempt: the chance that a lock hands the turn to another thread.
  Scheduler(std::uint64_t seed, double preempt);
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `driver` on the calling thread as the scheduler's first thread and
  // returns when it returns. Every thread started meanwhile must have been
  // joined by then.
  void run(const std::function<void()>& driver);

  // Lets the other threads that may run have a turn, by the seed's choice:
  // the caller may get it back at once.
  void yield();

  // The seed's choices.
  std::uint64_t random();
  [[nodiscard]] bool chance(double probability);
  // 0 to n - 1; n > 0.
  [[nodiscard]] std::size_t below(std::size_t n);
  [[nodiscard]] Duration between(Duration low, Duration high);

  // Until `deadline` the schedule is busy with `what` (its steps, settling,
  // tearing down): time that would move past it means a thread goes round
  // for ever, waiting and answered each time (a retry that never ends), as
  // stuck as a deadlock but unseen by it since time moves on. The scheduler
  // says so on standard error with its trace and aborts, as for a deadlock.
  void bound(TimePoint deadline, std::string what);

  // A line for the trace, with the virtual time.
  void note(std::string_view line);
  // Keeps every line rather than the last ones.
  void keepWholeTrace() { wholeTrace_ = true; }
  // The trace's last lines, oldest first.
  [[nodiscard]] std::string trace() const;
  // How many times the turn changed hands, and how many threads were started.
  [[nodiscard]] std::uint64_t switches() const { return switches_; }
  [[nodiscard]] std::uint64_t started() const { return started_; }

  // Runtime.
  TimePoint now() override;
  void sleepFor(Duration duration) override;
  std::unique_ptr<Lock> newLock() override;
  std::unique_ptr<Signal> newSignal() override;
  std::unique_ptr<Thread> startThread(std::string_view name, std::function<void()> body) override;
  std::string uniqueName() override;

  struct Sim;  // one thread

 private:
  friend class SimLock;
  friend class SimSignal;
  friend class SimThread;

  // All of these are called by the thread that holds the turn, with
  // mutex_ held.
  Sim& self();
  // Hands the turn to a thread that may run: with mayStay, the caller
  // (which may run) keeps it unless the seed says otherwise (a chance of
  // `stay`'s complement); otherwise the caller waits until it is woken.
  void reschedule(std::unique_lock<std::mutex>& lock, bool mayStay, double leave);
  void handTo(std::unique_lock<std::mutex>& lock, Sim& next);
  void wake(Sim& thread, bool timedOut);
  [[nodiscard]] std::string states() const;  // each thread's, a line each
  [[noreturn]] void stuck();
  [[noreturn]] void busy();
  [[noreturn]] void overdue(TimePoint next);
  void finish(Sim& thread);

  std::uint64_t state_;
  const double preempt_;
  std::mutex mutex_;
  Sim* running_ = nullptr;
  std::vector<std::unique_ptr<Sim>> threads_;  // in the order they were started
  TimePoint now_;
  std::uint64_t names_ = 0;
  std::uint64_t switches_ = 0;
  std::uint64_t started_ = 0;
  std::uint64_t decisions_ = 0;  // turns since time last moved on
  std::optional<TimePoint> bound_;
  std::string bounded_;  // what the schedule is busy with until bound_
  std::deque<std::string> trace_;
  bool wholeTrace_ = false;
};

}  // namespace orvik::replica::simulation
