#include "platform/posix/unix_receiver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <tuple>

#include "platform/posix/descriptor_io.h"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

// Accepted in one go before the others' bytes are read again: a client that
// connects faster than we accept must not keep those already taken in from
// being heard.
constexpr std::size_t kMostTakenInARound = 1024;
// How long the queue is left alone when no descriptor is to be had and no
// waiting connection can give one up.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);

int acceptOne(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

void blockAgain(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

Framing lineFraming(std::size_t maxBytes) {
  return [maxBytes](std::string_view bytes, std::size_t fresh, bool ended) -> Framed {
    // Only the new bytes can hold the first line feed.
    auto from = bytes.size() - std::min(fresh, bytes.size());
    auto lf = bytes.find('\n', from);
    if (lf != std::string_view::npos) {
      if (lf > maxBytes) return {Framed::kTooLong};
      return {Framed::kWhole, 0, lf};
    }
    if (bytes.size() > maxBytes) return {Framed::kTooLong};
    // A request ended by shutting the sending side instead of a line feed
    // is a request too; nothing at all is none.
    if (ended) return bytes.empty() ? Framed{Framed::kBroken} : Framed{Framed::kWhole, 0, bytes.size()};
    return {Framed::kMore};
  };
}

Framing lengthPrefixFraming(std::size_t maxBytes) {
  return [maxBytes](std::string_view bytes, std::size_t, bool ended) -> Framed {
    if (bytes.size() < 4) return {ended ? Framed::kBroken : Framed::kMore};
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[i]);
    if (size > maxBytes) return {Framed::kTooLong};
    if (bytes.size() - 4 >= size) return {Framed::kWhole, 4, std::size_t{4} + size};
    return {ended ? Framed::kBroken : Framed::kMore};
  };
}

UnixReceiver::UnixReceiver(int listener, Framing framing, ReceiverLimits limits, std::function<bool(int)> admit)
    : listener_(listener), framing_(std::move(framing)), limits_(limits), admit_(std::move(admit)) {}

UnixReceiver::~UnixReceiver() = default;

void UnixReceiver::watch(int fd) { watched_.push_back(fd); }

Round UnixReceiver::round(std::chrono::milliseconds timeout, const std::function<void(Received)>& handOn) {
  Round round;
  auto now = Clock::now();
  // Whoever is past a deadline goes; the nearest one left bounds the wait.
  const auto firstByte = std::min(limits_.firstByte, limits_.whole);
  auto nearest = now + std::max(timeout, std::chrono::milliseconds(0));
  std::erase_if(waiting_, [&](const Waiting& connection) {
    auto deadline = connection.takenIn + (connection.heard ? limits_.whole : firstByte);
    if (deadline <= now) return true;
    nearest = std::min(nearest, deadline);
    return false;
  });
  const bool accepting = acceptAgain_ <= now;
  if (!accepting) nearest = std::min(nearest, acceptAgain_);

  fds_.clear();
  fds_.push_back({listener_, static_cast<short>(accepting ? POLLIN : 0), 0});
  for (int fd : watched_) fds_.push_back({fd, POLLIN, 0});
  const std::size_t first = fds_.size();
  for (const auto& connection : waiting_) fds_.push_back({connection.fd.get(), POLLIN, 0});
  auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
  int ready = pollFor(fds_, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
  if (ready < 0) round.failed = true;
  if (ready <= 0) return round;
  now = Clock::now();
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    if ((fds_[1 + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) round.ready.push_back(watched_[i]);
  }
  // The connections first, then the queue: those taken in now are read at
  // once in takeIn.
  std::vector<Waiting> still;
  still.reserve(waiting_.size());
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    if (fds_[first + i].revents == 0) {
      still.push_back(std::move(waiting_[i]));
      continue;
    }
    switch (receive(waiting_[i], now, handOn)) {
      case Outcome::kWaits: still.push_back(std::move(waiting_[i])); break;
      case Outcome::kHandedOn: ++round.handedOn; break;
      case Outcome::kDropped: break;
    }
  }
  waiting_ = std::move(still);
  if ((fds_[0].revents & POLLIN) != 0) takeIn(now, handOn, round);
  return round;
}

void UnixReceiver::takeIn(Clock::time_point now, const std::function<void(Received)>& handOn, Round& round) {
  for (std::size_t taken = 0; taken < kMostTakenInARound; ++taken) {
    Descriptor fd(acceptOne(listener_));
    if (!fd.valid()) {
      if (errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The table is full: a waiting connection makes room, or the queue
        // waits a moment.
        if (pushOutOne(now, handOn, round)) continue;
        acceptAgain_ = now + kOutOfDescriptorsPause;
      }
      return;  // EAGAIN: the queue is empty
    }
    ++round.takenIn;
    if (admit_ && !admit_(fd.get())) continue;
    Waiting connection{std::move(fd), {}, now, now, false};
    switch (receive(connection, now, handOn)) {
      case Outcome::kWaits: waiting_.push_back(std::move(connection)); break;
      case Outcome::kHandedOn: ++round.handedOn; break;
      case Outcome::kDropped: break;
    }
    while (waiting_.size() > std::max<std::size_t>(1, limits_.maxWaiting) && pushOutOne(now, handOn, round)) {
    }
  }
}

UnixReceiver::Outcome UnixReceiver::receive(Waiting& connection, Clock::time_point now,
                                            const std::function<void(Received)>& handOn) {
  char buffer[65536];
  for (;;) {
    ssize_t n = readSome(connection.fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::kWaits;
    if (n < 0) return Outcome::kDropped;  // reset: the Descriptor closes it
    if (n > 0) {
      connection.bytes.append(buffer, static_cast<std::size_t>(n));
      connection.heard = true;
      connection.lastHeard = now;
    }
    Framed framed = framing_(connection.bytes, static_cast<std::size_t>(n), n == 0);
    if (framed.kind == Framed::kMore && n == 0) framed.kind = Framed::kBroken;
    switch (framed.kind) {
      case Framed::kMore: continue;
      case Framed::kBroken: return Outcome::kDropped;
      case Framed::kWhole:
      case Framed::kTooLong: {
        Received received;
        if (framed.kind == Framed::kWhole) {
          connection.bytes.resize(framed.end);
          connection.bytes.erase(0, framed.begin);
          received.request = std::move(connection.bytes);
        } else {
          received.tooLong = true;
        }
        connection.bytes = {};
        blockAgain(connection.fd.get());
        received.connection = std::move(connection.fd);
        handOn(std::move(received));
        return Outcome::kHandedOn;
      }
    }
  }
}

bool UnixReceiver::pushOutOne(Clock::time_point now, const std::function<void(Received)>& handOn, Round& round) {
  if (waiting_.empty()) return false;
  // Who goes first: a connection past its settling time before one that has
  // just come (its request may be on its way); of those, one that has sent
  // nothing before one that has sent something, and then the one that has
  // been silent longest. Of the new ones, the oldest.
  auto rank = [&](const Waiting& c) {
    bool settled = now - c.takenIn >= limits_.settling;
    return std::make_tuple(settled ? 0 : 1, settled && c.heard ? 1 : 0, settled ? c.lastHeard : c.takenIn);
  };
  auto victim = std::min_element(waiting_.begin(), waiting_.end(),
                                 [&](const Waiting& a, const Waiting& b) { return rank(a) < rank(b); });
  Waiting going = std::move(*victim);
  waiting_.erase(victim);
  // What it sent was last read before the connections taken in since (a
  // round takes in many at once, and a client writes its request only once
  // its connect has returned): a request that has come whole meanwhile is
  // handed on, not dropped unread. A connection that is a real request
  // would otherwise be pushed out by a flood that connects faster than it
  // writes, as happens on a loaded machine.
  switch (receive(going, now, handOn)) {
    case Outcome::kHandedOn: ++round.handedOn; break;
    case Outcome::kDropped: break;
    case Outcome::kWaits: ++pushedOut_; break;
  }
  return true;
}

}  // namespace orvik
