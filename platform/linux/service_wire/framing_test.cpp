#include "platform/linux/service_wire/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvik::wire {
namespace {

TEST(Framing, MessagesCrossWholeAndAnEndInsideOneIsAnError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Larger than the socket's buffer: written while the other side reads.
  std::thread writer([&] {
    EXPECT_TRUE(writeMessage(pair[0], "{}"));
    EXPECT_TRUE(writeMessage(pair[0], std::string(3000000, 'x')));
  });
  auto first = readMessage(pair[1]);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "{}");
  auto second = readMessage(pair[1]);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->size(), 3000000u);
  writer.join();

  // A header that promises more than comes, then the end.
  ASSERT_EQ(::write(pair[0], "\0\0\0\x09{}", 6), 6);
  ::close(pair[0]);
  EXPECT_FALSE(readMessage(pair[1]));
  ::close(pair[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[0]);
  auto end = readMessage(pair[1]);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);  // a clean end between messages
  ::close(pair[1]);
}

TEST(Framing, ALengthBeyondTheLimitIsRefusedBeforeAnythingIsRead) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::write(pair[0], "\x7f\xff\xff\xff", 4), 4);
  EXPECT_FALSE(readMessage(pair[1]));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace orvik::wire
