// The two readers behind the POSIX dateFromInternetDateTime (date.h): the
// full reader of every form, and a quick one for the two forms hosts write
// almost always, which leaves everything else to the full reader.
#pragma once

#include <optional>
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

}  // namespace orvik
