// The receiver on a real listening socket in a temporary folder: what it
// takes in, hands on, keeps and drops, and in which order it makes room.
#include "platform/posix/unix_receiver.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/descriptor_io.h"
#include "platform/posix/unix_address.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A client of the receiver: a connection made without waiting, as the
// servers' clients make theirs.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(connectUnixSocket(path)) {}
  [[nodiscard]] bool connected() const { return fd_.valid(); }
  bool send(std::string_view bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void endSending() { ::shutdown(fd_.get(), SHUT_WR); }
  // Whether the receiver has closed its end (it never writes).
  [[nodiscard]] bool dropped() {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  Descriptor fd_;
};

class UnixReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(listener_.valid());
    ASSERT_EQ(bindUnixSocket(listener_.get(), path()), 0);
    ASSERT_EQ(::listen(listener_.get(), 512), 0);
  }

  std::string path() const { return dir_.path() + "/r.sock"; }

  std::unique_ptr<UnixReceiver> receiver(ReceiverLimits limits, Framing framing = lineFraming(64),
                                         std::function<bool(int)> admit = nullptr) {
    return std::make_unique<UnixReceiver>(listener_.get(), std::move(framing), limits, std::move(admit));
  }

  // Runs rounds until one takes in nothing and hands nothing on.
  void settle(UnixReceiver& receiver) {
    for (int i = 0; i < 100; ++i) {
      Round round = receiver.round(20ms, [this](Received received) { handed.push_back(std::move(received)); });
      if (round.takenIn == 0 && round.handedOn == 0) return;
    }
  }

  std::unique_ptr<Client> client(std::string_view sends = {}) {
    auto made = std::make_unique<Client>(path());
    EXPECT_TRUE(made->connected());
    if (!sends.empty()) {
      EXPECT_TRUE(made->send(sends));
    }
    return made;
  }

  std::vector<Received> handed;

 private:
  testing::TempDir dir_;
  Descriptor listener_;
};

TEST(UnixReceiverFraming, WhatTheBytesHold) {
  const struct {
    std::string name;
    Framing framing;
    std::string bytes;
    bool ended;
    Framed::Kind kind;
    std::size_t begin = 0;
    std::size_t end = 0;
  } cases[] = {
      {"line: nothing yet", lineFraming(8), "", false, Framed::kMore},
      {"line: part", lineFraming(8), "{\"op", false, Framed::kMore},
      {"line: whole", lineFraming(8), "{}\nmore", false, Framed::kWhole, 0, 2},
      {"line: the limit exactly", lineFraming(8), "12345678\n", false, Framed::kWhole, 0, 8},
      {"line: past the limit with its line feed", lineFraming(8), "123456789\n", false, Framed::kTooLong},
      {"line: past the limit without one", lineFraming(8), "123456789", false, Framed::kTooLong},
      {"line: ended without a line feed", lineFraming(8), "{}", true, Framed::kWhole, 0, 2},
      {"line: ended with nothing", lineFraming(8), "", true, Framed::kBroken},
      {"length: part of the header", lengthPrefixFraming(8), std::string("\0\0", 2), false, Framed::kMore},
      {"length: header only", lengthPrefixFraming(8), std::string("\0\0\0\x02", 4), false, Framed::kMore},
      {"length: whole", lengthPrefixFraming(8), std::string("\0\0\0\x02{}", 6), false, Framed::kWhole, 4, 6},
      {"length: whole, and more behind", lengthPrefixFraming(8), std::string("\0\0\0\x02{}x", 7), false,
       Framed::kWhole, 4, 6},
      {"length: empty", lengthPrefixFraming(8), std::string("\0\0\0\0", 4), false, Framed::kWhole, 4, 4},
      {"length: announced past the limit", lengthPrefixFraming(8), std::string("\0\0\0\x09", 4), false,
       Framed::kTooLong},
      {"length: far past it", lengthPrefixFraming(8), std::string("\xff\xff\xff\xff", 4), false, Framed::kTooLong},
      {"length: ended inside", lengthPrefixFraming(8), std::string("\0\0\0\x02{", 5), true, Framed::kBroken},
  };
  for (const auto& c : cases) {
    Framed framed = c.framing(c.bytes, c.bytes.size(), c.ended);
    EXPECT_EQ(framed.kind, c.kind) << c.name;
    if (c.kind == Framed::kWhole) {
      EXPECT_EQ(framed.begin, c.begin) << c.name;
      EXPECT_EQ(framed.end, c.end) << c.name;
    }
  }
}

// Everything the queue holds is taken in in one go, and what came with a
// connection is read before anyone is made to go: the whole requests are
// handed on and never count against the places of those still sending.
TEST_F(UnixReceiverTest, TakesInTheWholeQueueAtOnceAndHandsOnWhatCameWithIt) {
  auto r = receiver({.maxWaiting = 150, .settling = 0ms});
  std::vector<std::unique_ptr<Client>> silent;
  std::vector<std::unique_ptr<Client>> real;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 2) {
      real.push_back(client("{\"op\":\"anchor\"}\n"));
    } else {
      silent.push_back(client());
    }
  }
  Round round = r->round(1s, [this](Received received) { handed.push_back(std::move(received)); });
  EXPECT_EQ(round.takenIn, 300u);
  EXPECT_EQ(round.handedOn, 100u);
  ASSERT_EQ(handed.size(), 100u);
  EXPECT_EQ(handed.front().request, "{\"op\":\"anchor\"}");
  EXPECT_FALSE(handed.front().tooLong);
  EXPECT_TRUE(handed.front().connection.valid());
  // Of the 200 silent ones, the 50 that waited longest went.
  EXPECT_EQ(r->waiting(), 150u);
  EXPECT_EQ(r->pushedOut(), 50u);
  for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_EQ(silent[i]->dropped(), i < 50) << i;
}

// With every place taken, a connection that has sent nothing goes before
// one that has sent something, the longest silent first; of those that
// have sent something, the one whose last byte came longest ago.
TEST_F(UnixReceiverTest, MakesRoomByWhoHasSentNothingOrLeastForLongest) {
  auto r = receiver({.maxWaiting = 3, .settling = 0ms});
  auto step = [&](std::unique_ptr<Client> made) {
    settle(*r);
    std::this_thread::sleep_for(2ms);
    return made;
  };
  auto a = step(client());
  auto b = step(client("{"));
  auto c = step(client());
  EXPECT_EQ(r->waiting(), 3u);
  auto d = step(client());
  EXPECT_TRUE(a->dropped());  // silent, and the oldest
  EXPECT_FALSE(b->dropped() || c->dropped() || d->dropped());
  auto e = step(client("{"));
  EXPECT_TRUE(c->dropped());  // silent, older than d
  EXPECT_FALSE(b->dropped() || d->dropped() || e->dropped());
  // b sends again: of b and e, e has now been silent longer.
  ASSERT_TRUE(b->send("\"op\""));
  (void)step(nullptr);
  auto f = step(client("{"));
  EXPECT_TRUE(d->dropped());  // the last silent one
  auto g = step(client("{"));
  EXPECT_TRUE(e->dropped());
  EXPECT_FALSE(b->dropped() || f->dropped() || g->dropped());
  // b's request comes whole after all: it is handed on with all its bytes.
  ASSERT_TRUE(b->send(":1}\n"));
  settle(*r);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].request, "{\"op\":1}");
}

// Connections that each sent a byte at once (a dripping flood) do not push
// out one that has just come and sent nothing yet: while every connection is
// new, the oldest goes, whatever it sent.
TEST_F(UnixReceiverTest, ANewcomerIsNotPushedOutBeforeItsRequestCanCome) {
  auto r = receiver({.maxWaiting = 3, .settling = 10s});
  auto a = client("{");
  auto b = client("{");
  auto c = client("{");
  settle(*r);
  auto d = client();
  settle(*r);
  EXPECT_TRUE(a->dropped());
  EXPECT_FALSE(b->dropped() || c->dropped() || d->dropped());
  ASSERT_TRUE(d->send("{}\n"));
  settle(*r);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].request, "{}");
}

// A round takes in many connections at once, and a client writes its
// request only once its connect has returned: a request that came after
// its connection was taken in is handed on, not pushed out unread by those
// taken in after it in the same round (a flood that connects faster than a
// client on a loaded machine writes).
TEST_F(UnixReceiverTest, ARequestThatCameAfterItsConnectionWasTakenInIsHandedOnNotPushedOut) {
  std::unique_ptr<Client> a;
  int admitted = 0;
  auto r = receiver({.maxWaiting = 3, .settling = 10s}, lineFraming(64), [&](int) {
    // a is taken in first, with nothing sent yet; its request comes while
    // the others are taken in.
    if (++admitted == 2) {
      EXPECT_TRUE(a->send("{}\n"));
    }
    return true;
  });
  a = client();
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(client());
  Round round = r->round(1s, [this](Received received) { handed.push_back(std::move(received)); });
  EXPECT_EQ(round.takenIn, 4u);
  EXPECT_EQ(round.handedOn, 1u);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].request, "{}");
  EXPECT_EQ(r->waiting(), 3u);
  EXPECT_EQ(r->pushedOut(), 0u);
}

// A connection silent past its first-byte time goes, and so does one whose
// request is not whole in time however it keeps sending.
TEST_F(UnixReceiverTest, DeadlinesDropTheSilentAndTheSlow) {
  auto r = receiver({.firstByte = 200ms, .whole = 600ms}, lineFraming(1 << 20));
  auto silent = client();
  auto slow = client("{");
  settle(*r);
  EXPECT_EQ(r->waiting(), 2u);
  EXPECT_FALSE(silent->dropped() || slow->dropped());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!(silent->dropped() && slow->dropped()) && std::chrono::steady_clock::now() < until) {
    (void)slow->send(" ");
    (void)r->round(50ms, [this](Received received) { handed.push_back(std::move(received)); });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(silent->dropped());
  EXPECT_TRUE(slow->dropped());
  EXPECT_EQ(r->waiting(), 0u);
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(r->pushedOut(), 0u);
}

// A request longer than allowed is handed on without its bytes, to be
// refused; one ended by shutting the sending side is handed on as it is; a
// connection closed with nothing sent, or half a framed request, is dropped.
TEST_F(UnixReceiverTest, TooLongAndEndedRequests) {
  {
    auto r = receiver({}, lineFraming(8));
    auto tooLong = client("0123456789");
    auto ended = client("{}");
    ended->endSending();
    auto empty = client();
    empty->endSending();
    settle(*r);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_TRUE(handed[0].tooLong);
    EXPECT_EQ(handed[0].request, "");
    EXPECT_FALSE(handed[1].tooLong);
    EXPECT_EQ(handed[1].request, "{}");
    EXPECT_TRUE(empty->dropped());
    EXPECT_EQ(r->waiting(), 0u);
  }
  handed.clear();
  {
    auto r = receiver({}, lengthPrefixFraming(8));
    auto announced = client(std::string("\0\x10\0\0", 4));
    auto half = client(std::string("\0\0\0\x04{}", 6));
    half->endSending();
    settle(*r);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(handed[0].tooLong);
    EXPECT_TRUE(half->dropped());
  }
}

// Connections that admit refuses are closed as they come; a watched
// descriptor is reported when it is ready.
TEST_F(UnixReceiverTest, RefusedConnectionsGoAtOnceAndWatchedDescriptorsAreReported) {
  auto r = receiver({}, lineFraming(64), [](int) { return false; });
  auto wake = openPipe();
  ASSERT_TRUE(wake);
  r->watch(wake->readEnd.get());
  auto refused = client("{}\n");
  settle(*r);
  EXPECT_TRUE(refused->dropped());
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(r->waiting(), 0u);
  ASSERT_EQ(writeAll(wake->writeEnd.get(), "x"), 0);
  Round round = r->round(1s, [](Received) {});
  EXPECT_EQ(round.ready, std::vector<int>{wake->readEnd.get()});
}

}  // namespace
}  // namespace orvik
