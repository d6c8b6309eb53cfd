#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/date.h"
#include "platform/posix/internet_date.h"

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

// The quick reader answers only for what it takes, and there it must give
// exactly the full reader's answer, for both options. The table has the forms
// it takes (a few of each, at the calendar's edges) and near misses of every
// kind, which it must leave to the full reader or read as the full reader
// does.
TEST(InternetDateTest, TheQuickReaderGivesWhatTheFullReaderGives) {
  const std::string_view texts[] = {
      // The forms the quick reader is for.
      "2026-01-02T03:04:05Z",
      "2026-01-02T03:04:05.123Z",
      "2026-01-02T03:04:05.000Z",
      "2026-01-02T03:04:05.999Z",
      "1970-01-01T00:00:00Z",
      "1970-01-01T00:00:00.000Z",
      "1969-12-31T23:59:59.999Z",
      "0000-01-01T00:00:00Z",
      "0000-02-29T12:00:00.500Z",  // year 0 is a leap year
      "0000-03-01T00:00:00Z",
      "9999-12-31T23:59:59.999Z",
      "1600-02-29T00:00:00Z",
      "1900-02-28T23:59:59Z",
      "2000-02-29T00:00:00.001Z",
      "2024-02-29T00:00:00Z",
      "2100-02-28T00:00:00Z",
      "2026-03-01T00:00:00Z",
      "2026-12-31T23:59:59Z",
      "2026-04-30T00:00:00Z",
      "2026-06-30T23:59:59.999Z",
      // Days that are not in the calendar.
      "1900-02-29T00:00:00Z",
      "2100-02-29T00:00:00.000Z",
      "2026-02-29T00:00:00Z",
      "2024-02-30T00:00:00Z",
      "2026-04-31T00:00:00.000Z",
      "2026-06-31T00:00:00Z",
      "2026-09-31T00:00:00Z",
      "2026-11-31T00:00:00Z",
      "2026-01-32T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-13-10T00:00:00.000Z",
      "2026-99-10T00:00:00Z",
      // Times out of range, leap seconds among them.
      "2016-12-31T23:59:60Z",
      "2016-12-31T23:59:60.000Z",
      "2016-12-31T23:59:60.5Z",
      "2016-12-31T23:59:60+00:00",
      "2026-01-02T24:00:00Z",
      "2026-01-02T23:60:00Z",
      "2026-01-02T23:59:99.000Z",
      "2026-01-02T99:00:00Z",
      // Other fractions: the full reader's alone.
      "2026-01-02T03:04:05.1Z",
      "2026-01-02T03:04:05.12Z",
      "2026-01-02T03:04:05.1234Z",
      "2026-01-02T03:04:05.123456Z",
      "2026-01-02T03:04:05.123456789Z",
      "2026-01-02T03:04:05.Z",
      "2026-01-02T03:04:05.12aZ",
      "2026-01-02T03:04:05.a23Z",
      "2026-01-02T03:04:05,123Z",
      "2026-01-02T03:04:05.123",
      "2026-01-02T03:04:05.1230",
      // Other zones: the full reader's alone.
      "2026-01-02T03:04:05+00:00",
      "2026-01-02T03:04:05-00:00",
      "2026-01-02T03:04:05.123+01:30",
      "2026-01-01T19:04:05.123-08:00",
      "2026-01-02T03:04:05+23:59",
      "2026-01-02T03:04:05+24:00",
      "2026-01-02T03:04:05z",
      "2026-01-02T03:04:05.123z",
      "2026-01-02T03:04:05 ",
      "2026-01-02T03:04:05.123 ",
      // Wrong separators, wrong digits, wrong lengths.
      "2026-01-02t03:04:05Z",
      "2026-01-02 03:04:05.123Z",
      "2026/01/02T03:04:05Z",
      "2026-01-02T03.04.05Z",
      "2026-01-02T03:04:05ZZ",
      "2026-01-02T03:04:05.123ZZ",
      "2026-1-02T03:04:05.123Z",
      "226-01-02T03:04:05.123Z",
      "20260-01-02T03:04:05Z",
      "2O26-01-02T03:04:05Z",  // a letter O
      "2026-0a-02T03:04:05Z",
      "2026-01-0/T03:04:05Z",  // '/' is just below '0'
      "2026-01-02T0:-04:05Z",  // ':' is just above '9'
      "2026-01-02T03:04:0\xB9Z",       // bytes past ASCII where digits go
      "2026-01-02T03:04:05.\xB9" "23Z",
      "\xFF" "026-01-02T03:04:05Z",
      "2026-01-02T03:04:05.12\x80Z",
      "-026-01-02T03:04:05Z",
      "+026-01-02T03:04:05Z",
      " 026-01-02T03:04:05Z",
      "2026-01-02T03:04:05",
      "2026-01-02T03:04Z",
      "",
  };
  int taken = 0;
  for (auto text : texts) {
    for (bool fraction : {false, true}) {
      auto full = readInternetDateTime(text, fraction);
      EXPECT_EQ(dateFromInternetDateTime(text, fraction), full) << text << " fraction=" << fraction;
      if (auto quick = readCommonInternetDateTime(text, fraction)) {
        ++taken;
        EXPECT_EQ(quick, full) << text << " fraction=" << fraction;
      }
    }
  }
  // The valid dates of the first group, each with its own option.
  EXPECT_EQ(taken, 20);
}

// Every day of every month of four centuries and of the ends of the range,
// days 29 to 31 of every month among them, at a time whose fields are all
// different: the quick reader's own count of days against the calendar's.
TEST(InternetDateTest, TheQuickReaderCountsEveryDayAsTheCalendarDoes) {
  int taken = 0;
  auto check = [&](int yearValue) {
    for (int monthValue = 1; monthValue <= 12; ++monthValue) {
      for (int dayValue = 1; dayValue <= 31; ++dayValue) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT13:47:29Z", yearValue, monthValue, dayValue);
        char withFraction[32];
        std::snprintf(withFraction, sizeof withFraction, "%04d-%02d-%02dT13:47:29.%03dZ", yearValue, monthValue,
                      dayValue, (dayValue * 37) % 1000);
        auto full = readInternetDateTime(text, false);
        auto quick = readCommonInternetDateTime(text, false);
        ASSERT_EQ(quick, full) << text;
        auto fullFraction = readInternetDateTime(withFraction, true);
        ASSERT_EQ(readCommonInternetDateTime(withFraction, true), fullFraction) << withFraction;
        ASSERT_EQ(full.has_value(), fullFraction.has_value()) << text;
        taken += quick.has_value();
      }
    }
  };
  for (int yearValue = 1800; yearValue < 2200; ++yearValue) check(yearValue);
  for (int yearValue = 0; yearValue < 10; ++yearValue) check(yearValue);
  for (int yearValue = 9990; yearValue <= 9999; ++yearValue) check(yearValue);
  // 420 years, of which 102 are leap years: every fourth, but for 1800,
  // 1900 and 2100 (2000 and 0000 are).
  EXPECT_EQ(taken, 420 * 365 + 102);
}

// What is written is read back as the time cut to the precision asked for:
// the fraction is cut, never rounded up into the next second.
TEST(InternetDateWriterTest, WritesTheTimeAtThePrecisionAskedForAndReadsBack) {
  struct Case {
    std::int64_t nanoseconds;
    DateFraction fraction;
    const char* text;
    std::int64_t readBack;  // microseconds
  };
  const Case cases[] = {
      {0, DateFraction::kMillisecondsWhenAny, "1970-01-01T00:00:00Z", 0},
      {1797744356'123456789LL, DateFraction::kMillisecondsWhenAny, "2026-12-20T05:25:56.123Z", 1797744356'123000LL},
      {1797744356'000999999LL, DateFraction::kMillisecondsWhenAny, "2026-12-20T05:25:56Z", 1797744356'000000LL},
      {-1, DateFraction::kMillisecondsWhenAny, "1969-12-31T23:59:59.999Z", -1000},
      {1797744356'123456789LL, DateFraction::kMicroseconds, "2026-12-20T05:25:56.123456Z", 1797744356'123456LL},
      {1797744356'000000000LL, DateFraction::kMicroseconds, "2026-12-20T05:25:56.000000Z", 1797744356'000000LL},
      {-1000, DateFraction::kMicroseconds, "1969-12-31T23:59:59.999999Z", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeInternetDateTime(c.nanoseconds, c.fraction), c.text);
    auto back = readInternetDateTime(c.text, std::string_view(c.text).find('.') != std::string_view::npos);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->time_since_epoch().count(), c.readBack) << c.text;
  }
}

}  // namespace
}  // namespace orvik
