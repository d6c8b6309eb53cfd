/*
 * Runs a multithreaded program one thread at a time, in an order drawn from a seed, so that one
 * seed gives one schedule as long as the program itself depends on nothing else that varies. The
 * threads are real, but running_ names the one holding the turn, and the others block on their own
 * condition variable. Locking, waiting, joining, sleeping and starting a thread give up the turn
 * through reschedule(), which picks the next runnable thread. Virtual time moves only when no
 * thread is runnable, straight to the earliest deadline. mutex_ is held across a hand-over and let
 * go while the program's code runs.
 */
#include "fpd/simulation/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orvik::replica::simulation {

// What the scheduler knows of one thread. Its address is its identity: running_, the owner of a
// lock and a joiner's `on` all point to it, so it must stay in place until it is joined.
struct Scheduler::Sim {
  enum class State { kRunnable, kLocking, kWaiting, kJoining, kSleeping, kDone };
  std::size_t id = 0;
  std::string name;
  State state = State::kRunnable;
  const void* on = nullptr;                // the lock, signal or thread waited for
  std::optional<TimePoint> deadline;       // of a timed wait or a sleep
  bool timedOut = false;                   // the last wait ended at its deadline
  std::condition_variable turn;            // notified when the turn is this thread's
  std::thread os;                          // none for the thread that called run()
};

namespace {

constexpr std::size_t kTraceLines = 160;
// Turns at one instant of virtual time that make a schedule busy for
// nothing: far more than any schedule takes between two waits.
constexpr std::uint64_t kBusyDecisions = 2'000'000;

// Advances the state and scrambles it into the result. Choices of the schedule draw from this one
// sequence, so an added or dropped draw changes everything chosen after it.
std::uint64_t splitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

class SimLock final : public Runtime::Lock {
 public:
  explicit SimLock(Scheduler& scheduler) : scheduler_(scheduler) {}
  void lock() override {
    std::unique_lock guard(scheduler_.mutex_);
    // Another thread may get there first: the point of a lock in a schedule.
    scheduler_.reschedule(guard, true, scheduler_.preempt_);
    acquire(guard);
  }
  void unlock() override {
    std::unique_lock guard(scheduler_.mutex_);
    // The unlocking thread keeps the turn; those woken compete for the lock once it gives the turn
    // up.
    release();
  }
  // With the scheduler's mutex held.
  void acquire(std::unique_lock<std::mutex>& guard) {
    Scheduler::Sim& me = scheduler_.self();
    // A loop, since release() wakes all that wait for the lock: the first to get the turn takes
    // it, and the others find an owner again and go back to waiting.
    while (owner_ != nullptr) {
      me.state = Scheduler::Sim::State::kLocking;
      me.on = this;
      scheduler_.reschedule(guard, false, 1);
    }
    owner_ = &me;
  }
  void release() {
    owner_ = nullptr;
    for (auto& thread : scheduler_.threads_)
      if (thread->state == Scheduler::Sim::State::kLocking && thread->on == this) scheduler_.wake(*thread, false);
  }

 private:
  Scheduler& scheduler_;
  Scheduler::Sim* owner_ = nullptr;
};

class SimSignal final : public Runtime::Signal {
 public:
  explicit SimSignal(Scheduler& scheduler) : scheduler_(scheduler) {}
  void wait(Runtime::Lock& held) override { (void)waitFor(held, std::nullopt); }
  bool waitUntil(Runtime::Lock& held, Clock::TimePoint deadline) override { return waitFor(held, deadline); }
  void notifyOne() override {
    std::unique_lock guard(scheduler_.mutex_);
    // The seed picks which waiter wakes, so code that counts on first come, first served is found
    // out. With no waiter the notification is lost.
    std::vector<Scheduler::Sim*> waiting;
    for (auto& thread : scheduler_.threads_)
      if (thread->state == Scheduler::Sim::State::kWaiting && thread->on == this) waiting.push_back(thread.get());
    if (!waiting.empty()) scheduler_.wake(*waiting[scheduler_.below(waiting.size())], false);
  }
  void notifyAll() override {
    std::unique_lock guard(scheduler_.mutex_);
    for (auto& thread : scheduler_.threads_)
      if (thread->state == Scheduler::Sim::State::kWaiting && thread->on == this) scheduler_.wake(*thread, false);
  }

 private:
  bool waitFor(Runtime::Lock& held, std::optional<Clock::TimePoint> deadline) {
    auto& lock = static_cast<SimLock&>(held);
    std::unique_lock guard(scheduler_.mutex_);
    Scheduler::Sim& me = scheduler_.self();
    // The turn is not given up between releasing the lock and becoming a waiter, so no other
    // thread can notify in between and be missed.
    lock.release();
    me.state = Scheduler::Sim::State::kWaiting;
    me.on = this;
    me.deadline = deadline;
    scheduler_.reschedule(guard, false, 1);
    // Read before acquire(): if that has to wait for the lock, the wake from release() sets
    // timedOut to false and a timeout would look like a notification.
    bool notified = !me.timedOut;
    lock.acquire(guard);
    return notified;
  }

  Scheduler& scheduler_;
};

class SimThread final : public Runtime::Thread {
 public:
  SimThread(Scheduler& scheduler, Scheduler::Sim& thread) : scheduler_(scheduler), thread_(&thread) {}
  ~SimThread() override { join(); }
  void join() override {
    if (thread_ == nullptr) return;
    {
      std::unique_lock guard(scheduler_.mutex_);
      Scheduler::Sim& me = scheduler_.self();
      while (thread_->state != Scheduler::Sim::State::kDone) {
        me.state = Scheduler::Sim::State::kJoining;
        me.on = thread_;
        scheduler_.reschedule(guard, false, 1);
      }
    }
    // It no longer needs the turn to end.
    thread_->os.join();
    // The record goes only after the system thread has been joined, because destroying a
    // std::thread that is still joinable ends the program. The null pointer makes a second join,
    // such as the destructor's, return at once.
    std::unique_lock guard(scheduler_.mutex_);
    auto& threads = scheduler_.threads_;
    threads.erase(std::find_if(threads.begin(), threads.end(), [&](const auto& t) { return t.get() == thread_; }));
    thread_ = nullptr;
  }

 private:
  Scheduler& scheduler_;
  Scheduler::Sim* thread_;
};

Scheduler::Scheduler(std::uint64_t seed, double preempt)
    : state_(seed), preempt_(preempt), now_(TimePoint(std::chrono::hours(24 * 365))) {}

Scheduler::~Scheduler() = default;

// Makes the calling thread the first simulated one, holding the turn. The driver must have joined
// all it started before it returns; otherwise the leftovers are named and the process aborts.
void Scheduler::run(const std::function<void()>& driver) {
  {
    std::unique_lock guard(mutex_);
    auto first = std::make_unique<Sim>();
    first->id = started_++;
    first->name = "driver";
    running_ = first.get();
    threads_.push_back(std::move(first));
  }
  driver();
  std::unique_lock guard(mutex_);
  if (threads_.size() != 1) {
    std::string left;
    for (auto& thread : threads_)
      if (thread.get() != running_) left += " " + thread->name;
    std::fprintf(stderr, "simulation: threads still there when the schedule ended:%s\n%s", left.c_str(),
                 trace().c_str());
    std::abort();
  }
  threads_.clear();
  running_ = nullptr;
}

Scheduler::Sim& Scheduler::self() { return *running_; }

void Scheduler::wake(Sim& thread, bool timedOut) {
  thread.state = Sim::State::kRunnable;
  thread.on = nullptr;
  thread.deadline.reset();
  thread.timedOut = timedOut;
}

// Called with mutex_ held by the thread that has the turn; returns when it has the turn again, or
// at once if it is done. With mayStay, a runnable caller offers the turn only with probability
// `leave`: at 0.25, about three calls in four return directly. An offered turn may still come back
// to the caller, which is among the ready.
void Scheduler::reschedule(std::unique_lock<std::mutex>& lock, bool mayStay, double leave) {
  Sim& me = self();
  // Threads that keep running without time ever moving on are busy for
  // nothing (a loop that sends and is answered at once, for ever): as
  // stuck as a deadlock, and as worth a trace.
  if (++decisions_ > kBusyDecisions) busy();
  if (mayStay && me.state == Sim::State::kRunnable && !chance(leave)) return;
  for (;;) {
    // What is due by now wakes first.
    for (auto& thread : threads_)
      if (thread->deadline && *thread->deadline <= now_) wake(*thread, true);
    std::vector<Sim*> ready;
    for (auto& thread : threads_)
      if (thread->state == Sim::State::kRunnable) ready.push_back(thread.get());
    if (!ready.empty()) {
      handTo(lock, *ready[below(ready.size())]);
      return;
    }
    // Every thread waits: time moves on to the first deadline.
    std::optional<TimePoint> first;
    for (auto& thread : threads_)
      if (thread->deadline && (!first || *thread->deadline < *first)) first = thread->deadline;
    // stuck() aborts, so `first` holds a deadline from here on.
    if (!first) stuck();
    if (bound_ && *first > *bound_) overdue(*first);
    // Time jumps, then the loop goes round to wake what is now due. With sleepers due at 5 s and 8
    // s, it moves to 5 s and wakes only the first.
    now_ = *first;
    decisions_ = 0;
  }
}

void Scheduler::handTo(std::unique_lock<std::mutex>& lock, Sim& next) {
  Sim& me = self();
  if (&next == &me) return;
  ++switches_;
  // Set before the notification, as the woken thread checks it; the check also sends a spurious
  // wake-up back to waiting.
  running_ = &next;
  next.turn.notify_one();
  // A finished thread must not wait for a turn that never comes, or the join of its system thread
  // would hang.
  if (me.state == Sim::State::kDone) return;
  me.turn.wait(lock, [&] { return running_ == &me; });
}

std::string Scheduler::states() const {
  std::string lines;
  for (const auto& thread : threads_) {
    // In the order of Sim::State, whose value is the index.
    static constexpr const char* kStates[] = {"runnable", "locking", "waiting", "joining", "sleeping", "done"};
    lines += "  " + thread->name + ": " + kStates[static_cast<int>(thread->state)] + "\n";
  }
  return lines;
}

void Scheduler::stuck() {
  std::fprintf(stderr, "simulation: every thread waits and none has a deadline (a deadlock):\n%s%s", states().c_str(),
               trace().c_str());
  std::abort();
}

void Scheduler::busy() {
  std::fprintf(stderr, "simulation: %llu turns without time moving on (threads busy for nothing):\n%s",
               static_cast<unsigned long long>(decisions_), trace().c_str());
  std::abort();
}

void Scheduler::overdue(TimePoint next) {
  auto late = std::chrono::duration_cast<std::chrono::seconds>(next - *bound_);
  std::fprintf(stderr, "simulation: time would pass the bound for %s (by %llds): a thread goes round for ever:\n%s%s",
               bounded_.c_str(), static_cast<long long>(late.count()), states().c_str(), trace().c_str());
  std::abort();
}

void Scheduler::bound(TimePoint deadline, std::string what) {
  std::unique_lock guard(mutex_);
  bound_ = deadline;
  bounded_ = std::move(what);
}

void Scheduler::yield() {
  std::unique_lock guard(mutex_);
  reschedule(guard, true, 1);
}

std::uint64_t Scheduler::random() { return splitMix(state_); }

bool Scheduler::chance(double probability) {
  if (probability <= 0) return false;
  if (probability >= 1) return true;
  // The top 53 bits scaled by 2^-53 give a number from 0 up to but not including 1, exact in a
  // double.
  return static_cast<double>(random() >> 11) * 0x1.0p-53 < probability;
}

// A choice among one or none takes no draw.
std::size_t Scheduler::below(std::size_t n) { return n <= 1 ? 0 : static_cast<std::size_t>(random() % n); }

// Both ends can come up: from 5 to 8 ticks the span is 3, the remainder by 4 is 0 to 3, and the
// result 5 to 8.
Clock::Duration Scheduler::between(Duration low, Duration high) {
  if (high <= low) return low;
  auto span = static_cast<std::uint64_t>((high - low).count());
  return low + Duration(static_cast<Duration::rep>(random() % (span + 1)));
}

void Scheduler::note(std::string_view line) {
  // Takes off the clock's starting value, so stamps count from the start of the schedule: 1500 ms
  // in reads 1.500.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint(std::chrono::hours(24 * 365)));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%9.3f ", static_cast<double>(ms.count()) / 1000.0);
  trace_.push_back(std::string(stamp) + std::string(line));
  if (trace_.size() > kTraceLines && !wholeTrace_) trace_.pop_front();
}

// Must not lock mutex_: the aborting paths call it with the mutex held.
std::string Scheduler::trace() const {
  std::string text;
  for (const auto& line : trace_) text += "  " + line + "\n";
  return text;
}

Clock::TimePoint Scheduler::now() {
  std::unique_lock guard(mutex_);
  return now_;
}

void Scheduler::sleepFor(Duration duration) {
  std::unique_lock guard(mutex_);
  Sim& me = self();
  me.state = Sim::State::kSleeping;
  // A zero or negative duration is due at once, so the sleep merely offers the turn to the ready
  // threads, the caller included.
  me.deadline = now_ + std::max(duration, Duration::zero());
  reschedule(guard, false, 1);
}

std::unique_ptr<Runtime::Lock> Scheduler::newLock() { return std::make_unique<SimLock>(*this); }
std::unique_ptr<Runtime::Signal> Scheduler::newSignal() { return std::make_unique<SimSignal>(*this); }

std::unique_ptr<Runtime::Thread> Scheduler::startThread(std::string_view name, std::function<void()> body) {
  std::unique_lock guard(mutex_);
  auto made = std::make_unique<Sim>();
  Sim& thread = *made;
  thread.id = started_++;
  thread.name = std::string(name) + "#" + std::to_string(thread.id);
  threads_.push_back(std::move(made));
  // The new thread counts as runnable already, but blocks here until the schedule hands it its
  // first turn, so the body never runs beside the starter.
  thread.os = std::thread([this, &thread, body = std::move(body)] {
    {
      std::unique_lock wait(mutex_);
      thread.turn.wait(wait, [&] { return running_ == &thread; });
    }
    body();
    std::unique_lock done(mutex_);
    finish(thread);
  });
  reschedule(guard, true, preempt_);
  return std::make_unique<SimThread>(*this, thread);
}

void Scheduler::finish(Sim& thread) {
  std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
  thread.state = Sim::State::kDone;
  for (auto& other : threads_)
    if (other->state == Sim::State::kJoining && other->on == &thread) wake(*other, false);
  reschedule(lock, false, 1);
  // Gives the mutex back still locked: the caller's own guard, from which it was adopted, unlocks
  // it.
  lock.release();
}

std::string Scheduler::uniqueName() {
  std::unique_lock guard(mutex_);
  return "sim-" + std::to_string(++names_);
}

}  // namespace orvik::replica::simulation
