// orvik-codesign as the build and an administrator run it: keys, signing,
// checking, and installing team keys into a trust store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/linux/linux_code_signature.h"
#include "signing/bundle_signer.h"
#include "tests/support/child_run.h"
#include "tests/support/scripted_host.h"

namespace orvik::signing {
namespace {

namespace fs = std::filesystem;
using testing::ChildRun;

ChildRun codesign(const std::vector<std::string>& words) { return testing::runProgram(ORVIK_CODESIGN_PATH, words); }

std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

mode_t modeOf(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class CodesignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = dir.path() + "/keys/team.key";
    fs::create_directories(dir.path() + "/keys");
    bundle = dir.path() + "/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex";
    fs::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/MacOS/OrvikFileProvider", std::ios::binary) << "program bytes";
    store = dir.path() + "/etc/orvik/trusted-teams";
  }

  void declare(std::string_view identifier) {
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key><string>" << identifier << "</string></dict></plist>";
  }

  testing::TempDir dir;
  std::string key;
  std::string bundle;
  std::string store;
};

TEST_F(CodesignTest, KeygenMakesAPrivateKeyAndNeverReplacesOne) {
  ChildRun run = codesign({"keygen", key});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(modeOf(key), 0600u);
  const std::string first = contents(key);
  ASSERT_TRUE(readSigningKey(key).has_value());

  EXPECT_EQ(codesign({"keygen", key}).status, 1);
  EXPECT_EQ(codesign({"keygen", "--if-missing", key}).status, 0);
  EXPECT_EQ(contents(key), first);

  // A key others can read is refused, for signing as for keeping.
  ::chmod(key.c_str(), 0644);
  EXPECT_FALSE(readSigningKey(key).has_value());
  EXPECT_EQ(codesign({"keygen", "--if-missing", key}).status, 1);
  EXPECT_EQ(contents(key), first);
  run = codesign({"sign", "--key", key, "--team", "ABCDE12345", "--identifier", "com.a", bundle});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("readable by its owner only"), std::string::npos) << run.err;
}

TEST_F(CodesignTest, SignThenVerifyAgainstTheExportedStore) {
  ASSERT_EQ(codesign({"keygen", key}).status, 0);
  declare("com.zolvane.orvik.fileprovider");
  ChildRun run = codesign({"sign", "--key", key, "--team", "ABCDE12345", bundle});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string signatureFile = bundle + "/" + std::string(kSignatureFile);
  EXPECT_EQ(modeOf(signatureFile), 0644u);

  ASSERT_EQ(codesign({"export", "--key", key, "--team", "ABCDE12345", dir.path() + "/exported"}).status, 0);
  run = codesign({"verify", "--trust-store", dir.path() + "/exported", bundle});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "com.zolvane.orvik.fileprovider ABCDE12345\n");
  EXPECT_EQ(codesign({"verify", "--trust-store", dir.path() + "/exported", "--identifier",
                      "com.zolvane.orvik.fileprovider", "--team", "ABCDE12345", bundle})
                .status,
            0);
  EXPECT_EQ(codesign({"verify", "--trust-store", dir.path() + "/exported", "--identifier", "com.zolvane.orvik", bundle})
                .status,
            1);
  EXPECT_EQ(codesign({"verify", "--trust-store", dir.path() + "/exported", "--team", "OTHERTEAM1", bundle}).status, 1);

  // Signing the same bytes again leaves the file as it was.
  struct stat before{};
  ASSERT_EQ(::stat(signatureFile.c_str(), &before), 0);
  ASSERT_EQ(codesign({"sign", "--key", key, "--team", "ABCDE12345", bundle + "/"}).status, 0);
  struct stat after{};
  ASSERT_EQ(::stat(signatureFile.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A rebuilt executable is signed anew; until then it fails.
  std::ofstream(bundle + "/Contents/MacOS/OrvikFileProvider", std::ios::binary | std::ios::app) << "more";
  EXPECT_EQ(codesign({"verify", "--trust-store", dir.path() + "/exported", bundle}).status, 1);
  ASSERT_EQ(codesign({"sign", "--key", key, "--team", "ABCDE12345", bundle}).status, 0);
  EXPECT_EQ(codesign({"verify", "--trust-store", dir.path() + "/exported", bundle}).status, 0);
}

TEST_F(CodesignTest, TheIdentifierComesFromInfoPlistOrMustAgreeWithIt) {
  ASSERT_EQ(codesign({"keygen", key}).status, 0);
  auto signingKey = readSigningKey(key);
  ASSERT_TRUE(signingKey.has_value());
  // Without Info.plist the identifier must be given.
  EXPECT_FALSE(signBundle(bundle, *signingKey, "ABCDE12345", std::nullopt).has_value());
  EXPECT_EQ(signBundle(bundle, *signingKey, "ABCDE12345", "com.given")->identifier, "com.given");
  declare("com.declared");
  EXPECT_EQ(signBundle(bundle, *signingKey, "ABCDE12345", std::nullopt)->identifier, "com.declared");
  EXPECT_FALSE(signBundle(bundle, *signingKey, "ABCDE12345", "com.given").has_value());
  EXPECT_FALSE(signBundle(bundle, *signingKey, "SHORT", std::nullopt).has_value());
  EXPECT_FALSE(signBundle(dir.path() + "/Orvik.app/Contents", *signingKey, "ABCDE12345", "com.a").has_value());
  EXPECT_FALSE(signBundle(dir.path() + "/Missing.app", *signingKey, "ABCDE12345", "com.a").has_value());
}

TEST_F(CodesignTest, TrustAddsKeysOnceIntoASafeStoreAndLeavesAnUnsafeOneAlone) {
  ASSERT_EQ(codesign({"keygen", key}).status, 0);
  ASSERT_EQ(codesign({"export", "--key", key, "--team", "ABCDE12345", dir.path() + "/one"}).status, 0);
  ASSERT_EQ(codesign({"keygen", key + "2"}).status, 0);
  ASSERT_EQ(codesign({"export", "--key", key + "2", "--team", "OTHERTEAM1", dir.path() + "/two"}).status, 0);

  // A permissive umask does not make the new directories writable by others.
  mode_t oldMask = ::umask(0);
  auto added = addToTrustStore(store, *parseTrustStore(contents(dir.path() + "/one")));
  ::umask(oldMask);
  ASSERT_TRUE(added.has_value()) << added.error().localizedDescription();
  EXPECT_EQ(modeOf(dir.path() + "/etc/orvik"), 0755u);
  EXPECT_EQ(modeOf(store), 0644u);

  ChildRun run = codesign({"trust", "--trust-store", store, dir.path() + "/one"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = codesign({"trust", "--trust-store", store, dir.path() + "/two"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto keys = readTrustStore(store);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].teamId, "ABCDE12345");
  EXPECT_EQ((*keys)[1].teamId, "OTHERTEAM1");

  const std::string before = contents(store);
  ::chmod(store.c_str(), 0666);
  EXPECT_EQ(codesign({"trust", "--trust-store", store, dir.path() + "/two"}).status, 1);
  EXPECT_EQ(contents(store), before);
  ::chmod(store.c_str(), 0644);
  std::ofstream(dir.path() + "/garbage") << "not a key\n";
  EXPECT_EQ(codesign({"trust", "--trust-store", store, dir.path() + "/garbage"}).status, 1);
  EXPECT_EQ(codesign({"trust", "--trust-store", "relative/store", dir.path() + "/one"}).status, 1);
  EXPECT_EQ(contents(store), before);
}

TEST(CodesignUsageTest, WrongWordsPrintTheUsage) {
  const std::vector<std::string> wordLists[] = {
      {}, {"Sign"}, {"sign", "--key"}, {"sign", "--team", "ABCDE12345", "X.app"}, {"keygen"}, {"keygen", "--force", "k"},
      {"verify"}, {"trust"}};
  for (const auto& words : wordLists) {
    ChildRun run = codesign(words);
    EXPECT_EQ(run.status, 2) << (words.empty() ? "" : words[0]);
    EXPECT_TRUE(run.err.starts_with("usage: orvik-codesign")) << run.err;
  }
}

}  // namespace
}  // namespace orvik::signing
