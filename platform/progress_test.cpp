#include "platform/progress.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(ProgressTest, ObserverHearsTheCountAtOnceAndEveryLaterOne) {
  Progress progress(1);
  std::vector<std::int64_t> heard;
  progress.observeCompletedUnitCount([&](std::int64_t completed) { heard.push_back(completed); });
  progress.setCompletedUnitCount(1);
  EXPECT_EQ(heard, (std::vector<std::int64_t>{0, 1}));
}

TEST(ProgressTest, ObserverAttachedAfterTheWorkFinishedHearsItIsDone) {
  Progress progress(1);
  progress.setCompletedUnitCount(1);
  std::vector<std::int64_t> heard;
  progress.observeCompletedUnitCount([&](std::int64_t completed) { heard.push_back(completed); });
  EXPECT_EQ(heard, (std::vector<std::int64_t>{1}));
}

// The platform's progress object is attached while the work may already be
// completing on another thread: whichever comes first, the last count the
// observer hears is the final one.
TEST(ProgressTest, ObserverAttachedWhileTheWorkCompletesEndsOnTheFinalCount) {
  for (int round = 0; round < 200; ++round) {
    auto progress = std::make_shared<Progress>(1);
    std::atomic<std::int64_t> last{-1};
    std::thread work([progress] { progress->setCompletedUnitCount(1); });
    progress->observeCompletedUnitCount([&](std::int64_t completed) { last.store(completed); });
    work.join();
    EXPECT_EQ(last.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace orvik
