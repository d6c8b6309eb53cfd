// Counting semaphores with deadlines, for handing results of asynchronous
// platform calls to a thread that waits for them for a bounded time.
#pragma once

#include <memory>

#include "platform/clock.h"

namespace orvik {

// A counting semaphore (dispatch_semaphore) that starts at 0. Any thread may
// signal it, at any time, also after the waiter gave up; it lives as long as
// the longest holder of its shared_ptr, so a late signal never touches freed
// memory.
class Semaphore {
 public:
  virtual ~Semaphore() = default;

  // Adds one to the count and wakes a waiter. Never fails, never blocks long.
  virtual void signal() = 0;

  // Takes one from the count, first blocking until the count is above 0 or
  // the deadline has passed. True when one was taken, false on the deadline.
  // REQUIRES: deadline is a time of the clock that goes with this semaphore's
  // maker (the monotonic clock for the real one).
  [[nodiscard]] virtual bool waitUntil(Clock::TimePoint deadline) = 0;
};

// Makes semaphores. Thread-safe.
class Semaphores {
 public:
  virtual ~Semaphores() = default;
  [[nodiscard]] virtual std::shared_ptr<Semaphore> create() = 0;
};

}  // namespace orvik
