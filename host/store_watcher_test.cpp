// The watch of the store's tree: how events are gathered, what the store
// takes in from them (through a scripted watch), what inotify reports for
// what programs do, and how the platform is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "host/faulty_disk.h"
#include "host/inotify_tree_watch.h"
#include "host/request.h"
#include "host/store.h"
#include "host/store_watcher.h"
#include "host/tree_changes.h"
#include "host/working_set_signal.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik::host {
namespace {

namespace fs = std::filesystem;
using orvik::testing::readFile;
using orvik::testing::TempDir;
using orvik::testing::waitFor;
using Kind = TreeEvent::Kind;
using std::chrono::milliseconds;

void writeFile(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TreeEvent changed(std::string path) { return {Kind::kChanged, std::move(path), {}}; }
TreeEvent writing(std::string path) { return {Kind::kWriting, std::move(path), {}}; }
TreeEvent written(std::string path) { return {Kind::kWritten, std::move(path), {}}; }
TreeEvent tree(std::string path) { return {Kind::kTree, std::move(path), {}}; }
TreeEvent moved(std::string from, std::string to) { return {Kind::kMoved, std::move(to), std::move(from)}; }
TreeEvent lost() { return {Kind::kLost, {}, {}}; }

// ---- Gathering events into batches ---------------------------------------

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

// ---- What the store takes in, through a scripted watch ---------------------

// A watch whose events the test hands in.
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

// ---- What inotify reports ----------------------------------------------------

// Waits for events until `until` holds for what came (at most ten seconds).
std::vector<TreeEvent> collect(TreeWatch& watch, const std::function<bool(const std::vector<TreeEvent>&)>& until) {
  std::vector<TreeEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!until(events) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(watch.wait(events, milliseconds(100)));
  }
  return events;
}

bool has(const std::vector<TreeEvent>& events, const TreeEvent& wanted) {
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

// Whether `wanted` appear among `events` in this order.
bool inOrder(const std::vector<TreeEvent>& events, const std::vector<TreeEvent>& wanted) {
  auto it = events.begin();
  for (const auto& event : wanted) {
    it = std::find(it, events.end(), event);
    if (it == events.end()) return false;
    ++it;
  }
  return true;
}

std::string describe(const std::vector<TreeEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    text += std::to_string(static_cast<int>(e.kind)) + ":" + (e.from.empty() ? "" : e.from + "->") + e.path + " ";
  }
  return text;
}

class Inotify : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/.orvik");
    fs::create_directories(outside);
  }
  std::unique_ptr<InotifyTreeWatch> open() {
    auto opened = InotifyTreeWatch::open(root);
    EXPECT_TRUE(opened.has_value()) << opened.error().localizedDescription();
    return opened ? std::move(*opened) : nullptr;
  }

  TempDir dir;
  std::string root = dir.path() + "/store";
  std::string outside = dir.path() + "/outside";
};

TEST_F(Inotify, TellsWhatProgramsDoInTheTree) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root, const std::string& outside)> before, action;
    std::vector<TreeEvent> expected;
  };
  const auto nothing = [](const std::string&, const std::string&) {};
  const Case cases[] = {
      {"a file written", nothing, [](auto& r, auto&) { writeFile(r + "/a.txt", "a"); },
       {writing("a.txt"), written("a.txt")}},
      {"a rename in a folder", [](auto& r, auto&) { writeFile(r + "/a.txt", "a"); },
       [](auto& r, auto&) { fs::rename(r + "/a.txt", r + "/b.txt"); }, {moved("a.txt", "b.txt")}},
      {"a move across folders", [](auto& r, auto&) { fs::create_directories(r + "/d/e"); writeFile(r + "/a", "a"); },
       [](auto& r, auto&) { fs::rename(r + "/a", r + "/d/e/a"); }, {moved("a", "d/e/a")}},
      {"a folder made", nothing, [](auto& r, auto&) { fs::create_directory(r + "/d"); }, {tree("d")}},
      {"a deletion", [](auto& r, auto&) { writeFile(r + "/a", "a"); }, [](auto& r, auto&) { fs::remove(r + "/a"); },
       {changed("a")}},
      {"metadata", [](auto& r, auto&) { writeFile(r + "/a", "a"); },
       [](auto& r, auto&) { ::chmod((r + "/a").c_str(), 0600); }, {changed("a")}},
      {"a file moved out", [](auto& r, auto&) { writeFile(r + "/a", "a"); },
       [](auto& r, auto& o) { fs::rename(r + "/a", o + "/a"); }, {changed("a")}},
      {"a file moved in", [](auto&, auto& o) { writeFile(o + "/a", "a"); },
       [](auto& r, auto& o) { fs::rename(o + "/a", r + "/a"); }, {changed("a")}},
      {"a tree moved in", [](auto&, auto& o) { fs::create_directories(o + "/t/u"); },
       [](auto& r, auto& o) { fs::rename(o + "/t", r + "/t"); }, {tree("t")}},
      {"the store's own folder", nothing,
       [](auto& r, auto&) {
         writeFile(r + "/.orvik/x", "x");
         fs::create_directory(r + "/.orvik/y");
         fs::rename(r + "/.orvik/x", r + "/.orvik/y/x");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root + "/.orvik");
    fs::create_directories(outside);
    c.before(root, outside);
    auto watch = open();
    ASSERT_TRUE(watch);
    c.action(root, outside);
    // A last file, so that everything before it has been told.
    writeFile(root + "/sentinel", "s");
    auto events = collect(*watch, [](auto& got) { return has(got, written("sentinel")); });
    auto expected = c.expected;
    expected.push_back(written("sentinel"));
    EXPECT_TRUE(inOrder(events, expected)) << describe(events);
    for (const auto& event : events) {
      EXPECT_FALSE(event.path.starts_with(".orvik") || event.from.starts_with(".orvik")) << describe(events);
    }
  }
}

TEST_F(Inotify, FoldersThatComeInAreWatchedWithEverythingBelowThemAndFollowTheirRenames) {
  auto watch = open();
  ASSERT_TRUE(watch);
  // Made in one go and filled at once: the folders below are watched too.
  fs::create_directories(root + "/a/b/c");
  writeFile(root + "/a/b/c/first", "1");
  auto events = collect(*watch, [](auto& got) { return has(got, tree("a")); });
  writeFile(root + "/a/b/c/second", "2");
  events = collect(*watch, [](auto& got) { return has(got, written("a/b/c/second")); });
  EXPECT_TRUE(has(events, written("a/b/c/second"))) << describe(events);

  // A tree moved in.
  fs::create_directories(outside + "/x/y/z");
  fs::rename(outside + "/x", root + "/m");
  events = collect(*watch, [](auto& got) { return has(got, tree("m")); });
  ASSERT_TRUE(has(events, tree("m"))) << describe(events);
  writeFile(root + "/m/y/z/h", "h");
  events = collect(*watch, [](auto& got) { return has(got, written("m/y/z/h")); });
  EXPECT_TRUE(has(events, written("m/y/z/h"))) << describe(events);

  // Renamed: its watches follow it under the new name.
  fs::rename(root + "/m", root + "/a/n");
  events = collect(*watch, [](auto& got) { return has(got, moved("m", "a/n")); });
  ASSERT_TRUE(has(events, moved("m", "a/n"))) << describe(events);
  writeFile(root + "/a/n/y/z/i", "i");
  events = collect(*watch, [](auto& got) { return has(got, written("a/n/y/z/i")); });
  EXPECT_TRUE(has(events, written("a/n/y/z/i"))) << describe(events);

  // Moved out: gone, and what happens to it there is none of the store's.
  const std::size_t before = watch->watched();
  fs::rename(root + "/a/n", outside + "/n");
  writeFile(outside + "/n/y/z/j", "j");
  writeFile(root + "/sentinel", "s");
  events = collect(*watch, [](auto& got) { return has(got, written("sentinel")); });
  EXPECT_TRUE(has(events, changed("a/n"))) << describe(events);
  for (const auto& event : events) EXPECT_EQ(event.path.find("/j"), std::string::npos) << describe(events);
  EXPECT_EQ(watch->watched(), before - 3) << "the watches of n, y and z are dropped";
}

TEST_F(Inotify, AnOverflowIsLostEventsAndWhatCameMeanwhileIsWatched) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long queued = 0;
  limit >> queued;
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "the kernel queues " << queued << " events";
  auto watch = open();
  ASSERT_TRUE(watch);
  // Nobody reads while more events come than the kernel queues: a made
  // file is two (made, closed).
  for (long i = 0; i < queued / 2 + 100; ++i) {
    int fd = ::open((root + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(root + "/later/deeper");
  auto events = collect(*watch, [](auto& got) { return has(got, lost()); });
  ASSERT_TRUE(has(events, lost()));
  writeFile(root + "/later/deeper/after", "a");
  events = collect(*watch, [](auto& got) { return has(got, written("later/deeper/after")); });
  EXPECT_TRUE(has(events, written("later/deeper/after"))) << "the folder made while events were lost is watched";
}

// ---- Telling the platform --------------------------------------------------

TEST(WorkingSetSignal, RequestsCloseTogetherGiveOneSignalAndThoseDuringASendOneMore) {
  std::mutex mutex;
  std::condition_variable cv;
  int sends = 0;
  bool release = false;
  WorkingSetSignal signal(
      [&](int) -> Status {
        std::unique_lock lock(mutex);
        ++sends;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return {};
      },
      {}, milliseconds(20));
  for (int i = 0; i < 5; ++i) signal.request();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return sends == 1; }));
  }
  for (int i = 0; i < 10; ++i) signal.request();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitFor([&] { return !signal.busy(); }, 10));
  std::lock_guard lock(mutex);
  EXPECT_EQ(sends, 2);
}

TEST(WorkingSetSignal, AFailureIsToldOnceUntilASignalGoesThrough) {
  std::atomic<bool> failing{true};
  std::mutex mutex;
  std::vector<std::string> problems;
  WorkingSetSignal signal(
      [&](int) -> Status {
        if (failing) return std::unexpected(hostError("cannotSynchronize", "no tool"));
        return {};
      },
      [&](const std::string& problem) {
        std::lock_guard lock(mutex);
        problems.push_back(problem);
      },
      milliseconds(1));
  auto once = [&] {
    signal.request();
    ASSERT_TRUE(waitFor([&] { return !signal.busy(); }, 10));
  };
  once();
  once();
  failing = false;
  once();
  failing = true;
  once();
  std::lock_guard lock(mutex);
  EXPECT_EQ(problems, (std::vector<std::string>{"no tool", "no tool"}));
}

TEST(WorkingSetSignal, TheToolIsRunWithABoundAndAStoppingHostDoesNotWaitForIt) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = dir.path() + "/" + name;
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string log = dir.path() + "/log";
  const std::string marker = dir.path() + "/started";
  const struct {
    const char* what;
    std::string tool;
    bool ok;
    const char* says;
  } cases[] = {
      {"says ok", script("ok", "echo \"$@\" >> '" + log + "'; echo '{\"ok\":true}'"), true, ""},
      {"says no", script("no", "echo '{\"error\":\"no domain\"}'; exit 1"), false, "it said: no domain"},
      {"hangs", script("hangs", "exec sleep 60"), false, "did not finish in time"},
      {"missing", dir.path() + "/missing", false, "could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status sent = signalByTool(c.tool, milliseconds(500))(-1);
    EXPECT_EQ(sent.has_value(), c.ok);
    if (!sent) {
      EXPECT_NE(hostErrorMessage(sent.error()).find(c.says), std::string::npos) << hostErrorMessage(sent.error());
    }
  }
  EXPECT_EQ(readFile(log), "signal\n");

  // The host stops while the tool hangs: the tool is killed, not waited for.
  auto stopped = std::async(std::launch::async, [&] {
    WorkingSetSignal signal(signalByTool(script("slow", "touch '" + marker + "'; exec sleep 60"), std::chrono::minutes(5)),
                            {}, milliseconds(1));
    signal.request();
    EXPECT_TRUE(waitFor([&] { return fs::exists(marker); }, 10));
  });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace orvik::host
