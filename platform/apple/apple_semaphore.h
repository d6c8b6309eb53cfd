// Counting semaphores with deadlines on macOS: dispatch semaphores.
#pragma once

#include "platform/semaphore.h"

namespace orvik::apple {

// Semaphores of dispatch_semaphore_create(0), waited on with
// dispatch_semaphore_wait until a dispatch time as far from now as the
// deadline is on the monotonic clock PosixClock reads.
class DispatchSemaphores final : public Semaphores {
 public:
  std::shared_ptr<Semaphore> create() override;
};

}  // namespace orvik::apple
