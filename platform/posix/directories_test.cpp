#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/posix/directories.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(DirectoriesTest, NewFoldersGetTheModeAsAskedAndOldOnesStayAsTheyAre) {
  testing::TempDir dir;
  const std::string kept = dir.path() + "/kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0711), 0);
  ::chmod(kept.c_str(), 0711);
  mode_t old = ::umask(027);
  auto masked = makeDirectories(kept + "/a/b", 0777);
  auto exact = makeDirectories(kept + "/c/d", 0755, FolderMode::kExact);
  ::umask(old);
  ASSERT_TRUE(masked.has_value());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(modeOf(kept), 0711u);
  EXPECT_EQ(modeOf(kept + "/a"), 0750u);
  EXPECT_EQ(modeOf(kept + "/a/b"), 0750u);
  EXPECT_EQ(modeOf(kept + "/c"), 0755u);
  EXPECT_EQ(modeOf(kept + "/c/d"), 0755u);
  EXPECT_TRUE(makeDirectories(kept + "/a/b", 0700).has_value()) << "made already";
  EXPECT_TRUE(makeDirectories(kept + "/a/b/", 0700).has_value());
}

TEST(DirectoriesTest, SomethingElseInTheWayIsNotADirectory) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/file";
  std::ofstream(file) << "x";
  for (const std::string& path : {file, file + "/below"}) {
    auto made = makeDirectories(path, 0700);
    ASSERT_FALSE(made.has_value()) << path;
    EXPECT_EQ(made.error().domain, NSPOSIXErrorDomain);
    EXPECT_EQ(made.error().code, ENOTDIR) << path;
    EXPECT_NE(made.error().localizedDescription().find(file), std::string::npos);
  }
  // A link to a folder is a folder.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_TRUE(makeDirectories(dir.path() + "/link/through", 0700).has_value());
  EXPECT_NE(modeOf(dir.path() + "/through"), 0u);
}

TEST(DirectoriesTest, ManyMakersOfTheSameTreeAllSucceed) {
  testing::TempDir dir;
  const std::string deep = dir.path() + "/x/y/z/w";
  std::vector<std::thread> makers;
  std::vector<int> ok(8, 0);
  for (std::size_t i = 0; i < ok.size(); ++i) {
    makers.emplace_back([&, i] { ok[i] = makeDirectories(deep + "/" + std::to_string(i % 2), 0700).has_value(); });
  }
  for (auto& maker : makers) maker.join();
  for (int made : ok) EXPECT_TRUE(made);
}

// Deeper than PATH_MAX: made and left one step at a time, as a shell does.
TEST(DirectoriesTest, TheWorkingDirectoryIsReadHoweverLong) {
  testing::TempDir dir;
  int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(back, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string name(200, 'd');
  std::string expected = *workingDirectory();
  const int depth = 30;  // 6,000 bytes and more
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(name.c_str()), 0);
    expected += "/" + name;
  }
  auto read = workingDirectory();
  // Out of it again, and away with it, before anything can fail.
  for (int i = 0; i < depth; ++i) {
    EXPECT_EQ(::chdir(".."), 0);
    EXPECT_EQ(::rmdir(name.c_str()), 0);
  }
  EXPECT_EQ(::fchdir(back), 0);
  ::close(back);
  ASSERT_TRUE(read.has_value()) << read.error().localizedDescription();
  EXPECT_GT(read->size(), 4096u);
  EXPECT_EQ(*read, expected);
}

}  // namespace
}  // namespace orvik
