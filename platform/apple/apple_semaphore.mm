#include "platform/apple/apple_semaphore.h"

#include <dispatch/dispatch.h>

#include <chrono>

#include "platform/apple/bridge_values.h"

namespace orvik::apple {
namespace {

class DispatchSemaphore final : public Semaphore {
 public:
  void signal() override { dispatch_semaphore_signal(semaphore_); }

  bool waitUntil(Clock::TimePoint deadline) override {
    const std::int64_t left = nanosecondsUntil(deadline, std::chrono::steady_clock::now());
    return dispatch_semaphore_wait(semaphore_, dispatch_time(DISPATCH_TIME_NOW, left)) == 0;
  }

 private:
  dispatch_semaphore_t semaphore_ = dispatch_semaphore_create(0);
};

}  // namespace

std::shared_ptr<Semaphore> DispatchSemaphores::create() { return std::make_shared<DispatchSemaphore>(); }

}  // namespace orvik::apple
