#include "platform/apple/bridge_values.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace orvik::apple {

std::optional<Date> dateFromTimeIntervalSince1970(double secondsSince1970) {
  using std::chrono::microseconds;
  if (!std::isfinite(secondsSince1970)) return std::nullopt;
  const double micros = std::round(secondsSince1970 * 1e6);
  // The conversion below is defined only for values that fit; 2^63 itself is
  // exactly representable as a double and is the first that does not.
  constexpr double kLimit = 9223372036854775808.0;
  if (micros >= kLimit || micros < -kLimit) return std::nullopt;
  return Date(microseconds(static_cast<std::int64_t>(micros)));
}

double timeIntervalSince1970(Date date) {
  return static_cast<double>(date.time_since_epoch().count()) / 1e6;
}

std::int64_t nanosecondsUntil(Clock::TimePoint deadline, Clock::TimePoint now) {
  if (deadline <= now) return 0;
  // Both are times of one clock, so the difference is a duration of that
  // clock; its nanosecond count saturates rather than overflows.
  const auto left = deadline - now;
  using Nanos = std::chrono::duration<std::int64_t, std::nano>;
  constexpr auto kMost = std::chrono::duration_cast<Clock::Duration>(Nanos::max());
  if (left >= kMost) return std::numeric_limits<std::int64_t>::max();
  return std::chrono::duration_cast<Nanos>(left).count();
}

}  // namespace orvik::apple
