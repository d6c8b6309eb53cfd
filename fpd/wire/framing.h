// How messages cross the Linux file-provider service's two channels (its
// control socket, and the private channel to each extension process): each
// one framed by its length on a stream socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::wire {

// A message is a 4-byte big-endian length followed by that many bytes of one
// JSON object. Messages are cut off at this size: a page of items or a
// change set of a large store fits many times over, and a broken peer cannot
// make us allocate without bound.
inline constexpr std::size_t kMaxMessage = std::size_t{256} << 20;

// One message as it goes on the stream: its length, then the payload.
// REQUIRES: payload.size() <= kMaxMessage.
[[nodiscard]] std::string framed(std::string_view payload);

// Writes one message to a stream socket, all of it, retrying after EINTR and
// never raising SIGPIPE. REQUIRES: one writer at a time per descriptor.
[[nodiscard]] Status writeMessage(int fd, std::string_view payload);

// What one read of a message may take: at most maxSize bytes (a longer one
// is refused as soon as its header shows it, and tooLong() tells that error
// apart), and, with a deadline, the whole message by then.
struct ReadLimits {
  std::size_t maxSize = kMaxMessage;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Reads one message. Nothing when the peer closed the stream between
// messages; an error when it closed inside one, a read failed (a receive
// time-out, or the deadline, gives EAGAIN) or the length is beyond the
// limit. The buffer grows with the bytes that arrive, never ahead of them to
// the size a header announces, so a peer that promises much and sends little
// costs little.
[[nodiscard]] Result<std::optional<std::string>> readMessage(int fd, const ReadLimits& limits = {});
// The same, with the whole message also within onceBegun of its first
// byte: a peer writes each message in one go, so one that drips it is given
// up on early, however long it may take before it begins.
[[nodiscard]] Result<std::optional<std::string>> readMessage(int fd, const ReadLimits& limits,
                                                             std::chrono::steady_clock::duration onceBegun);

// Whether an error of readMessage is a message longer than its limit.
[[nodiscard]] bool tooLong(const Error& error);
// That error: the answer to a message longer than its limit.
[[nodiscard]] Error tooLongError();

// The error of a channel whose messages cannot be read: the peer is not
// what it should be, or went away in the middle.
Error protocolError(std::string_view what);

}  // namespace orvik::wire
