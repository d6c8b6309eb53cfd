/*
 * Runs FusePresenter on real mounts in temporary folders, with MemoryExtension objects as the
 * hosts, and checks replica names without a mount. The mounting tests present a domain, skip
 * themselves if it could not be mounted, then change the host and watch the folder. Changes arrive
 * from the engine's background thread, so the tests poll for up to ten seconds, and the collected
 * log lines have a mutex of their own.
 */
#include "fpd/fuse/fuse_presenter.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "fpd/replica/testing/memory_extension.h"
#include "tests/support/scripted_host.h"

namespace orvik::fuse {
namespace {

using replica::testing::MemoryExtension;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  // A marker rather than an empty list, so that a folder that cannot be opened does not pass for
  // an empty one.
  if (dir == nullptr) return {"<unreadable>"};
  while (dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(dir);
  // readdir() promises no order; sorting lets the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FusePresenterTest, ReplicaNamesKeepDomainsApartAndInsideTheirFolder) {
  // Covers the edge cases: a separator, a leading dot (only the first dot of ".." is escaped), the
  // empty identifier, and a two-byte UTF-8 character escaped byte by byte.
  const struct {
    const char* domain;
    const char* name;
  } cases[] = {
      {"library", "library"}, {"a/b", "a%2Fb"}, {"..", "%2E."}, {".hidden", "%2Ehidden"},
      {"", "%"},              {"x y", "x%20y"}, {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FusePresenter::replicaName(c.domain), c.name) << c.domain;
}

TEST(FusePresenterTest, ShowsADomainFollowsItsSignalsAndWithdrawsIt) {
  orvik::testing::TempDir scratch;
  orvik::testing::TempDir work;
  auto host = std::make_shared<MemoryExtension>(scratch.path());
  host->addFile(kRoot, "first", "1");
  std::string folder = work.path() + "/Orvik";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Written while nothing was mounted: taken in, never hidden.
  std::ofstream(folder + "/underneath") << "written while unmounted";

  // Declared before the presenter and so destroyed after it: the callback may still write here
  // while the presenter's destructor takes mounts down.
  std::vector<std::string> log;
  std::mutex logMutex;
  FusePresenter presenter(work.path() + "/replicas", {std::chrono::seconds(60), std::chrono::seconds(60)},
                          [&](const std::string& line) {
                            std::lock_guard lock(logMutex);
                            log.push_back(line);
                          });
  presenter.present(FileProviderDomain{"library", "Orvik", true}, folder, host);
  // present() returns nothing, so the last log line serves as the reason for skipping, for
  // instance on a machine without FUSE.
  if (!presenter.shown("library")) {
    std::lock_guard lock(logMutex);
    GTEST_SKIP() << (log.empty() ? "not mounted" : log.back());
  }
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"first", "underneath"}));
  EXPECT_EQ(orvik::testing::readFile(folder + "/underneath"), "written while unmounted");
  // Only the display name differs. Folder and extension are the same, so present() returns early
  // and keeps the mount.
  presenter.present(FileProviderDomain{"library", "Orvik (renamed)", true}, folder, host);
  EXPECT_TRUE(presenter.shown("library"));

  host->addFile(kRoot, "second", "2");
  presenter.workingSetChanged("library");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends on success or at the deadline alike; the expectation after the loop decides.
  while (std::chrono::steady_clock::now() < deadline && entries(folder).size() != 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"first", "second", "underneath"}));
  // Being visible in the folder does not mean the file was sent, so its arrival at the host is
  // waited for separately.
  EXPECT_TRUE(orvik::testing::waitFor([&] { return host->at("underneath").has_value(); }, 10));
  EXPECT_EQ(host->at("underneath")->contents, "written while unmounted");

  presenter.withdraw("library");
  EXPECT_FALSE(presenter.shown("library"));
  // "underneath" was taken into the replica, so the bare folder no longer holds it once the mount
  // is gone.
  EXPECT_TRUE(entries(folder).empty());
  struct stat under {};
  ASSERT_EQ(::stat(folder.c_str(), &under), 0);
  // 0500 lets the owner list and enter the folder but not create files in it.
  EXPECT_EQ(under.st_mode & 0777, 0500u) << "not writable while nothing is mounted there";
  struct stat st {};
  // Withdrawing must leave the replica's database on disk.
  EXPECT_EQ(::stat((work.path() + "/replicas/library/replica.db").c_str(), &st), 0);
}

TEST(FusePresenterTest, ARestartedExtensionIsSwappedInWithoutRemounting) {
  orvik::testing::TempDir scratch;
  orvik::testing::TempDir work;
  // The same store seen through the old and the new extension process.
  auto before = std::make_shared<MemoryExtension>(scratch.path() + "/before");
  auto after = std::make_shared<MemoryExtension>(scratch.path() + "/after");
  ASSERT_EQ(::mkdir((scratch.path() + "/before").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((scratch.path() + "/after").c_str(), 0700), 0);
  before->addFile(kRoot, "first", "1");
  after->addFile(kRoot, "first", "1");
  std::string folder = work.path() + "/Orvik";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  std::vector<std::string> log;
  std::mutex logMutex;
  // Locks on each call because the engine's thread may be adding lines during the search.
  auto logged = [&](const std::string& part) {
    std::lock_guard lock(logMutex);
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  FusePresenter presenter(work.path() + "/replicas", {std::chrono::seconds(60), std::chrono::seconds(60)},
                          [&](const std::string& line) {
                            std::lock_guard lock(logMutex);
                            log.push_back(line);
                          });
  FileProviderDomain domain{"library", "Orvik", true};
  presenter.present(domain, folder, before);
  if (!presenter.shown("library")) {
    std::lock_guard lock(logMutex);
    GTEST_SKIP() << (log.empty() ? "not mounted" : log.back());
  }
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"first"}));
  // Held open across the swap: a remount would break this descriptor, so the read at the end shows
  // that the mount survived.
  int fd = ::open((folder + "/first").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  presenter.present(domain, folder, after);
  EXPECT_TRUE(presenter.shown("library"));
  EXPECT_TRUE(logged("library goes on with a new extension process"));
  EXPECT_FALSE(logged("unmounted"));
  // Added to `after` only, so its appearance proves which extension the engine now asks. 1 << 20
  // is the 1048576 bytes named in the expected log lines.
  auto second = after->addFile(kRoot, "second", std::string(std::size_t{1} << 20, '2'));
  presenter.workingSetChanged("library");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for both the name and the finished download. The test only lists the folder and does not
  // open "second", so the engine fetches it unasked.
  while (std::chrono::steady_clock::now() < deadline &&
         (entries(folder).size() != 2 || !logged("library: download of \"/second\" done: 1048576 bytes")))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"first", "second"})) << "the changes came from the new one";
  EXPECT_EQ(after->count("fetch " + second), 1u);
  EXPECT_TRUE(logged("library: download of \"/second\" started: 1048576 bytes"));
  char buffer[4] = {};
  // Four bytes are asked for but the file holds one, so a full read returns 1.
  EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 1) << "a file open across the swap still reads";
  EXPECT_EQ(buffer[0], '1');
  ::close(fd);
  auto refused = presenter.refusedChanges("library");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->empty());
  // A domain that is not shown gives an error, not an empty list.
  EXPECT_FALSE(presenter.refusedChanges("elsewhere"));
  presenter.withdraw("library");
}

}  // namespace
}  // namespace orvik::fuse
