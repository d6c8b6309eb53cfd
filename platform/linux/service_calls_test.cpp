#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/service_calls.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(ServiceCallsTest, CallsRunInOrderOffTheCallersThreadAndBeyondTheBoundTheCallerHearsAtOnce) {
  ServiceCalls calls(2);
  std::atomic<bool> go{false};
  std::mutex mutex;
  std::vector<int> ran;  // guarded by mutex
  std::atomic<int> busy{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{true};
  auto work = [&](int n) {
    return [&, n] {
      if (std::this_thread::get_id() == caller) elsewhere = false;
      (void)testing::waitFor([&] { return go.load(); });
      std::lock_guard lock(mutex);
      ran.push_back(n);
    };
  };
  calls.run(work(1), [&] { ++busy; });
  calls.run(work(2), [&] { ++busy; });
  calls.run(work(3), [&] { ++busy; });
  EXPECT_EQ(busy.load(), 1);
  EXPECT_EQ(calls.underWay(), 2u);
  go = true;
  ASSERT_TRUE(testing::waitFor([&] { return calls.underWay() == 0; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  }
  EXPECT_TRUE(elsewhere.load());
  // Once they ended, the next call runs again.
  calls.run(work(4), [&] { ++busy; });
  EXPECT_TRUE(testing::waitFor([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 3;
  }));
  EXPECT_EQ(busy.load(), 1);
}

}  // namespace
}  // namespace orvik
