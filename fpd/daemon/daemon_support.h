// What the two parts of the service (daemon.cpp: its life and its domains;
// daemon_requests.cpp: its requests) share: the platform's errors for a
// domain or an extension that cannot be served, and the user's folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "base/error.h"

namespace orvik::fpd {

// A file-provider error with the code and a description for the user.
[[nodiscard]] Error described(std::int64_t code, std::string description);

// The path with its links resolved, when it exists.
[[nodiscard]] std::optional<std::string> realPath(const std::string& path);
// The folder a path is in ("/" for a path in the root or without a folder).
[[nodiscard]] std::string parentOf(const std::string& path);
[[nodiscard]] bool isEmptyDirectory(const std::string& path);
// Makes path (and its parents) a folder that only the user may enter, or
// makes sure it is one: not a link, not another user's, mode 0700.
[[nodiscard]] Status ownFolder(const std::string& path);

// A change is begun only with at least this long left before its client's
// deadline: the word that it has begun must reach the client while it still
// waits, and most changes are done within it.
inline constexpr std::chrono::seconds kChangeReserve{2};

// The client of the request being served: whether it still waits for the
// answer, and the messages it is sent before the answer.
//
// A client gives up by closing its connection, and it also sends its
// deadline: the monotonic clock's reading (CLOCK_MONOTONIC, which
// std::chrono::steady_clock reads on Linux, in milliseconds) by which it
// stops waiting. The monotonic clock is one for every process of the
// machine, never set back or forward, so no clock skew can drop a request
// early or keep it late, except for a client in another time namespace,
// whose clock is offset: its deadline is not used, and its hanging up
// alone tells that it has gone. The deadline covers a client that stopped
// waiting without closing (stopped itself, or its descriptor shared with a
// child).
//
// Not thread-safe: the thread that serves the request uses it.
class WaitingClient {
 public:
  // deadline: the request's "deadline", as the client sent it.
  WaitingClient(int fd, std::optional<std::int64_t> deadline);

  // Whether the client has hung up or its deadline has passed.
  [[nodiscard]] bool gone() const;
  // Whether a change may begin now: the client waits and, with a deadline,
  // has kChangeReserve left. If so a client with a deadline is told so
  // ({"begun": true}), and from then on it hears either the answer or,
  // should that not come in time, that the change was begun and goes on.
  [[nodiscard]] bool beginChange();
  // Writes a message to the client before its answer (the progress of a
  // long call); whether it was written whole.
  [[nodiscard]] bool report(const std::string& message) const;
  // The failure that answers a change that was not begun.
  [[nodiscard]] static Error notBegunError();

 private:
  int fd_;
  std::optional<Clock::TimePoint> deadline_;
  bool begun_ = false;
};

// Whether the process at the other end of the connected socket fd reads
// the same monotonic clock as this one (it is in the same time namespace).
[[nodiscard]] bool sharesMonotonicClock(int fd);

// Sets the allocator's thresholds once for the whole service: a block of
// 128 KiB or more is mapped on its own and unmapped when freed, and free
// memory above that much at the top of a thread's heap goes back to the
// system when it is freed. The allocator's default raises both thresholds
// after the first large block is freed (to 32 and 64 MiB), and never trims
// the top of a thread's heap in malloc_trim, so a large listing or request
// left the service holding tens of megabytes of free memory for good.
void setMemoryPolicy();

// Gives the memory that the allocator keeps for later back to the system.
void returnFreeMemory();

}  // namespace orvik::fpd
