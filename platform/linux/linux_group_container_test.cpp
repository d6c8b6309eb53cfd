#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/linux/linux_group_container.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

TEST(LinuxGroupContainersTest, ContainerIsMadeOwnerOnlyUnderTheDataDirectory) {
  testing::TempDir tree;
  testing::ScopedEnv data("XDG_DATA_HOME", tree.path() + "/data");
  LinuxGroupContainers containers;
  auto path = containers.containerPath("TEAM.com.zolvane.orvik");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, tree.path() + "/data/group-containers/TEAM.com.zolvane.orvik");
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(containers.containerPath("TEAM.com.zolvane.orvik"), path);  // found again
}

TEST(LinuxGroupContainersTest, FallsBackToHomeAndIgnoresRelativeDataDirectories) {
  testing::TempDir tree;
  testing::ScopedEnv data("XDG_DATA_HOME", std::string("relative/dir"));
  testing::ScopedEnv home("HOME", tree.path());
  LinuxGroupContainers containers;
  EXPECT_EQ(containers.containerPath("g"), tree.path() + "/.local/share/group-containers/g");
}

TEST(LinuxGroupContainersTest, AbsentWhenItCannotBeMadeOrTheGroupIsNoName) {
  testing::TempDir tree;
  std::ofstream(tree.path() + "/file") << "in the way";
  testing::ScopedEnv data("XDG_DATA_HOME", tree.path() + "/file");
  LinuxGroupContainers containers;
  EXPECT_EQ(containers.containerPath("g"), std::nullopt);
  LinuxGroupContainers rooted(tree.path());
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(rooted.containerPath(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(rooted.containerPath("ok"), tree.path() + "/ok");
}

}  // namespace
}  // namespace orvik
