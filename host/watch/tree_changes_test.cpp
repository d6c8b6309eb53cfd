// How the watch's events are gathered into batches.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "host/watch/testing/tree_events.h"
#include "host/watch/tree_changes.h"

namespace orvik::host {
namespace {

using std::chrono::milliseconds;

class Gathering : public ::testing::Test {
 protected:
  TreeChanges::Clock::time_point at(int ms) const { return start + milliseconds(ms); }
  void add(int ms, const TreeEvent& event) { changes.add(event, at(ms)); }
  // The paths of the batch ready at ms, sorted; nothing when none is.
  std::optional<TreeBatch> take(int ms) { return changes.take(at(ms)); }

  TreeChanges::Clock::time_point start = TreeChanges::Clock::now();
  TreeChanges changes;  // the default timing: quiet 150 ms, longest 1 s, writeQuiet 2 s
};

TEST_F(Gathering, ABurstBecomesOneBatchOnceTheTreeIsQuiet) {
  for (int i = 0; i < 50; ++i) add(i * 10, changed("f" + std::to_string(i)));
  EXPECT_FALSE(take(600)) << "the burst goes on until 490 ms";
  EXPECT_LE(changes.due(), at(640));
  auto batch = take(640);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->paths.size(), 50u);
  EXPECT_TRUE(changes.idle());
  EXPECT_EQ(changes.due(), TreeChanges::Clock::time_point::max());
}

TEST_F(Gathering, AFileBeingWrittenWaitsUntilItIsWholeAndHoldsNothingElseBack) {
  // A large copy: writes every 50 ms for three seconds, then the close.
  std::vector<std::pair<int, TreeBatch>> batches;
  for (int ms = 0; ms <= 3000; ms += 50) {
    add(ms, writing("big.iso"));
    if (ms == 100) add(ms, changed("small.txt"));
    if (auto batch = take(ms)) batches.emplace_back(ms, std::move(*batch));
  }
  // The tree is never quiet meanwhile, yet the small file comes within a
  // second of its change; the copy is named as still being written.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_LE(batches[0].first, 1100);
  EXPECT_EQ(batches[0].second.paths, std::vector<std::string>{"small.txt"});
  EXPECT_EQ(batches[0].second.unsettled, std::vector<std::string>{"big.iso"});
  add(3010, written("big.iso"));
  EXPECT_FALSE(take(3100));
  auto whole = take(3160);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->paths, std::vector<std::string>{"big.iso"});
  EXPECT_TRUE(whole->unsettled.empty());
}

TEST_F(Gathering, AWriterThatGoesSilentIsTakenAsItStands) {
  // Made by other means than an open for writing (a hard link), or a writer
  // that stalls: no close comes.
  add(0, writing("linked"));
  EXPECT_FALSE(take(1999));
  auto batch = take(2000);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->paths, std::vector<std::string>{"linked"});
}

TEST_F(Gathering, ARenameCarriesWhatWaitsBelowItsSourceAndKeepsItsPlaceInOrder) {
  add(0, writing("Docs/draft.txt"));
  add(0, tree("Docs/Sub"));
  add(10, moved("Docs", "Papers"));
  add(20, moved("Papers/Sub", "Sub"));
  add(30, written("Papers/draft.txt"));
  auto batch = take(200);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->moves, (std::vector<std::pair<std::string, std::string>>{{"Docs", "Papers"}, {"Papers/Sub", "Sub"}}));
  std::set<std::string> paths(batch->paths.begin(), batch->paths.end());
  // Both ends of each rename are compared too, named as they are now.
  EXPECT_EQ(paths, (std::set<std::string>{"Docs", "Papers", "Papers/Sub", "Papers/draft.txt"}));
  EXPECT_EQ(batch->trees, std::vector<std::string>{"Sub"});
}

TEST_F(Gathering, LostEventsAskForEverythingAndABatchGivenBackComesAgainLater) {
  add(0, moved("a", "b"));
  add(0, lost());
  auto batch = take(150);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->everything);
  // The store could not take it in: all of it again after the retry pause
  // (a second), the rename before one seen since.
  changes.again(std::move(*batch), at(150));
  add(200, moved("b", "c"));
  // A rename seen since comes at once, after the one given back; the rest
  // waits for the pause.
  auto early = take(400);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->everything);
  EXPECT_EQ(early->moves, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"b", "c"}}));
  EXPECT_FALSE(take(1000));
  auto again = take(1150);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->everything);
  EXPECT_TRUE(again->moves.empty());
  // Paths given back (their own steps still to do) wait for the pause too.
  changes.later({"pending"}, at(1200));
  EXPECT_FALSE(take(2100));
  auto later = take(2200);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->paths, std::vector<std::string>{"pending"});
}

}  // namespace
}  // namespace orvik::host
