#include "linux/fuse/fuse_presenter.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "linux/replica/testing/memory_extension.h"
#include "tests/support/scripted_host.h"

namespace orvik::fuse {
namespace {

using replica::testing::MemoryExtension;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {"<unreadable>"};
  while (dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FusePresenterTest, ReplicaNamesKeepDomainsApartAndInsideTheirFolder) {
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
  std::ofstream(folder + "/underneath") << "hidden by the mount";

  std::vector<std::string> log;
  std::mutex logMutex;
  FusePresenter presenter(work.path() + "/replicas", {std::chrono::seconds(60), std::chrono::seconds(60)},
                          [&](const std::string& line) {
                            std::lock_guard lock(logMutex);
                            log.push_back(line);
                          });
  presenter.present(FileProviderDomain{"library", "Orvik", true}, folder, host);
  if (!presenter.shown("library")) {
    std::lock_guard lock(logMutex);
    GTEST_SKIP() << (log.empty() ? "not mounted" : log.back());
  }
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"first"}));
  presenter.present(FileProviderDomain{"library", "Orvik (renamed)", true}, folder, host);
  EXPECT_TRUE(presenter.shown("library"));

  host->addFile(kRoot, "second", "2");
  presenter.workingSetChanged("library");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && entries(folder).size() != 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"first", "second"}));

  presenter.withdraw("library");
  EXPECT_FALSE(presenter.shown("library"));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"underneath"}));
  struct stat st {};
  EXPECT_EQ(::stat((work.path() + "/replicas/library/replica.db").c_str(), &st), 0);
}

}  // namespace
}  // namespace orvik::fuse
