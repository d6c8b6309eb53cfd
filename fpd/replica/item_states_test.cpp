#include "fpd/replica/item_states.h"

#include <gtest/gtest.h>

#include <future>

#include "fpd/replica/testing/engine_fixture.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica {
namespace {

class ItemStatesTest : public testing::EngineFixture {
 protected:
  ItemStatus statusOf(const ReplicaItem& item) {
    auto status = engine().status(item.ino);
    EXPECT_TRUE(status) << item.name << ": " << status.error().localizedDescription();
    return status.value_or(ItemStatus{});
  }
  std::string stateOf(const std::string& path) { return std::string(stateName(statusOf(at(path)).state)); }
};

// Every state of the list, each from what the engine holds of the item, in
// a lazy domain; none of them is read by asking the host.
TEST_F(ItemStatesTest, EachItemsStateComesFromTheReplicaAlone) {
  host->setLazy(true);
  auto docs = host->addFolder(kRoot, "docs");
  host->addFile(docs, "inside", "never looked at");
  host->addFile(kRoot, "opened", "o");
  host->addFile(kRoot, "unopened", "u");
  host->addFile(kRoot, "fetching", "f");
  ASSERT_TRUE(engine().openContents(at("opened").ino, false));
  const std::int64_t root = engine().rootIno();

  // Made here and not closed yet; held for the host's quota; refused for
  // good.
  ASSERT_TRUE(engine().createFile(root, "being written"));
  host->refuseName("over quota", fileProviderError(NSFileProviderErrorInsufficientQuota));
  ASSERT_FALSE(write(root, "over quota", "too much"));
  Error refusal = fileProviderError(NSFileProviderErrorCannotSynchronize);
  // The channel puts the host's message in the failure reason.
  refusal.userInfo.emplace(std::string(NSLocalizedFailureReasonErrorKey), "the host will not have it");
  host->refuseName("refused", refusal);
  ASSERT_FALSE(write(root, "refused", "r"));

  // A download and an upload on their way, and a file queued behind the
  // upload: independent changes travel together, so the queued one lies in
  // the folder whose creation is held.
  host->holdFetches(true);
  auto fetching = std::async(std::launch::async, [&] { return engine().openContents(at("fetching").ino, false); });
  ASSERT_TRUE(hostGot("fetch"));
  host->hold(true);
  auto uploading = std::async(std::launch::async, [&] { return engine().makeFolder(root, "uploading"); });
  ASSERT_TRUE(hostGot("create " + kRoot + " uploading"));
  auto folder = engine().lookup(root, "uploading");
  ASSERT_TRUE(folder);
  auto queued = std::async(std::launch::async, [&, parent = folder->ino] { return write(parent, "queued", "q"); });
  ASSERT_TRUE(orvik::testing::waitFor([&] { return engine().pending()->size() == 4; }, 10));

  host->clearCalls();
  const struct {
    const char* path;
    SyncState state;
    const char* reason;  // a part of it
  } cases[] = {
      {"opened", SyncState::kSynced, ""},
      {"docs", SyncState::kSynced, ""},
      {"unopened", SyncState::kNotDownloaded, ""},
      {"fetching", SyncState::kDownloading, ""},
      {"being written", SyncState::kWaitingToUpload, ""},
      {"uploading/queued", SyncState::kWaitingToUpload, ""},
      {"over quota", SyncState::kWaitingToUpload, "no room"},
      {"refused", SyncState::kRefused, "the host will not have it"},
      {"uploading", SyncState::kUploading, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (std::string_view rest = c.path;;) {
      auto slash = rest.find('/');
      names.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    auto found = engine().find(names);
    ASSERT_TRUE(found) << c.path;
    auto status = statusOf(*found);
    EXPECT_EQ(stateName(status.state), stateName(c.state)) << c.path;
    EXPECT_NE(status.reason.find(c.reason), std::string::npos) << c.path << ": " << status.reason;
    EXPECT_FALSE(status.kept) << c.path;
  }
  auto unlisted = engine().find({"docs"});
  ASSERT_TRUE(unlisted);
  EXPECT_FALSE(unlisted->listed);
  EXPECT_FALSE(engine().find({"docs", "inside"})) << "a folder nobody opened is not listed to find an item";
  auto summary = engine().summary();
  ASSERT_TRUE(summary);
  EXPECT_TRUE(host->calls().empty()) << "states are read from the replica";

  // Counted for the domain: what is still to be sent, in bytes, leaves out
  // what was refused for good.
  const std::int64_t expected[kSyncStates] = {2, 3, 1, 1, 1, 1};
  for (int state = 0; state < kSyncStates; ++state)
    EXPECT_EQ(summary->counts[static_cast<std::size_t>(state)], expected[state])
        << stateName(static_cast<SyncState>(state));
  EXPECT_EQ(summary->bytesWaiting, std::int64_t{1 + 8});

  host->hold(false);
  host->holdFetches(false);
  EXPECT_TRUE(uploading.get());
  EXPECT_TRUE(queued.get());
  EXPECT_TRUE(fetching.get());
  for (const char* path : {"uploading", "uploading/queued", "fetching"}) EXPECT_EQ(stateOf(path), "synced") << path;
}

TEST_F(ItemStatesTest, AFolderListsItsChildrenWithTheirPathsAndTheRootItsOwn) {
  auto docs = host->addFolder(kRoot, "docs");
  host->addFile(docs, "a.txt", "a");
  host->addFile(kRoot, "top", "t");
  at("docs/a.txt");
  auto listed = engine().statusWithChildren(at("docs").ino);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, "/docs");
  EXPECT_EQ((*listed)[1].path, "/docs/a.txt");
  auto top = engine().statusWithChildren(engine().rootIno());
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0].path, "/");
  EXPECT_EQ((*top)[1].path, "/docs");
  EXPECT_EQ((*top)[2].path, "/top");
  auto file = engine().statusWithChildren(at("top").ino);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 1u) << "a file is its own line";
}

}  // namespace
}  // namespace orvik::replica
