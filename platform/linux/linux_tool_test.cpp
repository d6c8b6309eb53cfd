#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_code_signing.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

TEST(InfoPlistTest, ReadsTheBundleIdentifierOfTheOutermostDictionary) {
  struct Case {
    const char* what;
    std::string plist;
    std::optional<std::string> identifier;
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
                           "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
  const Case cases[] = {
      {"plain", head + "<dict>\n\t<key>CFBundleName</key>\n\t<string>Orvik</string>\n\t<key>CFBundleIdentifier</key>\n"
                       "\t<string>com.zolvane.orvik</string>\n</dict>\n</plist>\n",
       "com.zolvane.orvik"},
      {"comment between key and value",
       head + "<dict><key>CFBundleIdentifier</key><!-- the host --><string>com.a.b</string></dict></plist>", "com.a.b"},
      {"entities", head + "<dict><key>CFBundleIdentifier</key><string>a&amp;b&lt;</string></dict></plist>", "a&b<"},
      {"nested dictionary does not count",
       head + "<dict><key>NSExtension</key><dict><key>CFBundleIdentifier</key><string>inner</string></dict>"
              "<key>CFBundleIdentifier</key><string>outer</string></dict></plist>",
       "outer"},
      {"commented-out key",
       head + "<dict><!-- <key>CFBundleIdentifier</key><string>old</string> --></dict></plist>", std::nullopt},
      {"no identifier", head + "<dict><key>CFBundleName</key><string>Orvik</string></dict></plist>", std::nullopt},
      {"empty string", head + "<dict><key>CFBundleIdentifier</key><string></string></dict></plist>", std::nullopt},
      {"not a string", head + "<dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>",
       std::nullopt},
      {"markup inside", head + "<dict><key>CFBundleIdentifier</key><string>a<b/></string></dict></plist>",
       std::nullopt},
      {"unknown entity", head + "<dict><key>CFBundleIdentifier</key><string>a&#65;</string></dict></plist>",
       std::nullopt},
      {"cut off", head + "<dict><key>CFBundleIdentifier</key><string>com.a", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleIdentifierFromInfoPlist(c.plist), c.identifier) << c.what;
}

TEST(InfoPlistTest, TheBundleDeclaresItsIdentifierInContentsInfoPlist) {
  testing::TempDir dir;
  std::string bundle = dir.path() + "/Orvik.app";
  EXPECT_EQ(bundleIdentifierOf(bundle), std::nullopt);
  std::filesystem::create_directories(bundle + "/Contents");
  EXPECT_EQ(bundleIdentifierOf(bundle), std::nullopt);
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>com.zolvane.orvik</string></dict></plist>";
  EXPECT_EQ(bundleIdentifierOf(bundle), "com.zolvane.orvik");
  // A directory where the file should be is no declaration.
  std::string other = dir.path() + "/Other.app";
  std::filesystem::create_directories(other + "/Contents/Info.plist");
  EXPECT_EQ(bundleIdentifierOf(other), std::nullopt);
}

class LinuxCodeSigningTest : public ::testing::Test {
 protected:
  LinuxCodeSigning signing;
};

TEST_F(LinuxCodeSigningTest, TheTokenNamesThePeerProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int before = testing::openDescriptorCount();
  {
    auto token = signing.peerToken(pair[0]);
    ASSERT_NE(token, nullptr);
    const auto& peer = static_cast<const LinuxPeerToken&>(*token);
    EXPECT_EQ(peer.pid(), ::getpid());
    EXPECT_EQ(peer.uid(), ::getuid());
    EXPECT_EQ(peer.gid(), ::getgid());
    if (peer.pidfd() >= 0) {
      // The pidfd refers to the peer itself.
      std::ifstream info("/proc/self/fdinfo/" + std::to_string(peer.pidfd()));
      std::string line;
      std::string pidLine;
      while (std::getline(info, line)) {
        if (line.starts_with("Pid:")) pidLine = line;
      }
      EXPECT_EQ(pidLine, "Pid:\t" + std::to_string(::getpid()));
    }
    auto code = signing.guestWithToken(*token);
    // Without a pidfd the peer cannot be named safely.
    if (peer.pidfd() < 0) {
      EXPECT_EQ(code, nullptr);
    } else {
      ASSERT_NE(code, nullptr);
      auto requirement = signing.requirementWithString(
          "anchor apple generic and identifier \"com.zolvane.orvik.fileprovider\" and certificate "
          "leaf[subject.OU] = \"ORVIKTEAM0\"");
      ASSERT_NE(requirement, nullptr);
      // The test program lies in no signed bundle: it does not pass.
      EXPECT_FALSE(signing.checkValidity(*code, *requirement));
    }
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(LinuxCodeSigningTest, OnlyConnectedUnixStreamSocketsHaveAToken) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int datagrams[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int closed = ::dup(pipeFds[0]);
  ::close(closed);
  for (int fd : {pipeFds[0], inet, datagrams[0], unconnected, closed, -1}) {
    EXPECT_EQ(signing.peerToken(fd), nullptr) << fd;
  }
  for (int fd : {pipeFds[0], pipeFds[1], inet, datagrams[0], datagrams[1], unconnected}) ::close(fd);
}

}  // namespace
}  // namespace orvik
