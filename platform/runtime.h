// Threads, locks, waits, time and fresh names for code that a simulation
// must be able to run in an order of its own choosing: the Linux service's
// sync engine takes all of them from a Runtime it is given, so that a test
// can run every sender, poll, retry and download in a seeded order and
// replay that order exactly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace orvik {

// The real implementation (realRuntime()) is made of the operating system's
// threads, mutexes, condition variables and monotonic clock. A simulation
// implements the same interface with threads that run one at a time, each
// handing over to the next at every lock, wait and start, and with a
// virtual clock that moves only when every thread waits.
//
// Thread-safe. Locks and signals made by a runtime are used only with
// threads it started (or the thread that drives it) and only with each
// other; a signal waits with the lock of the caller's choosing.
class Runtime : public Clock {
 public:
  // A mutual-exclusion lock, not recursive. REQUIRES: unlock() by the
  // thread that locked it.
  class Lock {
   public:
    virtual ~Lock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
  };

  // A condition variable. REQUIRES: the caller holds `held` (a lock of the
  // same runtime), which is let go while waiting and held again on return.
  // A wait may end without a notification; callers wait in a loop over the
  // condition they wait for.
  class Signal {
   public:
    virtual ~Signal() = default;
    virtual void wait(Lock& held) = 0;
    // False when the deadline passed first.
    virtual bool waitUntil(Lock& held, TimePoint deadline) = 0;
    virtual void notifyOne() = 0;
    virtual void notifyAll() = 0;
  };

  // A thread of the runtime's. REQUIRES: join() exactly once before the
  // handle goes.
  class Thread {
   public:
    virtual ~Thread() = default;
    virtual void join() = 0;
  };

  [[nodiscard]] virtual std::unique_ptr<Lock> newLock() = 0;
  [[nodiscard]] virtual std::unique_ptr<Signal> newSignal() = 0;
  // Starts `body` on a new thread. `name` says what it is for, for traces.
  [[nodiscard]] virtual std::unique_ptr<Thread> startThread(std::string_view name, std::function<void()> body) = 0;
  // A name no other call of this runtime gives (a random UUID for real; a
  // counter in a simulation, so that a seed replays to the same names).
  [[nodiscard]] virtual std::string uniqueName() = 0;
};

// The operating system's runtime, for the whole process.
[[nodiscard]] Runtime& realRuntime();

// A lock of a runtime as a value that std::lock_guard and std::unique_lock
// take.
class Mutex {
 public:
  explicit Mutex(Runtime& runtime) : lock_(runtime.newLock()) {}
  void lock() { lock_->lock(); }
  void unlock() { lock_->unlock(); }
  [[nodiscard]] Runtime::Lock& raw() { return *lock_; }

 private:
  std::unique_ptr<Runtime::Lock> lock_;
};

// A signal of a runtime, waited for with a std::unique_lock of a Mutex.
class Condition {
 public:
  explicit Condition(Runtime& runtime) : signal_(runtime.newSignal()) {}
  void wait(std::unique_lock<Mutex>& lock) { signal_->wait(lock.mutex()->raw()); }
  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate done) {
    while (!done()) wait(lock);
  }
  // False when the deadline passed first.
  bool waitUntil(std::unique_lock<Mutex>& lock, Clock::TimePoint deadline) {
    return signal_->waitUntil(lock.mutex()->raw(), deadline);
  }
  // Whether `done` held before the deadline passed.
  template <class Predicate>
  bool waitUntil(std::unique_lock<Mutex>& lock, Clock::TimePoint deadline, Predicate done) {
    while (!done())
      if (!waitUntil(lock, deadline)) return done();
    return true;
  }
  void notifyOne() { signal_->notifyOne(); }
  void notifyAll() { signal_->notifyAll(); }

 private:
  std::unique_ptr<Runtime::Signal> signal_;
};

// A thread of a runtime that is joined when it goes (if nobody joined it).
class RuntimeThread {
 public:
  RuntimeThread() = default;
  RuntimeThread(Runtime& runtime, std::string_view name, std::function<void()> body)
      : thread_(runtime.startThread(name, std::move(body))) {}
  RuntimeThread(RuntimeThread&&) = default;
  RuntimeThread& operator=(RuntimeThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~RuntimeThread() { join(); }
  [[nodiscard]] bool joinable() const { return thread_ != nullptr; }
  void join() {
    if (!thread_) return;
    thread_->join();
    thread_.reset();
  }

 private:
  std::unique_ptr<Runtime::Thread> thread_;
};

}  // namespace orvik
