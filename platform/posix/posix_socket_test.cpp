#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/posix_socket.h"
#include "platform/posix/unix_address.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(PosixSocketTest, PathsBeyondTheLimitAndMissingListenersNeverConnect) {
  PosixUnixSockets sockets;
  EXPECT_GE(sockets.maxPathLength(), sizeof(sockaddr_un::sun_path) - 1);
  EXPECT_EQ(sockets.connect(std::string(sockets.maxPathLength() + 1, 'x')), nullptr);
  EXPECT_EQ(sockets.connect("/nonexistent/fp.sock"), nullptr);
  EXPECT_EQ(sockets.connect(""), nullptr);
}

// A listener that accepts nothing: a stopped host or service, whose queue
// fills up. Connecting to it must fail at once instead of waiting for room.
TEST(PosixSocketTest, AFullListenQueueRefusesAtOnceAndTakesConnectionsAgainOnceItDrains) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/fp.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bindUnixSocket(listener, path), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = connectUnixSocket(path);
    if (fd < 0) {
      EXPECT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 64u) << "the queue never filled up";

  PosixUnixSockets sockets;
  EXPECT_EQ(sockets.connect(path), nullptr);
  // Once the listener takes what waits, the next attempt gets through, and
  // the socket it gives blocks again as reads and writes expect.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
  }
  auto connected = sockets.connect(path);
  ASSERT_NE(connected, nullptr);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  auto server = adoptSocket(accepted);
  EXPECT_EQ(server->write(bytesOf("late")).bytes, 4);
  std::byte buffer[8];
  EXPECT_EQ(connected->read(buffer).bytes, 4);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(PosixSocketTest, WritesToAClosedPeerFailWithoutSignal) {
  // SIGPIPE would end the test binary if the write raised it.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto socket = adoptSocket(pair[0]);
  ::close(pair[1]);
  IoResult result = socket->write(bytesOf("hello"));
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.error, EPIPE);
}

TEST(PosixSocketTest, ReceiveTimeoutEndsARead) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto socket = adoptSocket(pair[0]);
  socket->setTimeouts(1, 30);
  std::byte buffer[16];
  auto started = std::chrono::steady_clock::now();
  IoResult result = socket->read(buffer);
  EXPECT_TRUE(result.failed());
  EXPECT_TRUE(result.error == EAGAIN || result.error == EWOULDBLOCK);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  ::close(pair[1]);
}

TEST(PosixSocketTest, ReadsAndWritesMoveBytes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto a = adoptSocket(pair[0]);
  auto b = adoptSocket(pair[1]);
  EXPECT_EQ(a->write(bytesOf("abc")).bytes, 3);
  std::byte buffer[8];
  EXPECT_EQ(b->read(buffer).bytes, 3);
  b.reset();
  EXPECT_EQ(a->read(buffer).bytes, 0);  // end of stream
}

}  // namespace
}  // namespace orvik
