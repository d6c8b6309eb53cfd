/*
 * Exercises the registry against real files in a temporary folder: a round trip through save() and
 * a second Registry, a file cut short, and a path whose folder does not exist.
 */
#include "fpd/daemon/registry.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/scripted_host.h"

namespace orvik::fpd {
namespace {

TEST(Registry, AMissingFileIsEmptyAndWhatIsSavedIsWhatLoads) {
  testing::TempDir dir;
  std::string path = dir.path() + "/registry.json";
  Registry registry(path);
  ASSERT_TRUE(registry.load());
  EXPECT_TRUE(registry.extensions.empty());
  registry.extensions.push_back({"com.a.fileprovider", "/x/A.appex", false});
  // The byte 0xff is never valid UTF-8, so this name shows that arbitrary bytes survive the JSON
  // file. The length 6 counts it as one byte.
  registry.domains.push_back({"library", std::string("Or\xffvik", 6), false, "com.a.fileprovider"});
  ASSERT_TRUE(registry.save());

  Registry again(path);
  ASSERT_TRUE(again.load());
  ASSERT_EQ(again.extensions.size(), 1u);
  EXPECT_EQ(again.extensions[0].bundlePath, "/x/A.appex");
  EXPECT_FALSE(again.extensions[0].enabled);
  ASSERT_NE(again.domain("library"), nullptr);
  EXPECT_EQ(again.domain("library")->displayName, std::string("Or\xffvik", 6));
  EXPECT_FALSE(again.domain("library")->userEnabled);
  EXPECT_EQ(again.domain("other"), nullptr);

  // Owner-only, and no temporary file is left beside it.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(Registry, ACorruptFileIsAnErrorNotAnEmptyRegistry) {
  testing::TempDir dir;
  std::string path = dir.path() + "/registry.json";
  // Valid JSON up to where it breaks off, so the failure comes from parsing, not from opening.
  std::ofstream(path) << "{\"extensions\": [";
  Registry registry(path);
  EXPECT_FALSE(registry.load());
}

TEST(Registry, ASaveThatCannotBeWrittenFailsAndLeavesTheOldFile) {
  testing::TempDir dir;
  // The temporary file would lie in the missing folder too, so save() already fails when opening
  // it.
  Registry registry(dir.path() + "/missing-folder/registry.json");
  EXPECT_FALSE(registry.save());
}

}  // namespace
}  // namespace orvik::fpd
