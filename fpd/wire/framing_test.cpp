#include "fpd/wire/framing.h"

#include <gtest/gtest.h>
#include <string>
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

// With a bound once a message has begun, the wait before its first byte
// does not count: a message that begins late and comes whole is read, one
// that begins and then drips is given up on (EAGAIN) without waiting for
// the rest.
TEST(Framing, AMessageOnceBegunMustComeWholeInTime) {
  const struct {
    std::string name;
    std::chrono::milliseconds between;  // after the header, between the payload's bytes
    bool whole;
  } cases[] = {
      {"late, then whole at once", std::chrono::milliseconds(0), true},
      {"late, then dripped", std::chrono::milliseconds(100), false},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::string frame = framed(std::string(20, 'x'));
      if (c.between.count() == 0) {
        (void)::send(pair[0], frame.data(), frame.size(), MSG_NOSIGNAL);
      } else {
        for (char byte : frame) {
          if (::send(pair[0], &byte, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(c.between);
        }
      }
    });
    auto message = readMessage(pair[1], {}, std::chrono::milliseconds(300));
    ::shutdown(pair[1], SHUT_RDWR);
    writer.join();
    ::close(pair[0]);
    ::close(pair[1]);
    if (c.whole) {
      ASSERT_TRUE(message && *message) << c.name;
      EXPECT_EQ(**message, std::string(20, 'x')) << c.name;
    } else {
      ASSERT_FALSE(message) << c.name;
      EXPECT_EQ(message.error().code, EAGAIN) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvik::wire
