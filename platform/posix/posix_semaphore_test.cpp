#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_semaphore.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(PosixSemaphoreTest, CountsSignalsAndWaitsUntilTheDeadline) {
  PosixSemaphores semaphores;
  PosixClock clock;
  auto semaphore = semaphores.create();
  semaphore->signal();
  semaphore->signal();
  EXPECT_TRUE(semaphore->waitUntil(clock.now()));
  EXPECT_TRUE(semaphore->waitUntil(clock.now()));
  auto start = clock.now();
  EXPECT_FALSE(semaphore->waitUntil(start + 50ms));
  EXPECT_GE(clock.now() - start, 50ms);

  std::thread signaller([semaphore] {
    std::this_thread::sleep_for(20ms);
    semaphore->signal();
  });
  EXPECT_TRUE(semaphore->waitUntil(clock.now() + 10s));
  signaller.join();
}

}  // namespace
}  // namespace orvik
