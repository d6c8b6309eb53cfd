// Time and sleeping, behind a seam so that schedules are testable.
#pragma once

#include <chrono>

namespace orvik {

// The monotonic clock and sleeping. Thread-safe.
//
// The real implementation sleeps for real; test implementations record the
// requested sleeps and advance a virtual clock instead, so that a schedule of
// forty half-second retries or a 25-second deadline runs in no time.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  [[nodiscard]] virtual TimePoint now() = 0;

  // Blocks the calling thread for about `duration` (at least that long on the
  // real clock). Never fails.
  virtual void sleepFor(Duration duration) = 0;
};

}  // namespace orvik
