#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "extension/channel/channel.h"
#include "platform/content_type.h"
#include "platform/posix/posix_socket.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {
using orvik::testing::readFile;

namespace fs = std::filesystem;
using testing::FakeApplications;
using testing::FakeClock;
using testing::FakeContainers;
using testing::RecordingManagers;
using testing::TempDir;

using orvik::testing::writeFile;

class StageTest : public ::testing::Test {
 protected:
  std::string container() const { return dir.path() + "/container"; }
  std::string source(const std::string& name, std::string_view contents = "contents") {
    std::string path = dir.path() + "/" + name;
    writeFile(path, contents);
    return path;
  }

  TempDir dir;
  FakeContainers containers{dir.path() + "/container"};
  PosixUnixSockets sockets;
  FakeApplications applications;
  FakeClock clock;
  RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
};

const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST_F(StageTest, CopiesIntoUpUnderAUuidThatKeepsTheExtension) {
  struct Case {
    std::string name;
    std::string suffix;  // what follows the UUID
  };
  const Case cases[] = {
      {"report.pdf", ".pdf"}, {"archive.tar.gz", ".gz"}, {"Makefile", ""},
      {"trailing.", ""},      {".bashrc", ""},           {"Ünïcødé.Tëxt", ".Tëxt"},
      {".hidden.txt", ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = channel.stage(source(c.name, c.name));
    ASSERT_TRUE(staged.has_value()) << staged.error().localizedDescription();
    fs::path path(*staged);
    EXPECT_EQ(path.parent_path(), fs::path(container() + "/up"));
    std::string file = path.filename().string();
    ASSERT_EQ(file.size(), 36 + c.suffix.size());
    EXPECT_TRUE(std::regex_match(file.substr(0, 36), kUuid)) << file;
    EXPECT_EQ(file.substr(36), c.suffix);
    EXPECT_EQ(readFile(*staged), c.name);
    EXPECT_TRUE(fs::exists(dir.path() + "/" + c.name));  // a copy: the source stays
  }
}

TEST_F(StageTest, TwoStagingsOfOneSourceGiveTwoCopies) {
  std::string file = source("a.txt");
  auto first = channel.stage(file);
  auto second = channel.stage(file);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(readFile(*first), readFile(*second));
}

TEST_F(StageTest, ConcurrentFirstStagingsInAFreshContainerAllSucceed) {
  std::string file = source("a.txt");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (channel.stage(file)) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(std::distance(fs::directory_iterator(container() + "/up"), fs::directory_iterator()), 16);
}

TEST_F(StageTest, FilesKeepTheirModeAndDirectoriesTheirContents) {
  std::string script = source("run.sh", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0751);
  auto staged = channel.stage(script);
  ASSERT_TRUE(staged.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(staged->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);

  std::string folder = dir.path() + "/Pages.bundle";
  fs::create_directories(folder + "/nested/deeper");
  writeFile(folder + "/a", "A");
  writeFile(folder + "/nested/deeper/b", "B");
  fs::create_symlink("a", folder + "/link");
  auto copied = channel.stage(folder);
  ASSERT_TRUE(copied.has_value()) << copied.error().localizedDescription();
  EXPECT_TRUE(copied->ends_with(".bundle"));
  EXPECT_EQ(readFile(*copied + "/a"), "A");
  EXPECT_EQ(readFile(*copied + "/nested/deeper/b"), "B");
  EXPECT_TRUE(fs::is_symlink(*copied + "/link"));
  EXPECT_EQ(fs::read_symlink(*copied + "/link"), "a");
}

TEST_F(StageTest, FileSystemErrorsPassAsTheirOwn) {
  auto missing = channel.stage(dir.path() + "/gone.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().domain, NSPOSIXErrorDomain);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_NE(missing.error().localizedDescription().find("gone.txt"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(container() + "/up"));  // made before the copy failed

  // A folder holding something that cannot be copied leaves nothing behind.
  std::string folder = dir.path() + "/odd";
  fs::create_directories(folder);
  writeFile(folder + "/fine", "x");
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
  auto odd = channel.stage(folder);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().domain, NSPOSIXErrorDomain);
  EXPECT_TRUE(fs::is_empty(container() + "/up"));
}

TEST_F(StageTest, APlainFileNamedUpIsInTheWay) {
  fs::create_directories(container());
  writeFile(container() + "/up", "not a directory");
  auto staged = channel.stage(source("a.txt"));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().domain, NSPOSIXErrorDomain);
  EXPECT_EQ(readFile(container() + "/up"), "not a directory");
}

TEST_F(StageTest, NoContainerMeansNotRunning) {
  FakeContainers none{std::nullopt};
  Channel noContainer{{none, sockets, applications, clock, managers}};
  auto staged = noContainer.stage(source("a.txt"));
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error(), Channel::notRunning());
  EXPECT_TRUE(channel.reported().empty());
}

// Staging names its copies by the platform's path extension.
TEST(PathExtensionTest, TextAfterTheLastDotOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* extension;
  };
  const Case cases[] = {
      {"/a/b.txt", "txt"}, {"/a.d/b", ""},    {"/a/b.tar.gz", "gz"}, {"b.", ""},
      {"/a/dir.d/", "d"},  {"/a/.hidden", ""},       {"", ""},      {"/", ""},
      {"/a/.hidden.txt", "txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
}

}  // namespace
}  // namespace orvik
