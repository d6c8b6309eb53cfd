#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/date.h"

namespace orvik {
namespace {

using namespace std::chrono;

// Microseconds since the epoch, for compact expectations.
std::optional<std::int64_t> micros(std::string_view text, bool fraction) {
  auto date = dateFromInternetDateTime(text, fraction);
  if (!date) return std::nullopt;
  return date->time_since_epoch().count();
}

constexpr std::int64_t k2026 = 1767323045;  // 2026-01-02T03:04:05Z in seconds

TEST(InternetDateTest, ReadsTheInternetDateTimeForms) {
  struct Case {
    std::string_view text;
    bool fraction;
    std::optional<std::int64_t> expected;  // microseconds since the epoch
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", false, k2026 * 1000000},
      {"2026-01-02T03:04:05+00:00", false, k2026 * 1000000},
      {"2026-01-02T03:04:05-00:00", false, k2026 * 1000000},
      {"2026-01-02T04:34:05+01:30", false, k2026 * 1000000},
      {"2026-01-01T19:04:05-08:00", false, k2026 * 1000000},
      {"2026-01-02T03:04:05.5Z", true, k2026 * 1000000 + 500000},
      {"2026-01-02T03:04:05.123Z", true, k2026 * 1000000 + 123000},
      {"2026-01-02T03:04:05.123456789Z", true, k2026 * 1000000 + 123456},
      {"2026-01-02T05:04:05.000001+02:00", true, k2026 * 1000000 + 1},
      {"1970-01-01T00:00:00Z", false, 0},
      {"1969-12-31T23:59:59Z", false, -1000000},
      {"2024-02-29T00:00:00Z", false, 1709164800LL * 1000000},
      {"0000-01-01T00:00:00Z", false, -62167219200LL * 1000000},
      {"9999-12-31T23:59:59Z", false, 253402300799LL * 1000000},
      // The fraction is required with the fractional option and refused
      // without it: the formatter takes exactly one of the two forms.
      {"2026-01-02T03:04:05Z", true, std::nullopt},
      {"2026-01-02T03:04:05.5Z", false, std::nullopt},
      {"2026-01-02T03:04:05.Z", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(micros(c.text, c.fraction), c.expected) << c.text << " fraction=" << c.fraction;
  }
}

TEST(InternetDateTest, AnythingElseGivesNoDate) {
  const std::string_view bad[] = {
      "",
      "2026-01-02",                     // a date alone
      "2026-01-02T03:04Z",              // no seconds
      "2026-01-02T03:04:05",            // no zone
      "2026-01-02 03:04:05Z",           // space separator
      "2026-01-02t03:04:05Z",           // lower-case separator
      "2026-01-02T03:04:05z",           // lower-case zone
      "2026-01-02T03:04:05+0100",       // zone without colon
      "2026-01-02T03:04:05+01",         // zone without minutes
      "2026-01-02T03:04:05+24:00",      // offset past 23 hours
      "2026-01-02T03:04:05+01:60",      // offset past 59 minutes
      "20260102T030405Z",               // the basic format
      "26-01-02T03:04:05Z",             // two-digit year
      "+2026-01-02T03:04:05Z",          // signed year
      "2026-13-02T03:04:05Z",           // month 13
      "2026-00-02T03:04:05Z",           // month 0
      "2026-01-00T03:04:05Z",           // day 0
      "2026-02-29T03:04:05Z",           // not a leap year
      "2026-04-31T03:04:05Z",           // April has 30 days
      "2026-01-02T24:00:00Z",           // hour 24
      "2026-01-02T03:60:05Z",           // minute 60
      "2016-12-31T23:59:60Z",           // a leap second
      "2026-01-02T03:04:05Z ",          // trailing space
      " 2026-01-02T03:04:05Z",          // leading space
      "2026-01-02T03:04:05ZZ",          // trailing garbage
      "2026-1-02T03:04:05Z",            // one-digit month
      "2026-01-02T03:04:05.12a3Z",      // letter in the fraction
      "１９７０-01-01T00:00:00Z",       // digits outside ASCII
  };
  for (auto text : bad) {
    EXPECT_EQ(dateFromInternetDateTime(text, false), std::nullopt) << text;
    EXPECT_EQ(dateFromInternetDateTime(text, true), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace orvik
