// What the store takes in from the watch of its tree, through a scripted
// watch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "host/wire/request.h"
#include "host/store/store.h"
#include "host/store/testing/faulty_disk.h"
#include "host/watch/store_watcher.h"
#include "host/watch/testing/tree_events.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik::host {
namespace {

namespace fs = std::filesystem;
using orvik::testing::readFile;
using orvik::testing::TempDir;
using orvik::testing::waitFor;
using orvik::testing::writeFile;
using std::chrono::milliseconds;

class ScriptedWatch final : public TreeWatch {
 public:
  void push(const std::vector<TreeEvent>& events) {
    {
      std::lock_guard lock(mutex_);
      queue_.insert(queue_.end(), events.begin(), events.end());
    }
    ready_.notify_all();
  }
  bool wait(std::vector<TreeEvent>& out, milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || woken_; });
    woken_ = false;
    out.insert(out.end(), queue_.begin(), queue_.end());
    queue_.clear();
    return true;
  }
  void wake() override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TreeEvent> queue_;
  bool woken_ = false;
};

class WatchedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(up);
    fs::create_directories(outside);
    options.directory = dir.path() + "/store";
    options.disk = &disk;
    auto opened = Store::open(options);
    ASSERT_TRUE(opened.has_value()) << hostErrorMessage(opened.error());
    store = std::move(*opened);
    auto scripted = std::make_unique<ScriptedWatch>();
    watch = scripted.get();
    StoreWatcher::Options watching;
    watching.timing.quiet = milliseconds(10);
    watching.timing.longest = milliseconds(100);
    watching.timing.writeQuiet = milliseconds(5000);
    watching.timing.retry = milliseconds(50);
    watching.changed = [this] { ++signals; };
    watcher = std::make_unique<StoreWatcher>(*store, std::move(scripted), std::move(watching));
  }
  void TearDown() override { watcher.reset(); }

  std::string path(const std::string& relative) const { return options.directory + "/" + relative; }
  Record file(const std::string& parent, const std::string& name, std::string_view contents) {
    std::string staged = up + "/" + std::to_string(serial++);
    writeFile(staged, contents);
    auto made = store->create(parent, name, false, staged);
    EXPECT_TRUE(made.has_value());
    return made.value_or(Record{});
  }
  Record folder(const std::string& parent, const std::string& name) {
    auto made = store->create(parent, name, true, std::nullopt);
    EXPECT_TRUE(made.has_value());
    return made.value_or(Record{});
  }
  // Hands the events to the watcher and waits until the store has taken
  // something in.
  void happen(const std::vector<TreeEvent>& events) {
    const std::string before = store->anchor();
    watch->push(events);
    ASSERT_TRUE(waitFor([&] { return store->anchor() != before; }, 10)) << "nothing was taken in";
  }
  // The item of that name anywhere in the store.
  std::optional<Record> named(const std::string& name) {
    auto page = store->list("*", 0);
    if (!page) return std::nullopt;
    for (const auto& record : page->items) {
      if (record.name == name) return record;
    }
    return std::nullopt;
  }

  TempDir dir;
  std::string up = dir.path() + "/up";
  std::string outside = dir.path() + "/outside";
  FaultyDisk disk;
  StoreOptions options;
  std::unique_ptr<Store> store;
  ScriptedWatch* watch = nullptr;
  std::unique_ptr<StoreWatcher> watcher;
  std::atomic<int> signals{0};
  int serial = 0;
};

TEST_F(WatchedStore, RenamesKeepTheirItemsAndMovesOutOrInAreDeletionsOrCreations) {
  auto docs = folder("", "Docs");
  auto sub = folder(docs.id, "Sub");
  auto f = file(docs.id, "f.txt", "f");
  auto g = file(sub.id, "g.txt", "g");
  auto x = file("", "x.txt", "x");
  const std::string a0 = store->anchor();

  // A file moved into another folder and written on the way: the same item,
  // with new contents.
  fs::rename(path("x.txt"), path("Docs/x2.txt"));
  writeFile(path("Docs/x2.txt"), "x, longer");
  happen({moved("x.txt", "Docs/x2.txt"), writing("Docs/x2.txt"), written("Docs/x2.txt")});
  auto now = store->item(x.id);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->parent, docs.id);
  EXPECT_EQ(now->name, "x2.txt");
  EXPECT_EQ(now->size, 9);
  EXPECT_NE(now->version, x.version);

  // A folder renamed with its tree: every item stays, versions too.
  fs::rename(path("Docs"), path("Papers"));
  happen({moved("Docs", "Papers")});
  EXPECT_EQ(store->item(docs.id)->name, "Papers");
  EXPECT_EQ(store->item(docs.id)->version, docs.version);
  EXPECT_EQ(store->pathOf(g.id).value_or(""), path("Papers/Sub/g.txt"));
  EXPECT_EQ(store->item(g.id)->version, g.version);

  // A file renamed over another: the one replaced is gone, the one renamed
  // keeps its id.
  fs::rename(path("Papers/x2.txt"), path("Papers/Sub/g.txt"));
  happen({moved("Papers/x2.txt", "Papers/Sub/g.txt")});
  EXPECT_FALSE(store->item(g.id).has_value());
  EXPECT_EQ(store->item(x.id)->parent, sub.id);
  EXPECT_EQ(store->item(x.id)->name, "g.txt");

  // Into a folder made in the same moment, which the store did not know yet.
  fs::create_directory(path("New"));
  fs::rename(path("Papers/f.txt"), path("New/f.txt"));
  writeFile(path("New/other.txt"), "other");
  happen({tree("New"), moved("Papers/f.txt", "New/f.txt")});
  auto made = named("New");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(store->item(f.id)->parent, made->id);
  EXPECT_TRUE(named("other.txt").has_value());

  // Out of the tree: deleted. Into it: created, with everything it holds.
  fs::rename(path("New/f.txt"), outside + "/f.txt");
  happen({changed("New/f.txt")});
  EXPECT_FALSE(store->item(f.id).has_value());
  fs::create_directories(outside + "/In/deep");
  writeFile(outside + "/In/deep/b.txt", "b");
  fs::rename(outside + "/In", path("In"));
  happen({tree("In")});
  ASSERT_TRUE(named("b.txt").has_value());
  EXPECT_EQ(named("b.txt")->parent, named("deep")->id);

  // A file written under one name and renamed to its own before the store
  // saw it (an editor's save): one creation under the final name.
  writeFile(path("done.txt.part"), "done");
  fs::rename(path("done.txt.part"), path("done.txt"));
  happen({writing("done.txt.part"), written("done.txt.part"), moved("done.txt.part", "done.txt")});
  EXPECT_TRUE(named("done.txt").has_value());
  EXPECT_FALSE(named("done.txt.part").has_value());

  EXPECT_EQ(store->verify(), std::vector<std::string>{});
  auto since = store->changes(a0);
  ASSERT_TRUE(since.has_value());
  std::set<std::string> deleted(since->deleted.begin(), since->deleted.end());
  EXPECT_EQ(deleted, (std::set<std::string>{g.id, f.id}));
  EXPECT_GE(signals.load(), 1);
}

// The store's own saves write a temporary file and rename it into place;
// the watch tells of a rename late, when the next save has made its
// temporary file again. What the tree holds stands: nothing is replaced.
TEST_F(WatchedStore, ARenameToldAfterItsSourceWasMadeAgainReplacesNothing) {
  auto saved = file("", "a", "first save");
  auto next = file("", "a.tmp", "second save");
  writeFile(path("other"), "other");
  happen({moved("a.tmp", "a"), changed("other")});
  ASSERT_TRUE(store->item(saved.id).has_value()) << "the first save was taken for replaced";
  EXPECT_EQ(store->item(saved.id)->name, "a");
  EXPECT_EQ(store->item(next.id)->name, "a.tmp");
  EXPECT_EQ(store->verify(), std::vector<std::string>{});
}

TEST_F(WatchedStore, APathWhoseOwnStepIsStillToDoIsLeftAloneUntilItIsDone) {
  std::atomic<bool> full{true};
  disk.fault = [&](std::string_view call, const std::string& name) {
    return full && call == "mkdir" && name == "Full" ? ENOSPC : 0;
  };
  // Committed, its mkdir waiting for room: the tree does not have it yet.
  auto waiting = folder("", "Full");
  ASSERT_FALSE(fs::exists(path("Full")));
  writeFile(path("one.txt"), "1");
  happen({changed("Full"), writing("one.txt"), written("one.txt")});
  EXPECT_TRUE(store->item(waiting.id).has_value()) << "a folder on its way is not a deletion";

  full = false;
  ASSERT_TRUE(waitFor([&] { return store->unfinishedSteps() == 0; }));
  const std::string a1 = store->anchor();
  // Once the step is done, the path tried again finds what the database has.
  writeFile(path("two.txt"), "2");
  happen({changed("Full"), writing("two.txt"), written("two.txt")});
  auto since = store->changes(a1);
  ASSERT_TRUE(since.has_value());
  ASSERT_EQ(since->updated.size(), 1u);
  EXPECT_EQ(since->updated[0].name, "two.txt");
  EXPECT_TRUE(since->deleted.empty());
  EXPECT_TRUE(store->item(waiting.id).has_value());
  EXPECT_EQ(store->verify(), std::vector<std::string>{});
}

TEST_F(WatchedStore, LostEventsBringAComparisonOfTheWholeTreeThatLeavesFilesBeingWrittenAlone) {
  auto a = folder("", "A");
  auto old = file(a.id, "old.txt", "old");
  auto top = file("", "top.txt", "top");
  // Changes whose events were lost.
  writeFile(path("A/new.txt"), "new");
  fs::remove(path("A/old.txt"));
  writeFile(path("top.txt"), "top, changed");
  fs::create_directories(path("B/C"));
  writeFile(path("B/C/deep.txt"), "deep");
  // And one file still being written.
  writeFile(path("growing.bin"), "half");
  happen({writing("growing.bin"), lost()});
  EXPECT_FALSE(store->item(old.id).has_value());
  EXPECT_NE(store->item(top.id)->version, top.version);
  for (const char* name : {"new.txt", "B", "C", "deep.txt"}) EXPECT_TRUE(named(name).has_value()) << name;
  EXPECT_FALSE(named("growing.bin").has_value()) << "taken in once whole";

  writeFile(path("growing.bin"), "half and the rest");
  happen({writing("growing.bin"), written("growing.bin")});
  ASSERT_TRUE(named("growing.bin").has_value());
  EXPECT_EQ(named("growing.bin")->size, 17);
  EXPECT_EQ(store->verify(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvik::host
