// The reference host's store: its texts, a tree it finds at open, the
// steps a crash leaves, steps that fail after their commit, and a full
// database.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "host/store/store_disk.h"
#include "host/store/testing/faulty_disk.h"
#include "host/testing/host_fixture.h"

namespace orvik::host {
namespace {

using orvik::testing::readFile;
using orvik::testing::TempDir;
using orvik::testing::writeFile;
namespace fs = std::filesystem;

TEST(StoreText, ConflictNamesAndDates) {
  EXPECT_EQ(conflictName("report.txt", 1), "report (conflict 1).txt");
  EXPECT_EQ(conflictName("archive.tar.gz", 2), "archive.tar (conflict 2).gz");
  EXPECT_EQ(conflictName(".profile", 1), ".profile (conflict 1)");
  EXPECT_EQ(conflictName("Makefile", 3), "Makefile (conflict 3)");
  EXPECT_EQ(internetDateTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(internetDateTime(1797744356'000000000LL), "2026-12-20T05:25:56Z");
  EXPECT_EQ(internetDateTime(1797744356'123456789LL), "2026-12-20T05:25:56.123Z");
  EXPECT_EQ(internetDateTime(-1), "1969-12-31T23:59:59.999Z");
}

TEST_F(HostTest, AnExistingTreeIsImportedAndOfflineEditsBecomeChanges) {
  std::string a0 = anchor();
  createFile("", "kept", "k");
  stopHost();
  fs::create_directories(storeDir + "/Imported/Deep");
  writeFile(storeDir + "/Imported/Deep/file.bin", "12345");
  writeFile(storeDir + "/kept", "changed offline");
  fs::create_symlink("/etc/passwd", storeDir + "/link");
  startHost();
  std::map<std::string, Rec> byName;
  for (const auto& r : listAll("*")) byName[r.name] = r;
  ASSERT_TRUE(byName.contains("file.bin"));
  EXPECT_EQ(byName["file.bin"].size, 5);
  EXPECT_FALSE(byName.contains("link")) << "links are not part of the store";
  EXPECT_FALSE(byName.contains(".orvik"));
  EXPECT_EQ(fetch(byName["kept"].id), "changed offline");
  auto c = changes(a0);
  EXPECT_TRUE(c.updated.contains(byName["file.bin"].id));
  EXPECT_TRUE(c.updated.contains(byName["kept"].id));
  fs::remove_all(storeDir + "/Imported");
  stopHost();
  startHost();
  c = changes(a0);
  EXPECT_TRUE(c.deleted.contains(byName["file.bin"].id));
  EXPECT_TRUE(c.deleted.contains(byName["Deep"].id));
}

// A host that listens before it scans (a large tree must not keep the socket
// away): a request that comes first waits for the scan rather than seeing a
// store with nothing in it.
TEST(StoreOpenedWithoutItsScan, ARequestBeforeTheScanWaitsForIt) {
  TempDir dir;
  StoreOptions options;
  options.directory = dir.path() + "/store";
  fs::create_directories(options.directory + "/Found");
  writeFile(options.directory + "/Found/there.txt", "there");
  options.scanOnOpen = false;
  auto opened = Store::open(options);
  ASSERT_TRUE(opened.has_value()) << hostErrorMessage(opened.error());
  Store& store = **opened;
  auto listing = std::async(std::launch::async, [&] { return store.list("*", 0); });
  // Long enough for the request to reach the store before the scan begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(store.scan().has_value());
  auto page = listing.get();
  ASSERT_TRUE(page.has_value());
  std::set<std::string> names;
  for (const auto& record : page->items) names.insert(record.name);
  EXPECT_EQ(names, (std::set<std::string>{"Found", "there.txt"}));
}

// A host killed between a mutation's commit and its disk steps: the next open
// finishes the steps, so the tree and the database agree and the mutation
// that was committed holds. Longer than most: the table of mutations and
// the crash and reopening each goes through read together, case by case.
TEST(StoreRecovery, StepsLeftByACrashAreFinishedOnOpen) {
  struct Case {
    const char* name;
    // Does the mutation that gets interrupted; gives the path it should leave
    // (relative to the store) and the contents there ("" for a folder).
    std::function<std::pair<std::string, std::string>(Store&, const std::string& up)> mutate;
  };
  auto staged = [](const std::string& up, std::string_view contents) {
    std::string path = up + "/" + std::to_string(std::rand()) + ".txt";
    writeFile(path, contents);
    return path;
  };
  const Case cases[] = {
      {"create file",
       [&](Store& st, const std::string& up) {
         (void)st.create("", "new.txt", false, staged(up, "created"));
         return std::pair<std::string, std::string>("new.txt", "created");
       }},
      {"create folder",
       [&](Store& st, const std::string&) {
         (void)st.create("1", "inner", true, std::nullopt);
         return std::pair<std::string, std::string>("dir/inner", "");
       }},
      {"rename, move and rewrite",
       [&](Store& st, const std::string& up) {
         auto r = st.item("2");
         (void)st.modify("2", r->version, "moved.txt", std::string("1"), staged(up, "rewritten"));
         return std::pair<std::string, std::string>("dir/moved.txt", "rewritten");
       }},
      {"conflict copy",
       [&](Store& st, const std::string& up) {
         (void)st.modify("2", "stale", std::nullopt, std::nullopt, staged(up, "other writer"));
         return std::pair<std::string, std::string>("old (conflict 1).txt", "other writer");
       }},
      {"delete folder",
       [&](Store& st, const std::string&) {
         auto r = st.item("1");
         (void)st.remove("1", r->version);
         return std::pair<std::string, std::string>("", "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string up = dir.path() + "/up";
    fs::create_directories(up);
    StoreOptions options;
    options.directory = dir.path() + "/store";
    std::string a0;
    {
      auto st = Store::open(options);
      ASSERT_TRUE(st.has_value());
      a0 = (*st)->anchor();
      ASSERT_TRUE((*st)->create("", "dir", true, std::nullopt).has_value());                // id 1
      ASSERT_TRUE((*st)->create("", "old.txt", false, staged(up, "old")).has_value());      // id 2
      ASSERT_TRUE((*st)->create("1", "child", false, staged(up, "child")).has_value());     // id 3
    }
    std::pair<std::string, std::string> expected;
    {
      StoreOptions crashing = options;
      crashing.beforeSteps = [] { return false; };
      auto st = Store::open(crashing);
      ASSERT_TRUE(st.has_value());
      expected = c.mutate(**st, up);
    }
    auto st = Store::open(options);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ((*st)->verify(), std::vector<std::string>{});
    if (!expected.first.empty()) {
      std::string path = options.directory + "/" + expected.first;
      if (expected.second.empty()) {
        EXPECT_TRUE(fs::is_directory(path));
      } else {
        EXPECT_EQ(readFile(path), expected.second);
      }
    } else {
      EXPECT_FALSE(fs::exists(options.directory + "/dir"));
      EXPECT_FALSE((*st)->item("3").has_value());
      auto changes = (*st)->changes(a0);
      ASSERT_TRUE(changes.has_value());
      EXPECT_EQ(changes->deleted, (std::vector<std::string>{"1", "3"}));
    }
    EXPECT_TRUE(fs::is_empty(options.directory + "/.orvik/tmp"));
    // The trash is emptied in the background, so that a large deleted tree
    // does not hold up the start.
    EXPECT_TRUE(orvik::testing::waitFor([&] { return fs::is_empty(options.directory + "/.orvik/trash"); }));
  }
}

class StoreSteps : public ::testing::Test {
 protected:
  std::string staged(std::string_view contents) {
    std::string path = up + "/" + std::to_string(serial++) + ".txt";
    writeFile(path, contents);
    return path;
  }
  std::unique_ptr<Store> open() {
    auto opened = Store::open(options);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }
  std::string contentsOf(Store& st, const std::string& id) {
    auto fetched = st.fetch(id, dir.path() + "/down");
    return fetched ? readFile(fetched->path) : "<error>";
  }

  TempDir dir;
  std::string up = [this] {
    fs::create_directories(dir.path() + "/up");
    return dir.path() + "/up";
  }();
  FaultyDisk disk;
  StoreOptions options = [this] {
    StoreOptions o;
    o.directory = dir.path() + "/store";
    o.disk = &disk;
    return o;
  }();
  int serial = 0;
};

// The disk is full (no inodes) when a folder is made: the creation is
// committed, so it is answered with its record, not an error; its mkdir is
// retried until it works, what goes into the folder waits for it, and
// everything else goes on.
TEST_F(StoreSteps, AStepThatFailsAfterItsCommitIsRetriedAndHoldsBackOnlyItsOwnPaths) {
  std::atomic<bool> full{true};
  disk.fault = [&](std::string_view call, const std::string& name) {
    return full && call == "mkdir" && name == "Full" ? ENOSPC : 0;
  };
  auto st = open();
  auto folder = st->create("", "Full", true, std::nullopt);
  ASSERT_TRUE(folder.has_value()) << hostErrorMessage(folder.error());
  EXPECT_FALSE(fs::exists(options.directory + "/Full"));
  auto inner = st->create(folder->id, "inner.txt", false, staged("inside"));
  ASSERT_TRUE(inner.has_value()) << hostErrorMessage(inner.error());
  auto other = st->create("", "other.txt", false, staged("elsewhere"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(readFile(options.directory + "/other.txt"), "elsewhere") << "an unrelated step is not held back";
  EXPECT_EQ(st->unfinishedSteps(), 2u);
  EXPECT_EQ(contentsOf(*st, inner->id), "inside") << "contents waiting for their step can be fetched";

  // A restart while the disk is still full: the host opens, and the scan
  // neither drops the items whose steps wait nor takes anything in twice.
  st.reset();
  st = open();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->item(folder->id).has_value());
  EXPECT_TRUE(st->item(inner->id).has_value());
  EXPECT_EQ(st->list("", 0)->items.size(), 2u);

  full = false;
  EXPECT_TRUE(orvik::testing::waitFor([&] { return st->unfinishedSteps() == 0; }));
  EXPECT_EQ(readFile(options.directory + "/Full/inner.txt"), "inside");
  EXPECT_EQ(st->verify(), std::vector<std::string>{});
}

// A deletion is committed before its tree leaves the folder. When the disk
// has no room even for the trash's entry, the tree goes in place; when the
// move fails otherwise, the deletion still holds: nothing comes back, not
// even after a restart, and the tree goes once the move works.
TEST_F(StoreSteps, ADeletionWhoseTreeCannotLeaveAtOnceStillHolds) {
  const struct {
    int error;
    bool goneAtOnce;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(options.directory);
    std::atomic<bool> failing{true};
    disk.fault = [&](std::string_view call, const std::string& name) {
      return failing && call == "rename" && name == "doomed" ? c.error : 0;
    };
    auto st = open();
    auto doomed = st->create("", "doomed", true, std::nullopt);
    ASSERT_TRUE(doomed.has_value());
    ASSERT_TRUE(st->create(doomed->id, "a.txt", false, staged("a")).has_value());
    std::string a0 = st->anchor();
    ASSERT_TRUE(st->remove(doomed->id, doomed->version).has_value());
    EXPECT_FALSE(st->item(doomed->id).has_value());
    EXPECT_EQ(fs::exists(options.directory + "/doomed"), !c.goneAtOnce);
    st.reset();
    st = open();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->list("", 0)->items.empty()) << "the deleted tree came back";
    EXPECT_TRUE(st->changes(a0)->updated.empty());
    failing = false;
    EXPECT_TRUE(orvik::testing::waitFor([&] { return st->unfinishedSteps() == 0; }));
    EXPECT_FALSE(fs::exists(options.directory + "/doomed"));
    EXPECT_EQ(st->verify(), std::vector<std::string>{});
  }
}

TEST(StoreQuota, AFullDatabaseIsInsufficientQuotaAndLeavesTheStoreWhole) {
  TempDir dir;
  StoreOptions options;
  options.directory = dir.path() + "/store";
  ASSERT_TRUE(Store::open(options).has_value());
  // The database may not grow past the size it has now.
  options.databasePageLimit = 1;
  std::optional<Error> refused;
  {
    auto st = Store::open(options);
    ASSERT_TRUE(st.has_value());
    for (int i = 0; i < 5000 && !refused; ++i) {
      auto made = (*st)->create("", std::string(200, 'a') + std::to_string(i), true, std::nullopt);
      if (!made) refused = made.error();
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(hostErrorName(*refused), "insufficientQuota") << hostErrorMessage(*refused);
    EXPECT_EQ((*st)->verify(), std::vector<std::string>{});
  }
  options.databasePageLimit = 0;
  auto st = Store::open(options);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE((*st)->create("", "room again", true, std::nullopt).has_value());
  EXPECT_EQ((*st)->verify(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvik::host
