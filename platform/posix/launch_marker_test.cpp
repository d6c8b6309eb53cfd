#include "platform/posix/launch_marker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/posix/descriptor_io.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::TempDir;

using Clock = std::chrono::system_clock;

std::string readAll(const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  EXPECT_EQ(readToEnd(file.get(), text, 1 << 20), 0) << path;
  return text;
}

// Everything in the directory, so that a test sees what a call left behind.
std::vector<std::string> entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The marker's time as the host reads it: its file's last write, whole
// seconds.
Clock::time_point writtenAt(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return Clock::from_time_t(info.st_mtime);
}

class LaunchMarkerTest : public ::testing::Test {
 public:
  std::string marker() const { return dir.path() + "/" + std::string(kLaunchMarkerName); }

  TempDir dir;
  PosixLaunchMarkers markers;
};

TEST_F(LaunchMarkerTest, ALeftMarkerIsAnOwnerOnlyFileThatTheHostTakesAsFresh) {
  const mode_t old = ::umask(0);
  auto left = markers.leave(dir.path());
  ::umask(old);
  ASSERT_TRUE(left.has_value()) << left.error().localizedDescription();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::string(kLaunchMarkerName)});
  struct stat info {};
  ASSERT_EQ(::lstat(marker().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(readAll(marker()), kLaunchMarkerText);

  EXPECT_EQ(takeLaunchMarker(dir.path(), Clock::now()), LaunchMarkerState::kFresh);
  EXPECT_TRUE(entries(dir.path()).empty()) << "taken away, and nothing left beside it";
  EXPECT_EQ(takeLaunchMarker(dir.path(), Clock::now()), LaunchMarkerState::kNone);
}

TEST_F(LaunchMarkerTest, LeavingReplacesALinkAtTheNameWithoutWritingWhereItPoints) {
  TempDir elsewhere;
  const std::string target = elsewhere.path() + "/precious";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, marker());
  ASSERT_TRUE(markers.leave(dir.path()).has_value());
  EXPECT_FALSE(fs::is_symlink(marker()));
  EXPECT_EQ(readAll(marker()), kLaunchMarkerText);
  EXPECT_EQ(readAll(target), "keep me");
}

TEST_F(LaunchMarkerTest, LeavingInAMissingDirectoryFailsWithTheSystemsError) {
  auto left = markers.leave(dir.path() + "/gone");
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().code, ENOENT);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(LaunchMarkerTest, LaunchesAtOnceLeaveOneMarkerAndNothingElse) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) EXPECT_TRUE(markers.leave(dir.path()).has_value());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::string(kLaunchMarkerName)});
  EXPECT_EQ(readAll(marker()), kLaunchMarkerText);
}

// What the host makes of what it finds at the marker's name, and whether the
// name is free afterwards.
TEST_F(LaunchMarkerTest, TheHostTakesOnlyAFreshMarkerOfItsOwnAndClearsTheName) {
  struct Case {
    const char* what;
    std::function<Clock::time_point(LaunchMarkerTest&)> prepare;  // gives "now" for the host
    LaunchMarkerState expected;
    bool nameKept;
  };
  auto left = [](LaunchMarkerTest& t) {
    EXPECT_TRUE(t.markers.leave(t.dir.path()).has_value());
    return writtenAt(t.marker());
  };
  auto file = [](const std::string& text) {
    return [text](LaunchMarkerTest& t) {
      std::ofstream(t.marker(), std::ios::binary) << text;
      return writtenAt(t.marker());
    };
  };
  const Case cases[] = {
      {"nothing there", [](LaunchMarkerTest&) { return Clock::now(); }, LaunchMarkerState::kNone, false},
      {"left just now", left, LaunchMarkerState::kFresh, false},
      {"left 60 s ago", [&](LaunchMarkerTest& t) { return left(t) + seconds(60); }, LaunchMarkerState::kFresh, false},
      {"left 61 s ago", [&](LaunchMarkerTest& t) { return left(t) + seconds(61); }, LaunchMarkerState::kStale, false},
      {"written a second ahead of the host's clock", [&](LaunchMarkerTest& t) { return left(t) - seconds(1); },
       LaunchMarkerState::kFresh, false},
      {"written ten seconds in the future", [&](LaunchMarkerTest& t) { return left(t) - seconds(10); },
       LaunchMarkerState::kStale, false},
      {"other contents", file("--shown\n"), LaunchMarkerState::kRefused, false},
      {"the text without its line feed", file("--hidden"), LaunchMarkerState::kRefused, false},
      {"empty", file(""), LaunchMarkerState::kRefused, false},
      {"too large", file(std::string(4096, 'x')), LaunchMarkerState::kRefused, false},
      {"a link to a fresh marker elsewhere",
       [](LaunchMarkerTest& t) {
         static TempDir elsewhere;
         PosixLaunchMarkers other;
         EXPECT_TRUE(other.leave(elsewhere.path()).has_value());
         fs::create_symlink(elsewhere.path() + "/" + std::string(kLaunchMarkerName), t.marker());
         return Clock::now();
       },
       LaunchMarkerState::kRefused, false},
      {"a named pipe",
       [](LaunchMarkerTest& t) {
         EXPECT_EQ(::mkfifo(t.marker().c_str(), 0600), 0);
         return Clock::now();
       },
       LaunchMarkerState::kRefused, false},
      {"a directory",
       [](LaunchMarkerTest& t) {
         fs::create_directory(t.marker());
         return Clock::now();
       },
       LaunchMarkerState::kRefused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(marker());
    const Clock::time_point now = c.prepare(*this);
    EXPECT_EQ(takeLaunchMarker(dir.path(), now), c.expected);
    EXPECT_EQ(fs::exists(fs::symlink_status(marker())), c.nameKept);
    EXPECT_EQ(entries(dir.path()).size(), c.nameKept ? 1u : 0u) << "nothing is left beside the name";
  }
}

TEST_F(LaunchMarkerTest, AnotherUsersMarkerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user here";
  ASSERT_TRUE(markers.leave(dir.path()).has_value());
  ASSERT_EQ(::chown(marker().c_str(), 65534, 65534), 0);
  EXPECT_EQ(takeLaunchMarker(dir.path(), Clock::now()), LaunchMarkerState::kRefused);
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace orvik
