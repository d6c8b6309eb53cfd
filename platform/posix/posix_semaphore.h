// Counting semaphores on the monotonic clock.
#pragma once

#include "platform/semaphore.h"

namespace orvik {

// Semaphores whose deadlines are times of std::chrono::steady_clock, the
// clock PosixClock reads.
class PosixSemaphores final : public Semaphores {
 public:
  std::shared_ptr<Semaphore> create() override;
};

}  // namespace orvik
