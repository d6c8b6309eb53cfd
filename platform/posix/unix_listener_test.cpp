#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix/directories.h"
#include "platform/posix/unix_address.h"
#include "platform/posix/unix_listener.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

class UnixListenerTest : public ::testing::Test {
 protected:
  UnixListenerOptions options() const { return {socket, lock, 16}; }
  // A socket file that nobody listens on any more, as a server that died
  // leaves it.
  void leaveStaleSocket() const {
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bindUnixSocket(fd.get(), socket), 0);
  }

  testing::TempDir dir;
  std::string socket = dir.path() + "/s.sock";
  std::string lock = dir.path() + "/s.lock";
};

TEST_F(UnixListenerTest, OneServerAtATimeAndTheLockNamesIt) {
  auto first = UnixListener::open(options());
  ASSERT_TRUE(first.has_value()) << first.error().localizedDescription();
  EXPECT_EQ(testing::readFile(lock), std::to_string(::getpid()) + "\n");
  auto second = UnixListener::open(options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().domain, NSPOSIXErrorDomain);
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  EXPECT_TRUE(socketAnswers(socket)) << "the refused start left the first one's socket alone";
}

TEST_F(UnixListenerTest, WhatIsInTheSocketsPlaceDecidesWhetherItIsReplaced) {
  struct stat info {};
  // Nothing answers: replaced.
  leaveStaleSocket();
  {
    auto listener = UnixListener::open(options());
    ASSERT_TRUE(listener.has_value()) << listener.error().localizedDescription();
    EXPECT_TRUE(socketAnswers(socket));
  }
  EXPECT_NE(::lstat(socket.c_str(), &info), 0) << "the socket file went with the listener";

  // Something answers without holding the lock: left alone.
  {
    testing::ScriptedHost other(socket, testing::ScriptedHost::answer("{}"));
    other.start();
    auto listener = UnixListener::open(options());
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().code, EADDRINUSE);
    EXPECT_TRUE(socketAnswers(socket));
  }

  // A file that is no socket: left alone.
  std::ofstream(socket) << "a user's file";
  auto listener = UnixListener::open(options());
  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().code, ENOTSOCK);
  EXPECT_EQ(testing::readFile(socket), "a user's file");
}

TEST_F(UnixListenerTest, TheSocketIsOwnerOnlyWhateverTheUmask) {
  mode_t old = ::umask(0);
  auto listener = UnixListener::open(options());
  ::umask(old);
  ASSERT_TRUE(listener.has_value());
  struct stat info {};
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(UnixListenerTest, AcceptsOwnUsersConnectionsWithoutEverWaiting) {
  auto listener = UnixListener::open(options());
  ASSERT_TRUE(listener.has_value());
  Descriptor none = listener->accept(true);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(errno, EAGAIN);

  Descriptor client(connectUnixSocket(socket));
  ASSERT_TRUE(client.valid());
  Descriptor served = listener->accept(false);
  ASSERT_TRUE(served.valid());
  EXPECT_EQ(::fcntl(served.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(served.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(peerIsOwnUser(served.get()));
  EXPECT_EQ(peerUser(client.get()), ::geteuid());
  EXPECT_EQ(peerUser(-1), std::nullopt);
}

TEST_F(UnixListenerTest, RemovingTheFileKeepsTheQueue) {
  auto listener = UnixListener::open(options());
  ASSERT_TRUE(listener.has_value());
  Descriptor queued(connectUnixSocket(socket));
  ASSERT_TRUE(queued.valid());
  listener->removeSocketFile();
  EXPECT_FALSE(socketAnswers(socket));
  EXPECT_TRUE(listener->accept(false).valid()) << "a client that was queued is still served";
  listener->close();
  EXPECT_EQ(listener->fd(), -1);
}

TEST_F(UnixListenerTest, AFileThatTookTheSocketsPlaceStaysWhenTheListenerGoes) {
  {
    auto listener = UnixListener::open(options());
    ASSERT_TRUE(listener.has_value());
    const std::string theirs = dir.path() + "/theirs";
    std::ofstream(theirs) << "theirs";
    ASSERT_EQ(::rename(theirs.c_str(), socket.c_str()), 0);
  }
  EXPECT_EQ(testing::readFile(socket), "theirs");
}

TEST_F(UnixListenerTest, ASocketPathLongerThanTheAddressHoldsIsServed) {
  std::string deep = dir.path();
  while (deep.size() < 150) deep += "/a-folder-with-a-long-name";
  ASSERT_TRUE(makeDirectories(deep, 0700).has_value());
  UnixListenerOptions longOptions{deep + "/s.sock", deep + "/s.lock", 16};
  ASSERT_GE(longOptions.socketPath.size(), sizeof(sockaddr_un::sun_path));
  {
    auto listener = UnixListener::open(longOptions);
    ASSERT_TRUE(listener.has_value()) << listener.error().localizedDescription();
    EXPECT_TRUE(socketAnswers(longOptions.socketPath));
  }
  struct stat info {};
  EXPECT_NE(::lstat(longOptions.socketPath.c_str(), &info), 0);
}

// A socket made and bound by someone else (a service manager's, handed
// over): served as it is, under the same lock, and never removed.
TEST_F(UnixListenerTest, AnAdoptedSocketIsServedUnderTheLockAndItsFileStays) {
  auto managers = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bindUnixSocket(fd, path), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  };
  {
    auto adopted = UnixListener::adopt(managers(socket), options());
    ASSERT_TRUE(adopted.has_value()) << adopted.error().localizedDescription();
    EXPECT_EQ(testing::readFile(lock), std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(adopted->socketFileIsOurs());
    EXPECT_NE(::fcntl(adopted->fd(), F_GETFL) & O_NONBLOCK, 0) << "accepting never blocks";
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
    // One server at a time, also beside an adopted socket.
    auto second = UnixListener::open(options());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, EWOULDBLOCK);
    adopted->close();
  }
  EXPECT_EQ(::access(socket.c_str(), F_OK), 0) << "the maker's file stays";

  // Bound to another file: not the one clients find.
  const std::string other = dir.path() + "/other.sock";
  auto wrong = UnixListener::adopt(managers(other), options());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, EADDRNOTAVAIL);
}

}  // namespace
}  // namespace orvik
