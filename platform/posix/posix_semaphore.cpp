#include "platform/posix/posix_semaphore.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvik {
namespace {

class PosixSemaphore final : public Semaphore {
 public:
  void signal() override {
    {
      std::lock_guard guard(mutex_);
      ++count_;
    }
    available_.notify_one();
  }

  bool waitUntil(Clock::TimePoint deadline) override {
    std::unique_lock lock(mutex_);
    if (!available_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::shared_ptr<Semaphore> PosixSemaphores::create() { return std::make_shared<PosixSemaphore>(); }

}  // namespace orvik
