/*
 * Checks how handedOverListener picks one socket out of a handover and what it does to the other
 * descriptors. Each row of a table puts real descriptors at fixed high numbers, makes the call
 * with a handover built by hand, and compares the result with the expected index. It then looks at
 * every placed descriptor and closes what is left, because the rows share the same numbers.
 */
#include "fpd/daemon/socket_activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik::fpd {
namespace {

// Descriptors far above what the test process uses, where the manager's
// sockets are put for each case.
constexpr int kFirst = 700;

enum class Kind { kListening, kConnected, kFile };

// Opens one descriptor of the kind at kFirst + index.
void place(Kind kind, int index) {
  int fd = -1;
  if (kind == Kind::kFile) {
    fd = ::open("/dev/null", O_RDONLY);
  } else if (kind == Kind::kConnected) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    fd = pair[0];
  } else {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;  // an abstract name of the kernel's choice
    // The length covers the family alone, which makes Linux pick a free abstract name, so no
    // socket file is left behind and listeners cannot clash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
  }
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, so the flag found later can only have been set by
  // the call under test.
  ASSERT_EQ(::dup2(fd, kFirst + index), kFirst + index);
  ::close(fd);
}

// F_GETFD fails on a number that is not open, and changes nothing.
bool open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(SocketActivation, TakesTheNamedListeningSocketAndClosesWhatElseWasHandedOver) {
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* what;
    std::vector<Kind> placed;
    Handover handover;
    int expected;  // the index taken; -1 for none, -2 for an error
  } cases[] = {
      {"nothing handed over", {}, {}, -1},
      {"meant for another process", {Kind::kListening}, {"1", "1", std::nullopt}, -1},
      {"none", {}, {self, "0", std::nullopt}, -1},
      {"one without names", {Kind::kListening}, {self, "1", std::nullopt}, 0},
      {"one named", {Kind::kListening}, {self, "1", "control"}, 0},
      {"the named one of two", {Kind::kListening, Kind::kListening}, {self, "2", "other:control"}, 1},
      {"two without names", {Kind::kListening, Kind::kListening}, {self, "2", std::nullopt}, -2},
      {"none of that name", {Kind::kListening}, {self, "1", "other"}, -2},
      {"a connected socket", {Kind::kConnected}, {self, "1", "control"}, -2},
      {"not a socket", {Kind::kFile}, {self, "1", std::nullopt}, -2},
      {"a count that is no number", {}, {self, "x", std::nullopt}, -2},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.placed.size(); ++i) place(c.placed[i], static_cast<int>(i));
    auto taken = handedOverListener(c.handover, ::getpid(), "control", kFirst);
    if (c.expected == -2) {
      EXPECT_FALSE(taken) << c.what;
    } else {
      ASSERT_TRUE(taken) << c.what << ": " << taken.error().localizedDescription();
      // An expected index of 1 means descriptor 701, and -1 means success with no socket.
      EXPECT_EQ(*taken, c.expected < 0 ? std::nullopt : std::optional<int>(kFirst + c.expected)) << c.what;
    }
    const bool ours = c.handover.pid == self;
    for (std::size_t i = 0; i < c.placed.size(); ++i) {
      int fd = kFirst + static_cast<int>(i);
      if (!ours) {
        // Descriptors handed to another process are not this one's to touch.
        EXPECT_TRUE(open(fd)) << c.what;
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
      } else if (c.expected == static_cast<int>(i)) {
        // For "the named one of two", 701 must stay open with the flag set while 700 must be
        // closed; with -2 no index matches, so all must be closed.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what << ": a child would inherit it";
      } else {
        EXPECT_FALSE(open(fd)) << c.what << ": descriptor " << i << " stays open";
      }
      if (open(fd)) ::close(fd);
    }
  }
}

}  // namespace
}  // namespace orvik::fpd
