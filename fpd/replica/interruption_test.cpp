// Calls of the engine that wait for the host, interrupted while they wait:
// each returns EINTR at once, and what it waited for goes on without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fpd/replica/errors.h"
#include "fpd/replica/testing/engine_fixture.h"

namespace orvik::replica {
namespace {

using namespace std::chrono_literals;
using Interruption = SyncEngine::Interruption;

class InterruptionTest : public testing::EngineFixture {
 protected:
  InterruptionTest() { host->setLazy(true); }
  ~InterruptionTest() override {
    // Nothing stays held for a call, or the engine, to wait for: also a
    // test that failed halfway ends.
    host->holdFetches(false);
    host->holdListings(false);
    for (auto& call : calls_) call.join();
  }

  // A call of the engine on a thread of its own, which the test may
  // interrupt; it ends before the fixture goes.
  template <class Call>
  auto inBackground(Call call) -> std::future<decltype(call())> {
    std::packaged_task<decltype(call())()> task(std::move(call));
    auto result = task.get_future();
    calls_.emplace_back(std::move(task));
    return result;
  }
  // Kept by the fixture, so that a call on its way never outlives its own.
  Interruption& newInterruption() { return interruptions_.emplace_back(); }

  // Whether the item's cache holds its current contents.
  bool cached(std::int64_t ino) {
    auto item = engine().item(ino);
    return item && item->contentsCurrent();
  }
  // How many times the host received exactly this call.
  std::size_t received(const std::string& call) {
    auto all = host->calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }

 private:
  std::deque<Interruption> interruptions_;
  std::vector<std::thread> calls_;
};

template <class T>
bool endsSoon(std::future<T>& call) {
  // Generous for a loaded machine under a sanitizer: an interrupted call
  // returns at once, a waiting one would take until the host answers.
  return call.wait_for(10s) == std::future_status::ready;
}

TEST_F(InterruptionTest, AnInterruptedOpenReturnsAtOnceAndTheNextOpenGetsTheSameDownload) {
  auto id = host->addFile(kRoot, "big", "the host's bytes");
  auto file = at("big");
  host->holdFetches(true);
  Interruption& first = newInterruption();
  auto opening = inBackground([&, ino = file.ino] { return engine().openContents(ino, false, &first); });
  ASSERT_TRUE(hostGot("fetch"));
  EXPECT_EQ(opening.wait_for(100ms), std::future_status::timeout) << "it waits for the host";
  engine().interrupt(first);
  ASSERT_TRUE(endsSoon(opening));
  auto interrupted = opening.get();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(errnoFor(interrupted.error()), EINTR);
  EXPECT_FALSE(cached(file.ino));

  // Opened again while the same download still waits: it waits for that
  // one, which ends once the host answers; so does an open that cannot be
  // interrupted (a truncation to a size) rather than start its own.
  Interruption& second = newInterruption();
  auto again = inBackground([&, ino = file.ino] { return engine().openContents(ino, false, &second); });
  auto plain = inBackground([&, ino = file.ino] { return engine().openContents(ino, false); });
  EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
  host->holdFetches(false);
  ASSERT_TRUE(endsSoon(again));
  ASSERT_TRUE(endsSoon(plain));
  auto opened = again.get();
  ASSERT_TRUE(opened) << opened.error().localizedDescription();
  EXPECT_EQ(orvik::testing::readFileOrMissing(opened->path), "the host's bytes");
  EXPECT_TRUE(plain.get());
  EXPECT_EQ(received("fetch " + id), 1u) << "one download for every open";
}

TEST_F(InterruptionTest, ADownloadThatAnInterruptedOpenLeftCompletesWithNobodyWaiting) {
  auto id = host->addFile(kRoot, "big", "the host's bytes");
  auto file = at("big");
  host->holdFetches(true);
  // Interrupted before it waits, as when the kernel's interrupt comes
  // first: it does not wait at all.
  Interruption& early = newInterruption();
  engine().interrupt(early);
  auto opened = engine().openContents(file.ino, false, &early);
  ASSERT_FALSE(opened);
  EXPECT_EQ(errnoFor(opened.error()), EINTR);
  // Interrupted while it waits.
  Interruption& waiting = newInterruption();
  auto opening = inBackground([&, ino = file.ino] { return engine().openContents(ino, false, &waiting); });
  ASSERT_TRUE(hostGot("fetch"));
  engine().interrupt(waiting);
  ASSERT_TRUE(endsSoon(opening));
  EXPECT_FALSE(opening.get());

  host->holdFetches(false);
  EXPECT_TRUE(orvik::testing::waitFor([&] { return cached(file.ino); }, 10)) << "the download went on";
  auto later = engine().openContents(file.ino, false);
  ASSERT_TRUE(later);
  EXPECT_EQ(orvik::testing::readFileOrMissing(later->path), "the host's bytes");
  EXPECT_EQ(received("fetch " + id), 1u);
}

// Opens of more files than the downloads that may be on their way at once:
// the one that waits for a free thread is dropped when its caller is
// interrupted, so that abandoned opens never pile up work for later.
TEST_F(InterruptionTest, AnOpenWaitingBehindBusyDownloadsIsDroppedWhenInterrupted) {
  for (int i = 0; i < Downloader::kInFlight; ++i) host->addFile(kRoot, "busy" + std::to_string(i), "busy");
  auto lastId = host->addFile(kRoot, "last", "last");
  std::vector<std::int64_t> busy;
  for (int i = 0; i < Downloader::kInFlight; ++i) busy.push_back(at("busy" + std::to_string(i)).ino);
  auto last = at("last");
  host->holdFetches(true);
  std::vector<Interruption*> interruptions;
  std::vector<std::future<Result<SyncEngine::Contents>>> opens;
  for (auto ino : busy) {
    Interruption& interruption = newInterruption();
    interruptions.push_back(&interruption);
    opens.push_back(inBackground([&, ino] { return engine().openContents(ino, false, &interruption); }));
  }
  ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("fetch") == busy.size(); }, 10));

  Interruption& queued = newInterruption();
  auto waiting = inBackground([&, ino = last.ino] { return engine().openContents(ino, false, &queued); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "it waits for a free thread";
  engine().interrupt(queued);
  ASSERT_TRUE(endsSoon(waiting));
  auto dropped = waiting.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(errnoFor(dropped.error()), EINTR);
  // The others were abandoned while their downloads run: those go on.
  for (auto* interruption : interruptions) engine().interrupt(*interruption);
  for (auto& open : opens) ASSERT_TRUE(endsSoon(open));

  host->holdFetches(false);
  EXPECT_TRUE(orvik::testing::waitFor([&] {
    for (auto ino : busy)
      if (!cached(ino)) return false;
    return true;
  }, 10));
  EXPECT_EQ(received("fetch " + lastId), 0u) << "the dropped open fetched nothing";
  EXPECT_FALSE(cached(last.ino));
  auto opened = engine().openContents(last.ino, false);
  ASSERT_TRUE(opened) << "a later open downloads it";
  EXPECT_EQ(orvik::testing::readFileOrMissing(opened->path), "last");
}

TEST_F(InterruptionTest, AnInterruptedLookupInAFolderNeverListedReturnsAtOnceAndTheListingGoesOn) {
  auto docs = host->addFolder(kRoot, "docs");
  host->addFile(docs, "a.txt", "a");
  auto folder = at("docs");
  host->holdListings(true);
  Interruption& interruption = newInterruption();
  auto looking = inBackground([&, ino = folder.ino] { return engine().lookup(ino, "a.txt", &interruption); });
  ASSERT_TRUE(hostGot("list " + docs + " "));
  EXPECT_EQ(looking.wait_for(100ms), std::future_status::timeout) << "it waits for the host";
  engine().interrupt(interruption);
  ASSERT_TRUE(endsSoon(looking));
  auto interrupted = looking.get();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(errnoFor(interrupted.error()), EINTR);

  // A listing and a creation in the same folder wait for that listing, and
  // so does a look that cannot be interrupted.
  Interruption& forList = newInterruption();
  Interruption& forCreate = newInterruption();
  auto listing = inBackground([&, ino = folder.ino] { return engine().list(ino, &forList); });
  auto creating = inBackground([&, ino = folder.ino] { return engine().createFile(ino, "b.txt", &forCreate); });
  auto plain = inBackground([&, ino = folder.ino] { return engine().lookup(ino, "a.txt"); });
  EXPECT_EQ(listing.wait_for(100ms), std::future_status::timeout);
  host->holdListings(false);
  ASSERT_TRUE(endsSoon(listing));
  ASSERT_TRUE(endsSoon(creating));
  ASSERT_TRUE(endsSoon(plain));
  auto children = listing.get();
  ASSERT_TRUE(children) << children.error().localizedDescription();
  ASSERT_TRUE(creating.get());
  EXPECT_TRUE(plain.get());
  EXPECT_TRUE(engine().lookup(folder.ino, "a.txt"));
  EXPECT_EQ(received("list " + docs + " 0"), 1u) << "one listing for every caller";
}

}  // namespace
}  // namespace orvik::replica
