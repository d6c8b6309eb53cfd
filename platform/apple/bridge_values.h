// The arithmetic of the macOS bridges, in plain C++ so that the Linux suite
// tests it: the platform's time intervals as the core's dates and back, and
// the time left until a deadline as the relative time a dispatch wait takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/date.h"

namespace orvik::apple {

// The point in time secondsSince1970 seconds after 1970-01-01T00:00:00Z
// (NSDate timeIntervalSince1970), to the nearest microsecond. Nothing for a
// value that is not finite or lies beyond what the core's dates hold, so that
// no out-of-range conversion can happen.
[[nodiscard]] std::optional<Date> dateFromTimeIntervalSince1970(double secondsSince1970);

// The same point in time as seconds since 1970 (dateWithTimeIntervalSince1970:).
[[nodiscard]] double timeIntervalSince1970(Date date);

// The nanoseconds from now until deadline, for dispatch_time(DISPATCH_TIME_NOW,
// delta): 0 when the deadline has passed, and at most the largest delta that
// dispatch_time takes.
[[nodiscard]] std::int64_t nanosecondsUntil(Clock::TimePoint deadline, Clock::TimePoint now);

// The size of the audit token that getsockopt LOCAL_PEERTOKEN fills in.
inline constexpr std::size_t kAuditTokenSize = 32;

// Where the extension registry's utility lives on macOS.
inline constexpr std::string_view kPluginkitPath = "/usr/bin/pluginkit";

}  // namespace orvik::apple
