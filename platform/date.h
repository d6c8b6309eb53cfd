// Points in time, and the reader of internet date-times (RFC 3339) that item
// records carry.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace orvik {

// A point in time (NSDate), in microseconds of the system clock's epoch.
// Microseconds keep the full range of four-digit years, which nanoseconds in
// 64 bits would not, and finer than the platform's own dates resolve.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

// Reads an internet date-time the way the platform's ISO 8601 formatter does
// with the internet date-time options (NSISO8601DateFormatter with
// NSISO8601DateFormatWithInternetDateTime, and with
// NSISO8601DateFormatWithFractionalSeconds when fractionalSeconds is true):
//
//   YYYY-MM-DDTHH:MM:SS[.F...](Z|+HH:MM|-HH:MM)
//
// The fraction (one or more digits) is required when fractionalSeconds is
// true and not allowed otherwise, as with the formatter, so a caller that
// takes both forms tries both. Digits beyond microseconds are dropped.
// Anything else gives nothing: other separators, missing fields, a date that
// is not in the calendar (February 30), hours past 23, minutes or seconds past
// 59, offsets past 23:59, and the lower-case "t" and "z" that RFC 3339 would
// also allow. A leap second (:60) gives nothing too: these dates, like the
// platform's, count no leap seconds. The result is the instant in UTC.
//
// A plain function of its input (the build picks the implementation; see
// content_type.h for why there is no interface): no locale, no time zone
// database, no state. Thread-safe.
[[nodiscard]] std::optional<Date> dateFromInternetDateTime(std::string_view text, bool fractionalSeconds);

}  // namespace orvik
