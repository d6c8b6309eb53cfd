#include "fpd/replica/crawler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fpd/replica/testing/engine_fixture.h"

namespace orvik::replica {
namespace {

// The crawl of an eager domain, driven a page at a time through the
// engine's background steps: a folder "big" of five files, two a page.
class CrawlerTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    host->setPageSize(2);
    big = host->addFolder(kRoot, "big");
    for (int i = 0; i < 5; ++i) files.push_back(host->addFile(big, "f" + std::to_string(i), "x"));
    bigIno = at("big").ino;  // lists the root only
  }
  // The names the replica has in the folder, without listing it.
  std::vector<std::string> held() {
    std::vector<std::string> result;
    for (const char* name : {"a-mine", "f0", "f1", "f2", "f3", "f4"})
      if (engine().find({"big", name})) result.push_back(name);
    return result;
  }
  bool listed() {
    auto folder = engine().item(bigIno);
    return folder && folder->listed;
  }
  // The crawl's steps until the folder is listed (a bound on them).
  void crawlToTheEnd() {
    for (int steps = 0; !listed(); ++steps) {
      ASSERT_LT(steps, 20);
      ASSERT_TRUE(engine().backgroundStep());
    }
  }

  ItemIdentifier big;
  std::vector<ItemIdentifier> files;
  std::int64_t bigIno = 0;
};

// Each page is in the replica as soon as it came; a crawl cut short by the
// host going away keeps those and takes nothing for gone, and the next one
// lists the folder from its start, dropping what the host removed meanwhile.
TEST_F(CrawlerTest, PagesGoInAsTheyComeAndACrawlCutShortIsTakenUpAgainFromTheStart) {
  ASSERT_TRUE(engine().backgroundStep());
  EXPECT_EQ(held(), (std::vector<std::string>{"f0", "f1"}));
  EXPECT_FALSE(listed());
  host->setReachable(false);
  EXPECT_FALSE(engine().backgroundStep());
  EXPECT_EQ(held(), (std::vector<std::string>{"f0", "f1"}));
  EXPECT_FALSE(listed());
  host->setReachable(true);
  host->removeItem(files[0]);
  host->clearCalls();
  crawlToTheEnd();
  EXPECT_EQ(held(), (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
  EXPECT_EQ(host->count("list " + big + " 0"), 1u) << "taken up again from the first page";
}

// An item made here while the crawl runs, that the host took, is newer than
// the pages that came before it: it stays, though no page named it.
TEST_F(CrawlerTest, AnItemMadeHereWhileTheCrawlRunsIsNotTakenForGone) {
  ASSERT_TRUE(engine().backgroundStep());
  // The host lists by identifier: with these the new item's comes first,
  // on the page the crawl has passed.
  for (int i = 0; i < 5; ++i) host->addFile(kRoot, "pad" + std::to_string(i), "p");
  ASSERT_TRUE(engine().takeIn(bigIno, "a-mine", std::nullopt));
  engine().pushPending();
  ASSERT_TRUE(engine().pending()->empty()) << "the host took the new folder";
  host->clearCalls();
  crawlToTheEnd();
  EXPECT_EQ(host->count("list " + big + " 0"), 0u) << "the crawl went on where it was";
  EXPECT_EQ(held(), (std::vector<std::string>{"a-mine", "f0", "f1", "f2", "f3", "f4"}));
  auto mine = engine().find({"big", "a-mine"});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->state, ItemState::kSynced);
  EXPECT_LT(mine->id, files[0]) << "no page after the first named it";
}

// The folder being crawled is deleted on the host, and made again from here
// because a file was written into it meanwhile: it keeps its inode under the
// host's new identifier. The crawl's next page, asked of the old identifier,
// is refused as of an item the host no longer has; that is no word on the
// folder made again, which stays with the file.
TEST_F(CrawlerTest, ACrawlOfAFolderMadeAgainMeanwhileDoesNotDropIt) {
  ASSERT_TRUE(engine().backgroundStep());
  ASSERT_FALSE(listed());
  host->setReachable(false);
  ASSERT_TRUE(write(bigIno, "mine", "m"));
  host->removeItem(big);
  host->setReachable(true);
  engine().pushPending();
  ASSERT_TRUE(engine().pending()->empty());
  auto remade = host->idAt("big");
  ASSERT_TRUE(remade) << "the folder is on the host again";
  ASSERT_NE(*remade, big);
  host->clearCalls();
  for (int steps = 0; engine().backgroundStep(); ++steps) ASSERT_LT(steps, 20);
  EXPECT_EQ(host->count("list " + big), 1u) << "the crawl went on with the old identifier";
  auto folder = engine().item(bigIno);
  ASSERT_TRUE(folder) << "the folder made again is still here";
  EXPECT_EQ(folder->id, *remade);
  EXPECT_EQ(held(), (std::vector<std::string>{})) << "what the host deleted is gone";
  auto mine = engine().find({"big", "mine"});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->id, *host->idAt("big/mine"));
}

}  // namespace
}  // namespace orvik::replica
