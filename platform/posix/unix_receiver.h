// Takes in every connection that a listening Unix-domain socket is offered,
// as soon as it is offered, and receives each one's request as its bytes
// come, on one thread and without a thread for each connection, so that
// clients that say nothing or drip their request hold neither a thread nor
// a place that a real request needs.
//
// Why it takes in everything at once: a client that connects without
// waiting (as the extension and the service's clients do) is refused when
// the listen queue is full, and counts that as nobody being there. A
// receiver that lets connections wait in the queue while its own places
// are taken therefore lets a client that keeps reconnecting fill the queue
// and keep real requests out. Taken in at once, a connection that is a real
// request has sent it by then, or does within moments, and is handed on;
// whoever must make room is a connection that has sent nothing, or least,
// for longest.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/descriptor.h"

namespace orvik {

// What the bytes a connection has sent so far hold.
struct Framed {
  enum Kind {
    kMore,     // not a whole request yet
    kWhole,    // bytes [begin, end) are the request
    kTooLong,  // more than a request may be: handed on without it, to be refused
    kBroken,   // never a request (the client ended it half-way): dropped
  };
  Kind kind = kMore;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Tells what bytes hold. fresh: how many bytes at their end came with the
// last read (the rest was looked at before); ended: the client has shut its
// sending side, so nothing more comes (kMore then counts as kBroken).
using Framing = std::function<Framed(std::string_view bytes, std::size_t fresh, bool ended)>;

// A request up to its first line feed (without it), or up to the end of
// what the client sent when it shut its sending side first; longer than
// maxBytes without a line feed is too long.
[[nodiscard]] Framing lineFraming(std::size_t maxBytes);

// A request of a 4-byte big-endian length and that many bytes; a length
// beyond maxBytes is too long as soon as the length has come.
[[nodiscard]] Framing lengthPrefixFraming(std::size_t maxBytes);

struct ReceiverLimits {
  // Connections whose request has not come whole, at most.
  std::size_t maxWaiting = 256;
  // A connection that sends nothing for this long is dropped.
  std::chrono::milliseconds firstByte{5000};
  // A connection whose request is not whole this long after it was taken
  // in is dropped, however slowly it keeps sending.
  std::chrono::milliseconds whole{30000};
  // A connection taken in less than this long ago is made to go only when
  // every other one is that new too: its request may be on its way.
  std::chrono::milliseconds settling{250};
};

// A whole request and its connection, which the receiver no longer owns;
// the descriptor blocks again, as the servers' writes expect.
struct Received {
  Descriptor connection;
  std::string request;   // empty when tooLong
  bool tooLong = false;
};

// What one round took in.
struct Round {
  std::vector<int> ready;     // the watched descriptors that are ready to read
  std::size_t takenIn = 0;    // connections accepted
  std::size_t handedOn = 0;   // whole requests handed on
  bool failed = false;        // the wait itself failed (errno says why)
};

// Not thread-safe: one thread runs the rounds.
class UnixReceiver {
 public:
  // listener: a listening socket that does not block, which the caller
  // keeps open while the receiver lives. admit: whether a new connection
  // may be served at all (the user at its other end); those it refuses are
  // closed at once.
  UnixReceiver(int listener, Framing framing, ReceiverLimits limits, std::function<bool(int fd)> admit);
  // Closes every connection still waiting.
  ~UnixReceiver();
  UnixReceiver(const UnixReceiver&) = delete;
  UnixReceiver& operator=(const UnixReceiver&) = delete;

  // A descriptor to wait on beside the connections (a wake-up pipe); a
  // round reports it when it is ready to read and never reads it.
  void watch(int fd);

  // One round: waits up to timeout (or the nearest deadline of a waiting
  // connection) for connections, bytes or a watched descriptor; takes in
  // every connection the queue holds, reading what each has sent already,
  // reads what came on the others, hands each whole request to handOn, and
  // drops the connections past their deadlines and, while more than
  // maxWaiting wait, those that have sent nothing or least for longest.
  Round round(std::chrono::milliseconds timeout, const std::function<void(Received)>& handOn);

  // Connections whose request has not come whole.
  [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }
  // Connections dropped so far to make room (not counting those past a
  // deadline).
  [[nodiscard]] std::size_t pushedOut() const { return pushedOut_; }

 private:
  struct Waiting {
    Descriptor fd;
    std::string bytes;
    std::chrono::steady_clock::time_point takenIn;
    std::chrono::steady_clock::time_point lastHeard;  // takenIn until a byte came
    bool heard = false;
  };
  enum class Outcome { kWaits, kHandedOn, kDropped };

  void takeIn(std::chrono::steady_clock::time_point now, const std::function<void(Received)>& handOn, Round& round);
  Outcome receive(Waiting& connection, std::chrono::steady_clock::time_point now,
                  const std::function<void(Received)>& handOn);
  // Drops the connection that most deserves to go, unless its request has
  // come whole since it was last read (then handed on); false when none
  // waits.
  bool pushOutOne(std::chrono::steady_clock::time_point now, const std::function<void(Received)>& handOn, Round& round);

  const int listener_;
  const Framing framing_;
  const ReceiverLimits limits_;
  const std::function<bool(int)> admit_;
  std::vector<int> watched_;
  std::vector<Waiting> waiting_;
  std::vector<pollfd> fds_;
  std::size_t pushedOut_ = 0;
  // Out of descriptors with none to give up: the queue is left alone until
  // then, so that a full table does not spin the loop.
  std::chrono::steady_clock::time_point acceptAgain_{};
};

}  // namespace orvik
