#include <gtest/gtest.h>

#include <thread>

#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_semaphore.h"
#include "tests/support/fakes.h"
#include "tests/support/tool_fakes.h"
#include "tool/wait.h"

namespace orvik::tool {
namespace {

using namespace std::chrono_literals;

TEST(WaitTest, TheBudgetIs25SecondsCountedAfterTheBodyReturned) {
  testing::FakeClock clock;
  testing::FakeSemaphores semaphores;
  clock.sleepFor(100s);
  Waiter waiter(clock, semaphores);
  Done kept;
  // The body takes four seconds to start its call, whose completion never
  // comes.
  auto waited = waiter.wait([&](Done done) {
    kept = done;
    clock.sleepFor(4s);
  });
  EXPECT_EQ(waited, std::unexpected(TimedOut{}));
  EXPECT_EQ(semaphores.deadlines(), std::vector<Clock::TimePoint>{Clock::TimePoint{} + 104s + 25s});
  // A completion after the time-out finds a live semaphore.
  kept();
}

TEST(WaitTest, ACompletionBeforeTheBodyReturnsCounts) {
  testing::FakeClock clock;
  testing::FakeSemaphores semaphores;
  Waiter waiter(clock, semaphores);
  EXPECT_TRUE(waiter.wait([](Done done) { done(); }).has_value());
}

TEST(WaitTest, TheRealClockAndSemaphoreAreWiredIn) {
  PosixClock clock;
  PosixSemaphores semaphores;
  Waiter waiter(clock, semaphores, 50ms);

  std::thread late;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter.wait([&](Done done) {
    late = std::thread([done] {
      std::this_thread::sleep_for(150ms);
      done();
    });
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread prompt;
  Waiter patient(clock, semaphores, 10s);
  EXPECT_TRUE(patient.wait([&](Done done) {
    prompt = std::thread([done] {
      std::this_thread::sleep_for(10ms);
      done();
    });
  }));
  prompt.join();
  late.join();
}

}  // namespace
}  // namespace orvik::tool
