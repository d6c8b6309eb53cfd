#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/linux/linux_code_signing.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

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
