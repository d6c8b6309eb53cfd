// The two readers behind the POSIX dateFromInternetDateTime (date.h): the
// full reader of every form, and a quick one for the two forms hosts write
// almost always, which leaves everything else to the full reader; and the
// one writer of such dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/date.h"

namespace orvik {

// Exactly the rules of dateFromInternetDateTime in date.h, for every input.
[[nodiscard]] std::optional<Date> readInternetDateTime(std::string_view text, bool fractionalSeconds);

// Takes only "YYYY-MM-DDTHH:MM:SSZ" without fractionalSeconds and
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (three digits of fraction) with it, and only
// when the date and time are valid: for those it gives what
// readInternetDateTime gives. Nothing means "not taken", not "no date": the
// caller asks the full reader then. Listings carry a date per record, so
// this is the reader that runs a hundred thousand times per page.
[[nodiscard]] std::optional<Date> readCommonInternetDateTime(std::string_view text, bool fractionalSeconds);

// How much of the second a written date shows.
enum class DateFraction {
  kMillisecondsWhenAny,  // "...:56Z", or "...:56.123Z" when there are milliseconds
  kMicroseconds,         // always "...:56.123456Z"
};

// RFC 3339 UTC text of a time in nanoseconds since 1970 (before it too),
// the fraction cut, not rounded.
[[nodiscard]] std::string writeInternetDateTime(std::int64_t nanoseconds, DateFraction fraction);

}  // namespace orvik
