// Reading and writing on a descriptor (a file, a pipe or a socket), and
// waiting for descriptors to become ready.
//
// A call that a signal interrupts (EINTR) is repeated here, and only here:
// code above these functions never sees EINTR and never loops for it. Each
// function reports a failure the way the system call it wraps does (-1 with
// errno set, or the errno value itself where a count is not needed), so that
// callers word the error for their own object. Writes to a socket whose peer
// has gone fail with EPIPE and never raise SIGPIPE. Thread-safe in the way
// the system calls are: two threads on one descriptor interleave.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/posix/descriptor.h"

namespace orvik {

using Deadline = std::chrono::steady_clock::time_point;

// One write of at most data.size() bytes: the number written, or -1 with
// errno set.
[[nodiscard]] ssize_t writeSome(int fd, std::string_view data);

// Writes all of data: 0, or the errno of the write that failed. With a
// deadline, gives ETIMEDOUT once it has passed before everything was
// written; each write may still block for as long as the descriptor lets it
// (a socket's send time-out), so the deadline bounds the whole transfer only
// together with such a time-out.
[[nodiscard]] int writeAll(int fd, std::string_view data, std::optional<Deadline> deadline = std::nullopt);

// One read into at most size bytes: the number read (0 at the end), or -1
// with errno set.
[[nodiscard]] ssize_t readSome(int fd, void* buffer, std::size_t size);

// The same at offset, without moving the descriptor's position (pread).
[[nodiscard]] ssize_t readSomeAt(int fd, void* buffer, std::size_t size, off_t offset);

// Reads until size bytes are there or the end comes: the number read (less
// than size only at the end), or -1 with errno set.
[[nodiscard]] ssize_t readFull(int fd, void* buffer, std::size_t size);

// Appends everything up to the end to text: 0, or an errno. More than limit
// bytes in all is EFBIG; text then holds more than limit bytes, the rest
// unread.
[[nodiscard]] int readToEnd(int fd, std::string& text, std::size_t limit);

// A pipe whose two ends are closed on exec, so that an end reaches a child
// only when it is handed to it; with nonblocking, neither end ever waits
// (a wake-up pipe that is drained until it is empty).
struct Pipe {
  Descriptor readEnd;
  Descriptor writeEnd;
};
[[nodiscard]] Result<Pipe> openPipe(bool nonblocking = false);

// poll(2) over fds, for at most timeoutMilliseconds (negative: no limit). A
// wait that a signal interrupts goes on for what is left of the time-out.
// Gives what poll gives: the number of ready descriptors, 0 when the time
// ran out, -1 with errno set on failure.
[[nodiscard]] int pollFor(std::span<pollfd> fds, int timeoutMilliseconds);

}  // namespace orvik
