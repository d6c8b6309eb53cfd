#include "platform/posix/posix_clock.h"

#include <thread>

namespace orvik {

Clock::TimePoint PosixClock::now() { return std::chrono::steady_clock::now(); }

// sleep_for resumes after a signal until the whole duration has passed.
void PosixClock::sleepFor(Duration duration) { std::this_thread::sleep_for(duration); }

Clock& realClock() {
  static PosixClock clock;
  return clock;
}

}  // namespace orvik
