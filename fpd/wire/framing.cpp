#include "fpd/wire/framing.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/posix/descriptor_io.h"
#include "platform/posix/posix_clock.h"

namespace orvik::wire {
namespace {

constexpr std::string_view kTooLong = "message too long";
// Bytes asked for in one read while a message comes in.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

// Waits until fd has something to read or the deadline passes; false (with
// errno EAGAIN, as a receive time-out gives) when it passed.
bool awaitReadable(int fd, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return true;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - orvik::realClock().now());
  if (left.count() <= 0) {
    errno = EAGAIN;
    return false;
  }
  pollfd ready{fd, POLLIN, 0};
  int n = pollFor({&ready, 1}, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
  if (n > 0) return true;
  if (n == 0) errno = EAGAIN;
  return false;
}

// Appends exactly `size` bytes to `to`, growing it only by what arrived;
// 0 when the stream ended before the first byte, -1 with errno set on
// failure or on an end inside them.
int readFully(int fd, std::string& to, std::size_t size,
              const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  const std::size_t start = to.size();
  std::size_t got = 0;
  while (got < size) {
    if (!awaitReadable(fd, deadline)) return -1;
    std::size_t want = std::min(size - got, kReadChunk);
    to.resize(start + got + want);
    ssize_t n = readSome(fd, to.data() + start + got, want);
    if (n <= 0) to.resize(start + got);
    if (n < 0) return -1;
    if (n == 0) {
      if (got == 0) return 0;
      errno = EPIPE;
      return -1;
    }
    got += static_cast<std::size_t>(n);
    to.resize(start + got);
  }
  return 1;
}

}  // namespace

std::string framed(std::string_view payload) {
  auto size = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>(size >> 24));
  frame.push_back(static_cast<char>((size >> 16) & 0xFF));
  frame.push_back(static_cast<char>((size >> 8) & 0xFF));
  frame.push_back(static_cast<char>(size & 0xFF));
  frame.append(payload);
  return frame;
}

Status writeMessage(int fd, std::string_view payload) {
  if (payload.size() > kMaxMessage) return std::unexpected(protocolError(kTooLong));
  if (int failed = writeAll(fd, framed(payload)); failed != 0) return std::unexpected(posixError(failed, "send"));
  return {};
}

Result<std::optional<std::string>> readMessage(int fd, const ReadLimits& limits,
                                               std::chrono::steady_clock::duration onceBegun) {
  // Until the first byte, only the deadline counts; from then on the rest
  // must follow within onceBegun.
  if (limits.deadline) {
    if (!awaitReadable(fd, limits.deadline)) return std::unexpected(posixError(errno, "recv"));
  } else if (pollfd ready{fd, POLLIN, 0}; pollFor({&ready, 1}, -1) < 0) {
    return std::unexpected(posixError(errno, "recv"));
  }
  auto whole = orvik::realClock().now() + onceBegun;
  return readMessage(fd, {limits.maxSize, limits.deadline ? std::min(*limits.deadline, whole) : whole});
}

Result<std::optional<std::string>> readMessage(int fd, const ReadLimits& limits) {
  const auto& deadline = limits.deadline;
  std::string header;
  int got = readFully(fd, header, 4, deadline);
  if (got == 0) return std::optional<std::string>();
  if (got < 0) return std::unexpected(posixError(errno, "recv"));
  std::uint32_t size = 0;
  for (char c : header) size = (size << 8) | static_cast<unsigned char>(c);
  if (size > std::min(limits.maxSize, kMaxMessage)) return std::unexpected(protocolError(kTooLong));
  std::string payload;
  if (size > 0 && readFully(fd, payload, size, deadline) != 1) {
    return std::unexpected(posixError(errno == 0 ? EPIPE : errno, "recv"));
  }
  return std::optional<std::string>(std::move(payload));
}

bool tooLong(const Error& error) { return error == tooLongError(); }

Error tooLongError() { return protocolError(kTooLong); }

Error protocolError(std::string_view what) {
  Error error{std::string(NSCocoaErrorDomain), 4864, {}};  // NSPropertyListReadCorruptError's family: bad data
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                         "The file-provider service received a malformed message: " + std::string(what) + ".");
  return error;
}

}  // namespace orvik::wire
