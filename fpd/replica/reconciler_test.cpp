#include "fpd/replica/reconciler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fpd/replica/testing/engine_fixture.h"

namespace orvik::replica {
namespace {

class ReconcilerTest : public testing::EngineFixture {
 protected:
  std::vector<std::string> names(std::int64_t folder) {
    auto items = engine().list(folder);
    EXPECT_TRUE(items) << items.error().localizedDescription();
    std::vector<std::string> result;
    if (items)
      for (const auto& item : *items) result.push_back(item.name);
    return result;
  }
};

// A folder listed again (the anchor expired) is taken in page by page: what
// every page names stays, whichever page it came on, and only what the host
// no longer has leaves, also when the folder is listed one item a page.
TEST_F(ReconcilerTest, AFolderListedAgainKeepsWhatAnyPageNamedAndDropsOnlyWhatIsGone) {
  const std::size_t pageSizes[] = {1, 2, 3, 100};
  std::map<std::size_t, std::pair<ItemIdentifier, std::vector<ItemIdentifier>>> folders;
  for (std::size_t pageSize : pageSizes) {
    auto docs = host->addFolder(kRoot, "docs" + std::to_string(pageSize));
    folders[pageSize].first = docs;
    for (int i = 0; i < 7; ++i) folders[pageSize].second.push_back(host->addFile(docs, "f" + std::to_string(i), "x"));
  }
  for (std::size_t pageSize : pageSizes) {
    SCOPED_TRACE("pages of " + std::to_string(pageSize));
    host->setPageSize(pageSize);
    std::string name = "docs" + std::to_string(pageSize);
    const auto& [docs, files] = folders[pageSize];
    auto docsIno = at(name).ino;
    ASSERT_EQ(names(docsIno).size(), 7u);
    auto firstIno = at(name + "/f0").ino;
    auto lastIno = at(name + "/f6").ino;
    host->removeItem(files[3]);
    host->addFile(docs, "f9", "new");
    host->expireAnchors();
    ASSERT_TRUE(engine().syncChanges());
    EXPECT_EQ(names(docsIno), (std::vector<std::string>{"f0", "f1", "f2", "f4", "f5", "f6", "f9"}));
    EXPECT_EQ(at(name + "/f0").ino, firstIno) << "an item the host still has keeps its inode";
    EXPECT_EQ(at(name + "/f6").ino, lastIno);
  }
}

// A folder made here while the host was away, before the root was ever
// listed, reaches the host before there is an anchor; another client puts a
// file in it before the first listing takes one. The changes since that
// anchor never name the file, so the folder is listed again.
TEST_F(ReconcilerTest, AFolderMadeHereBeforeTheFirstAnchorIsListedFromTheHost) {
  host->setReachable(false);
  auto made = engine().makeFolder(engine().rootIno(), "made");
  ASSERT_TRUE(made) << made.error().localizedDescription();
  host->setReachable(true);
  engine().pushPending();
  ASSERT_TRUE(engine().pending()->empty());
  auto onHost = host->idAt("made");
  ASSERT_TRUE(onHost);
  host->addFile(*onHost, "theirs", "t");
  EXPECT_EQ(names(engine().rootIno()), (std::vector<std::string>{"made"}));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(made->ino), (std::vector<std::string>{"theirs"}));
}

}  // namespace
}  // namespace orvik::replica
