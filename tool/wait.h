// The bounded wait on one asynchronous platform call: a semaphore that the
// call's completion signals, and a deadline on the monotonic clock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "platform/clock.h"
#include "platform/semaphore.h"

namespace orvik::tool {

// The budget of each asynchronous platform call, counted from the moment the
// call was started.
inline constexpr Clock::Duration kWaitBudget = std::chrono::seconds(25);

// A wait whose deadline passed; it ends the command with {"error":"timeout"}.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};
template <class T>
using Waited = std::expected<T, TimedOut>;

// The callback a completion calls, once, after it has filled its result cells.
// Any thread may call it, also after the wait gave up.
using Done = std::function<void()>;

// Runs bodies under the budget. Used by the main thread only.
//
// The result cells of a call belong to the call's completion and the waiter
// together: they live in a shared_ptr that the completion captures, so that a
// completion arriving after a time-out writes into cells that still exist but
// that nobody reads any more.
class Waiter {
 public:
  Waiter(Clock& clock, Semaphores& semaphores, Clock::Duration budget = kWaitBudget)
      : clock_(clock), semaphores_(semaphores), budget_(budget) {}

  // Calls body with `done`; body starts one asynchronous call and returns
  // without waiting for it. Then waits until done was called or the budget,
  // counted from body's return, has passed. Gives TimedOut in the second case;
  // the cells must then not be read.
  [[nodiscard]] Waited<void> wait(const std::function<void(Done)>& body);

 private:
  Clock& clock_;
  Semaphores& semaphores_;
  Clock::Duration budget_;
};

}  // namespace orvik::tool
