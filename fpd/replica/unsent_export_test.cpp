/*
 * Checks exportUnsent against a replica that a real SyncEngine leaves behind. A test makes changes
 * through the engine, with the host reachable or cut off, and then resets the engine, because the
 * export requires a replica that is no longer in use. It then exports into a separate target
 * folder and compares the count, the tree and the bytes found there.
 */
#include "fpd/replica/unsent_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fpd/replica/sync_engine.h"
#include "fpd/replica/testing/memory_extension.h"
#include "tests/support/scripted_host.h"

namespace orvik::replica {
namespace {

namespace fs = std::filesystem;
using orvik::testing::readFile;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

// A replica with changes the host took and changes it could not be reached
// for, then the engine gone, as when its domain is removed.
class UnsentExportTest : public ::testing::Test {
 protected:
  UnsentExportTest() : host(std::make_shared<testing::MemoryExtension>(scratch.path())) {}

  // Opens the engine on the replica folder and lists the root while the host can still be reached,
  // so the tests start from a replica that has met synced.txt and Docs.
  void SetUp() override {
    host->addFile(kRoot, "synced.txt", "the host has this");
    host->addFolder(kRoot, "Docs");
    auto opened = SyncEngine::open(host, replica.path());
    ASSERT_TRUE(opened) << opened.error().localizedDescription();
    engine = std::move(*opened);
    ASSERT_TRUE(engine->list(engine->rootIno()));
  }

  // Puts the bytes straight into the engine's cache file and then commits them, which is what
  // queues the contents for the host.
  void write(std::int64_t folder, const std::string& name, const std::string& contents) {
    auto item = engine->createFile(folder, name);
    ASSERT_TRUE(item) << item.error().localizedDescription();
    std::ofstream(engine->cachePath(item->ino), std::ios::binary) << contents;
    ASSERT_TRUE(engine->commitContents(item->ino));
  }

  // Relative paths of everything below folder, with a slash after directories, so that a file New
  // and a folder New/ compare as different. The set makes the directory's own iteration order
  // irrelevant.
  std::set<std::string> tree(const std::string& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      found.insert(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
    }
    return found;
  }

  // Members are destroyed in reverse order: the engine goes first, while the folders it works in
  // still exist. scratch must stand before host, whose construction reads its path.
  orvik::testing::TempDir scratch;
  orvik::testing::TempDir replica;
  orvik::testing::TempDir target;
  std::shared_ptr<testing::MemoryExtension> host;
  std::unique_ptr<SyncEngine> engine;
};

TEST_F(UnsentExportTest, OnlyWhatTheHostNeverTookIsWrittenAtItsPath) {
  write(engine->rootIno(), "accepted.txt", "sent");
  host->setReachable(false);
  auto docs = engine->lookup(engine->rootIno(), "Docs");
  ASSERT_TRUE(docs);
  write(docs->ino, "draft.txt", "not sent yet");
  auto made = engine->makeFolder(engine->rootIno(), "New");
  ASSERT_TRUE(made);
  auto synced = engine->lookup(engine->rootIno(), "synced.txt");
  ASSERT_TRUE(synced);
  ASSERT_TRUE(engine->rename(synced->ino, engine->rootIno(), "renamed.txt"));  // nothing to keep
  ASSERT_FALSE(engine->pending()->empty());
  engine.reset();

  std::ofstream(target.path() + "/New") << "a file of the user's by that name";
  auto written = exportUnsent(replica.path(), target.path());
  ASSERT_TRUE(written) << written.error().localizedDescription();
  // draft.txt and the folder New. Docs is made on the way to draft.txt but has no change of its
  // own, so it is not counted.
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(tree(target.path()), (std::set<std::string>{"Docs/", "Docs/draft.txt", "New", "New (unsent)/"}));
  EXPECT_EQ(readFile(target.path() + "/Docs/draft.txt"), "not sent yet");
}

TEST_F(UnsentExportTest, OfflineEditsEmptyFilesAndTheChildrenOfARenamedFolderAreKept) {
  auto synced = engine->lookup(engine->rootIno(), "synced.txt");
  ASSERT_TRUE(synced);
  ASSERT_TRUE(engine->openContents(synced->ino, false));
  host->setReachable(false);
  // An edit of a file the host has, made while it was away.
  std::ofstream(engine->cachePath(synced->ino), std::ios::binary) << "edited offline";
  ASSERT_TRUE(engine->commitContents(synced->ino));
  // A new folder with a file in it, and a new file never written to.
  auto made = engine->makeFolder(engine->rootIno(), "Trip");
  ASSERT_TRUE(made);
  write(made->ino, "plan.txt", "day one");
  auto empty = engine->createFile(engine->rootIno(), "empty.txt");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(engine->commitContents(empty->ino));
  engine.reset();

  // A file of the user's where the new folder would go.
  std::ofstream(target.path() + "/Trip") << "in the way";
  auto written = exportUnsent(replica.path(), target.path());
  ASSERT_TRUE(written) << written.error().localizedDescription();
  // synced.txt, Trip, plan.txt and empty.txt. The tree below has five entries because the user's
  // own file Trip stays beside them.
  EXPECT_EQ(*written, 4u);
  EXPECT_EQ(tree(target.path()),
            (std::set<std::string>{"Trip", "Trip (unsent)/", "Trip (unsent)/plan.txt", "empty.txt", "synced.txt"}));
  EXPECT_EQ(readFile(target.path() + "/synced.txt"), "edited offline");
  EXPECT_EQ(readFile(target.path() + "/Trip (unsent)/plan.txt"), "day one");
  EXPECT_EQ(readFile(target.path() + "/empty.txt"), "");
}

TEST_F(UnsentExportTest, AReplicaWithNothingPendingOrNoneAtAllWritesNothing) {
  write(engine->rootIno(), "accepted.txt", "sent");
  engine.reset();
  // 99 stands for an error, so a failed export cannot pass for one that wrote nothing.
  EXPECT_EQ(exportUnsent(replica.path(), target.path()).value_or(99), 0u);
  EXPECT_EQ(exportUnsent(replica.path() + "/missing", target.path()).value_or(99), 0u);
  EXPECT_TRUE(fs::is_empty(target.path()));
}

}  // namespace
}  // namespace orvik::replica
