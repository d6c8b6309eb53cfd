// What inotify reports for what programs do in the store's tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/watch/inotify_tree_watch.h"
#include "host/watch/testing/tree_events.h"
#include "tests/support/scripted_host.h"

namespace orvik::host {
namespace {

namespace fs = std::filesystem;
using orvik::testing::TempDir;
using orvik::testing::writeFile;
using std::chrono::milliseconds;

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

}  // namespace
}  // namespace orvik::host
