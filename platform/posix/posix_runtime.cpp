// The operating system's threads, locks, condition variables and clock as a
// Runtime.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime.h"
#include "platform/uuid.h"

namespace orvik {
namespace {

class PosixLock final : public Runtime::Lock {
 public:
  void lock() override { mutex.lock(); }
  void unlock() override { mutex.unlock(); }
  std::mutex mutex;
};

class PosixSignal final : public Runtime::Signal {
 public:
  void wait(Runtime::Lock& held) override {
    std::unique_lock lock(static_cast<PosixLock&>(held).mutex, std::adopt_lock);
    condition_.wait(lock);
    lock.release();
  }
  bool waitUntil(Runtime::Lock& held, Clock::TimePoint deadline) override {
    std::unique_lock lock(static_cast<PosixLock&>(held).mutex, std::adopt_lock);
    bool notified = condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void notifyOne() override { condition_.notify_one(); }
  void notifyAll() override { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

class PosixThread final : public Runtime::Thread {
 public:
  explicit PosixThread(std::function<void()> body) : thread_(std::move(body)) {}
  ~PosixThread() override {
    if (thread_.joinable()) thread_.join();
  }
  void join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class PosixRuntime final : public Runtime {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  // sleep_for resumes after a signal until the whole duration has passed.
  void sleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
  std::unique_ptr<Lock> newLock() override { return std::make_unique<PosixLock>(); }
  std::unique_ptr<Signal> newSignal() override { return std::make_unique<PosixSignal>(); }
  std::unique_ptr<Thread> startThread(std::string_view, std::function<void()> body) override {
    return std::make_unique<PosixThread>(std::move(body));
  }
  std::string uniqueName() override { return makeUuidString(); }
};

}  // namespace

Runtime& realRuntime() {
  static PosixRuntime runtime;
  return runtime;
}

}  // namespace orvik
