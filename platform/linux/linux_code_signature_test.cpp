#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/linux_code_signature.h"
#include "platform/linux/linux_code_signing.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentifier = "com.zolvane.orvik.fileprovider";
constexpr std::string_view kTeam = "ABCDE12345";

SigningKey freshKey() {
  auto key = generateSigningKey();
  EXPECT_TRUE(key.has_value());
  return key.value_or(SigningKey{});
}

Sha256 someHash() {
  Sha256 hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return hash;
}

Sha256 plistHash() {
  Sha256 hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return hash;
}

void writeFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(CodeSignatureTest, ASignatureRoundTripsAndCoversIdentifierTeamAndHashes) {
  SigningKey key = freshKey();
  auto signature = makeSignature(key, kIdentifier, kTeam, someHash(), plistHash());
  ASSERT_TRUE(signature.has_value());
  std::string text = encodeSignature(*signature);
  EXPECT_TRUE(text.starts_with(signedText(kIdentifier, kTeam, someHash(), plistHash())));
  auto parsed = parseSignature(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *signature);
  EXPECT_TRUE(signatureIsValid(*parsed, publicKeyOf(key)));

  // Each covered field, changed, breaks the signature; so does another key.
  CodeSignature changed = *parsed;
  changed.identifier = "com.zolvane.orvik";
  EXPECT_FALSE(signatureIsValid(changed, publicKeyOf(key)));
  changed = *parsed;
  changed.teamId = "ABCDE12346";
  EXPECT_FALSE(signatureIsValid(changed, publicKeyOf(key)));
  changed = *parsed;
  changed.executableHash[31] ^= 1;
  EXPECT_FALSE(signatureIsValid(changed, publicKeyOf(key)));
  changed = *parsed;
  (*changed.infoPlistHash)[0] ^= 1;
  EXPECT_FALSE(signatureIsValid(changed, publicKeyOf(key)));
  changed.infoPlistHash.reset();
  EXPECT_FALSE(signatureIsValid(changed, publicKeyOf(key)));
  EXPECT_FALSE(signatureIsValid(*parsed, publicKeyOf(freshKey())));

  // A bundle without a property list is signed as having none.
  auto bare = makeSignature(key, kIdentifier, kTeam, someHash(), std::nullopt);
  ASSERT_TRUE(bare.has_value());
  EXPECT_NE(encodeSignature(*bare).find("\ninfo-plist none\n"), std::string::npos);
  EXPECT_EQ(parseSignature(encodeSignature(*bare)), *bare);
}

TEST(CodeSignatureTest, OnlyIdentifiersAndTeamsThatCannotBreakTheFormatAreSigned) {
  SigningKey key = freshKey();
  for (std::string_view identifier : {"", "com.a b", "com.\"a", "com.a\nteam X", "com/a", "com.a\u00e9"}) {
    EXPECT_FALSE(makeSignature(key, identifier, kTeam, someHash(), plistHash()).has_value()) << identifier;
  }
  EXPECT_FALSE(makeSignature(key, std::string(256, 'a'), kTeam, someHash(), plistHash()).has_value());
  EXPECT_TRUE(makeSignature(key, std::string(255, 'a'), kTeam, someHash(), plistHash()).has_value());
  for (std::string_view team : {"", "ABCDE1234", "ABCDE123456", "ABCDE 1234", "ABCDE-1234"}) {
    EXPECT_FALSE(makeSignature(key, kIdentifier, team, someHash(), plistHash()).has_value()) << team;
  }
}

TEST(CodeSignatureTest, AnythingButTheExactSixLinesIsNoSignature) {
  auto signature = makeSignature(freshKey(), kIdentifier, kTeam, someHash(), plistHash());
  ASSERT_TRUE(signature.has_value());
  const std::string good = encodeSignature(*signature);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  std::string hashHex = hexOf(someHash());
  std::string upper = hashHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"other version", replaced("orvik-code-signature 2", "orvik-code-signature 1")},
      {"no property list line", replaced("info-plist " + hexOf(plistHash()) + "\n", "")},
      {"property list hash cut short", replaced(hexOf(plistHash()), hexOf(plistHash()).substr(1))},
      {"property list of another word", replaced(hexOf(plistHash()), "absent")},
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"a line more", good + "extra 1\n"},
      {"carriage returns", replaced("\nteam", "\r\nteam")},
      {"lines swapped", replaced("identifier " + std::string(kIdentifier) + "\nteam " + std::string(kTeam),
                                 "team " + std::string(kTeam) + "\nidentifier " + std::string(kIdentifier))},
      {"two spaces", replaced("team ", "team  ")},
      {"trailing space", replaced(std::string(kTeam) + "\n", std::string(kTeam) + " \n")},
      {"upper-case hex", replaced(hashHex, upper)},
      {"short hash", replaced(hashHex, hashHex.substr(2))},
      {"identifier with a space", replaced("orvik.fileprovider", "orvik file")},
      {"team of 9", replaced(std::string(kTeam), "ABCDE1234")},
      {"no signature line", good.substr(0, good.find("ed25519"))},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSignature(c.text), std::nullopt) << c.what;
}

TEST(CodeSignatureTest, TheKeyFileRoundTripsAndIsReadStrictly) {
  SigningKey key = freshKey();
  std::string text = encodeSigningKey(key);
  auto parsed = parseSigningKey(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->seed, key.seed);
  EXPECT_EQ(publicKeyOf(*parsed), publicKeyOf(key));
  EXPECT_NE(publicKeyOf(key), publicKeyOf(freshKey()));
  for (std::string bad : {std::string(), text.substr(0, text.size() - 1), text + "\n",
                          text.substr(0, text.size() - 3) + "g" + "\n", "orvik-signing-key 2\n" + text.substr(20)}) {
    EXPECT_EQ(parseSigningKey(bad), std::nullopt) << bad;
  }
}

TEST(TrustStoreTest, ParsesTeamsAndKeysAndRefusesADamagedStore) {
  PublicKey a = publicKeyOf(freshKey());
  PublicKey b = publicKeyOf(freshKey());
  std::string lineA = trustStoreLine({std::string(kTeam), a});
  std::string lineB = trustStoreLine({"OTHERTEAM1", b});
  auto keys = parseTrustStore("# trusted teams\n\n" + lineA + lineB + lineA.substr(0, lineA.size() - 1));
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(*keys, (std::vector<TrustedKey>{{std::string(kTeam), a}, {"OTHERTEAM1", b}, {std::string(kTeam), a}}));
  EXPECT_EQ(parseTrustStore(""), std::vector<TrustedKey>{});

  for (std::string bad : {lineA + "garbage\n", lineA + " " + lineB, std::string(kTeam) + "\n",
                          std::string(kTeam) + "  " + hexOf(a) + "\n", "ABCDE1234 " + hexOf(a) + "\n",
                          std::string(kTeam) + " " + hexOf(a) + "00\n", std::string(" # indented comment\n")}) {
    EXPECT_EQ(parseTrustStore(bad), std::nullopt) << bad;
  }
}

TEST(TrustStoreTest, OnlyAStoreNobodyElseCanChangeIsRead) {
  testing::TempDir dir;
  PublicKey key = publicKeyOf(freshKey());
  const std::string line = trustStoreLine({std::string(kTeam), key});
  const std::string store = dir.path() + "/etc/trusted-teams";
  writeFile(store, line);
  ASSERT_EQ(::chmod((dir.path() + "/etc").c_str(), 0755), 0);
  auto read = readTrustStore(store);
  ASSERT_TRUE(read.has_value()) << read.error().localizedDescription();
  EXPECT_EQ(*read, (std::vector<TrustedKey>{{std::string(kTeam), key}}));

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::string link = dir.path() + "/etc/link";
  const Case cases[] = {
      {"group-writable", [&] { ::chmod(store.c_str(), 0664); }},
      {"world-writable", [&] { ::chmod(store.c_str(), 0646); }},
      {"directory group-writable", [&] { ::chmod((dir.path() + "/etc").c_str(), 0775); }},
      {"directory world-writable", [&] { ::chmod((dir.path() + "/etc").c_str(), 0757); }},
      {"malformed", [&] { writeFile(store, line + "nonsense\n"); }},
      {"missing", [&] { fs::remove(store); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_FALSE(readTrustStore(store).has_value()) << c.what;
    writeFile(store, line);
    ::chmod((dir.path() + "/etc").c_str(), 0755);
    ASSERT_TRUE(readTrustStore(store).has_value()) << c.what;
  }
  // A sticky directory writable by all lets nobody else replace our file.
  ::chmod((dir.path() + "/etc").c_str(), 01777);
  EXPECT_TRUE(readTrustStore(store).has_value());
  ::chmod((dir.path() + "/etc").c_str(), 0755);

  fs::create_symlink(store, link);
  EXPECT_FALSE(readTrustStore(link).has_value()) << "symbolic link";
  EXPECT_FALSE(readTrustStore("etc/trusted-teams").has_value()) << "relative path";
  EXPECT_FALSE(readTrustStore(dir.path() + "/etc").has_value()) << "directory";

  if (::geteuid() == 0) {
    // Owned by another user: only root can set that up.
    ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(readTrustStore(store).has_value()) << "owned by nobody";
    ASSERT_EQ(::chown(store.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((dir.path() + "/etc").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(readTrustStore(store).has_value()) << "directory owned by nobody";
  }
}

TEST(RequirementTest, OnlyTheFormTheToolBuildsCompiles) {
  const std::string good = "anchor apple generic and identifier \"com.zolvane.orvik.fileprovider\" and certificate "
                           "leaf[subject.OU] = \"ABCDE12345\"";
  EXPECT_EQ(parseRequirement(good), (ParsedRequirement{"com.zolvane.orvik.fileprovider", "ABCDE12345"}));
  const std::string bad[] = {
      "",
      "anchor apple generic",
      "anchor apple and identifier \"com.a\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
      "anchor apple generic and identifier \"com.a\"",
      "anchor apple generic and identifier \"com.a\" or certificate leaf[subject.OU] = \"ABCDE12345\"",
      "anchor apple generic and identifier com.a and certificate leaf[subject.OU] = ABCDE12345",
      "anchor apple generic and identifier \"com.a\" and certificate leaf[subject.OU] = \"ABCDE12345\" ",
      "anchor apple generic and identifier \"com.a\" and certificate leaf[subject.OU] = \"ABCDE12345\" or true",
      " anchor apple generic and identifier \"com.a\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
      "anchor apple generic and identifier \"\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
      "anchor apple generic and identifier \"com.a\" and certificate leaf[subject.OU] = \"ABCDE1234\"",
      "anchor apple generic and identifier \"com.a\" and certificate leaf[subject.OU] = \"\"",
      "anchor apple generic and identifier \"com.\\\"a\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
      "anchor apple generic and identifier \"com.a\" and certificate leaf[subject.OU] = \"ABCDE12345\" and "
      "identifier \"com.b\" and certificate leaf[subject.OU] = \"ABCDE12345\"",
  };
  LinuxCodeSigning signing("/nonexistent");
  for (const auto& text : bad) {
    EXPECT_EQ(parseRequirement(text), std::nullopt) << text;
    EXPECT_EQ(signing.requirementWithString(text), nullptr) << text;
  }
  EXPECT_NE(signing.requirementWithString(good), nullptr);
}

// A bundle on disk with a signed executable, checked through an open
// descriptor as the peer check does.
class VerifyExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = dir.path() + "/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex";
    executable = bundle + "/Contents/MacOS/OrvikFileProvider";
    writeFile(executable, "\x7f" "ELF pretend program", 0755);
    writeFile(bundle + "/" + std::string(kInfoPlistFile), "<plist>com.zolvane.orvik.fileprovider</plist>");
    trusted = {{std::string(kTeam), publicKeyOf(key)}};
  }

  void sign(const SigningKey& with, std::string_view team = kTeam, std::string_view identifier = kIdentifier) {
    int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto hash = sha256OfDescriptor(fd);
    ::close(fd);
    ASSERT_TRUE(hash.has_value());
    auto infoPlist = infoPlistHashOf(bundle);
    ASSERT_TRUE(infoPlist.has_value());
    auto signature = makeSignature(with, identifier, team, *hash, *infoPlist);
    ASSERT_TRUE(signature.has_value());
    writeFile(bundle + "/" + std::string(kSignatureFile), encodeSignature(*signature));
  }

  Result<CodeSignature> verify(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    auto result = verifyExecutable(fd, path, trusted);
    ::close(fd);
    return result;
  }

  testing::TempDir dir;
  std::string bundle;
  std::string executable;
  SigningKey key = freshKey();
  std::vector<TrustedKey> trusted;
};

TEST_F(VerifyExecutableTest, ASignedExecutableGivesItsIdentityAndEveryOtherGivesTheReason) {
  sign(key);
  auto good = verify(executable);
  ASSERT_TRUE(good.has_value()) << good.error().localizedDescription();
  EXPECT_EQ(good->identifier, kIdentifier);
  EXPECT_EQ(good->teamId, kTeam);

  // A copy of the same bytes beside the bundle's executable is not it.
  fs::copy_file(executable, bundle + "/Contents/MacOS/Other");
  EXPECT_EQ(verify(bundle + "/Contents/MacOS/Other").error().code, errSecCSUnsigned);

  // Signed with a key the store holds for another team only.
  SigningKey other = freshKey();
  trusted.push_back({"OTHERTEAM1", publicKeyOf(other)});
  sign(other);
  EXPECT_EQ(verify(executable).error().code, errSecCSSignatureNotVerifiable);
  // By that other team under its own name: valid, the requirement decides.
  sign(other, "OTHERTEAM1");
  EXPECT_EQ(verify(executable)->teamId, "OTHERTEAM1");

  sign(key);
  {
    std::ofstream(executable, std::ios::binary | std::ios::app) << "!";
  }
  EXPECT_EQ(verify(executable).error().code, errSecCSSignatureFailed);

  // The property list is sealed too: changed, replaced by a link, or gone.
  const std::string plist = bundle + "/" + std::string(kInfoPlistFile);
  sign(key);
  ASSERT_TRUE(verify(executable).has_value());
  writeFile(plist, "<plist>com.zolvane.orvik</plist>");
  EXPECT_EQ(verify(executable).error().code, errSecCSSignatureFailed);
  fs::remove(plist);
  EXPECT_EQ(verify(executable).error().code, errSecCSSignatureFailed);
  fs::create_symlink(executable, plist);
  EXPECT_EQ(verify(executable).error().code, errSecCSSignatureFailed);
  // Signed without one, a bundle must stay without one.
  fs::remove(plist);
  sign(key);
  ASSERT_TRUE(verify(executable).has_value());
  writeFile(plist, "<plist>com.zolvane.orvik.fileprovider</plist>");
  EXPECT_EQ(verify(executable).error().code, errSecCSSignatureFailed);

  writeFile(bundle + "/" + std::string(kSignatureFile), "orvik-code-signature 2\n");
  EXPECT_EQ(verify(executable).error().code, errSecCSSignatureUnsupported);
  fs::remove(bundle + "/" + std::string(kSignatureFile));
  EXPECT_EQ(verify(executable).error().code, errSecCSUnsigned);
}

TEST(Sha256Test, HashesTheWholeFileFromTheStartWhateverTheOffset) {
  testing::TempDir dir;
  std::string path = dir.path() + "/f";
  std::string big(200000, 'x');
  writeFile(path, big);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto first = sha256OfDescriptor(fd);
  char skip[10];
  ASSERT_EQ(::read(fd, skip, sizeof skip), 10);
  auto second = sha256OfDescriptor(fd);
  ::close(fd);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
  // The SHA-256 of the empty file, a known value.
  writeFile(path, "");
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(hexOf(sha256OfDescriptor(fd).value()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ::close(fd);
}

}  // namespace
}  // namespace orvik
