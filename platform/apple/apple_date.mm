// Internet date-times on macOS: the platform's ISO 8601 formatter, behind the
// plain function of date.h.
#include <Foundation/Foundation.h>

#include "platform/apple/foundation_values.h"
#include "platform/date.h"

namespace orvik {

// The two option sets an item's "mtime" is read with: the internet
// date-time form with fractional seconds, and the formatter's default, the
// same form without them.
static_assert(NSISO8601DateFormatWithInternetDateTime == 1907);
static_assert((NSISO8601DateFormatWithInternetDateTime | NSISO8601DateFormatWithFractionalSeconds) == 3955);

std::optional<Date> dateFromInternetDateTime(std::string_view text, bool fractionalSeconds) {
  // A new formatter for each reading, so that readings on several threads
  // share nothing.
  NSISO8601DateFormatter* formatter = [[NSISO8601DateFormatter alloc] init];
  if (fractionalSeconds) {
    formatter.formatOptions = NSISO8601DateFormatWithInternetDateTime | NSISO8601DateFormatWithFractionalSeconds;
  }
  return apple::coreDate([formatter dateFromString:apple::platformString(text)]);
}

}  // namespace orvik
