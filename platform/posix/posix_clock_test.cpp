#include <gtest/gtest.h>

#include <chrono>

#include "platform/posix/posix_clock.h"

namespace orvik {
namespace {

TEST(PosixClockTest, SleepsOnTheRealMonotonicClock) {
  PosixClock clock;
  auto before = clock.now();
  clock.sleepFor(std::chrono::milliseconds(30));
  EXPECT_GE(clock.now() - before, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace orvik
