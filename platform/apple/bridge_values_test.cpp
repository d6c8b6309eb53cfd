#include "platform/apple/bridge_values.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvik::apple {
namespace {

using std::chrono::microseconds;

TEST(BridgeValuesTest, TimeIntervalsBecomeDatesToTheNearestMicrosecond) {
  struct Case {
    double seconds;
    std::optional<std::int64_t> micros;
  };
  const Case cases[] = {
      {0.0, 0},
      {1.5, 1500000},
      {-1.5, -1500000},
      // What the formatter gives for 2024-02-29T12:34:56.789Z.
      {1709210096.789, 1709210096789000},
      // Half a microsecond rounds away from zero.
      {0.0000005, 1},
      {-0.0000005, -1},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      // Beyond the microseconds a signed 64-bit count holds.
      {9.3e12, std::nullopt},
      {-9.3e12, std::nullopt},
      {9.2e12, 9200000000000000000},
  };
  for (const auto& c : cases) {
    auto date = dateFromTimeIntervalSince1970(c.seconds);
    if (!c.micros) {
      EXPECT_FALSE(date.has_value()) << c.seconds;
      continue;
    }
    ASSERT_TRUE(date.has_value()) << c.seconds;
    EXPECT_EQ(date->time_since_epoch().count(), *c.micros) << c.seconds;
  }
}

TEST(BridgeValuesTest, DatesBecomeTimeIntervalsAndBackUnchanged) {
  // The platform's dates are doubles of seconds, fine enough for every
  // microsecond within 2^31 seconds (68 years) of 1970 to survive the round
  // trip.
  for (std::int64_t micros : {0LL, 1LL, -1LL, 1709210096789012LL, 2147483647999999LL, -2147483647999999LL}) {
    Date date{microseconds(micros)};
    auto back = dateFromTimeIntervalSince1970(timeIntervalSince1970(date));
    ASSERT_TRUE(back.has_value()) << micros;
    EXPECT_EQ(*back, date) << micros;
  }
  // Further out, as far as the platform resolves at all: to the millisecond
  // at the end of year 9999.
  Date late{microseconds(253402300799999000LL)};
  auto back = dateFromTimeIntervalSince1970(timeIntervalSince1970(late));
  ASSERT_TRUE(back.has_value());
  EXPECT_LT(std::chrono::abs(*back - late), std::chrono::milliseconds(1));
}

TEST(BridgeValuesTest, TimeLeftUntilADeadlineIsNeverNegativeAndNeverOverflows) {
  using namespace std::chrono;
  const Clock::TimePoint now{seconds(1000)};
  EXPECT_EQ(nanosecondsUntil(now + seconds(25), now), 25000000000);
  EXPECT_EQ(nanosecondsUntil(now + nanoseconds(1), now), 1);
  EXPECT_EQ(nanosecondsUntil(now, now), 0);
  EXPECT_EQ(nanosecondsUntil(now - seconds(1), now), 0);
  EXPECT_EQ(nanosecondsUntil(Clock::TimePoint::max(), now), std::numeric_limits<std::int64_t>::max() - 1000000000000);
  EXPECT_EQ(nanosecondsUntil(Clock::TimePoint::max(), Clock::TimePoint{}), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace orvik::apple
