#include "platform/posix/descriptor_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik {
namespace {

// On a socket, send with MSG_NOSIGNAL gives EPIPE instead of SIGPIPE. Where
// the flag does not exist (macOS) the socket itself is set up not to signal
// (SO_NOSIGPIPE), and plain writes are what remains.
ssize_t writeOnce(int fd, std::string_view data, bool& socket) {
#ifdef MSG_NOSIGNAL
  if (socket) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    socket = false;
  }
#else
  socket = false;
#endif
  return ::write(fd, data.data(), data.size());
}

}  // namespace

ssize_t writeSome(int fd, std::string_view data) {
  bool socket = true;
  for (;;) {
    ssize_t n = writeOnce(fd, data, socket);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int writeAll(int fd, std::string_view data, std::optional<Deadline> deadline) {
  bool socket = true;
  while (!data.empty()) {
    if (deadline && std::chrono::steady_clock::now() > *deadline) return ETIMEDOUT;
    ssize_t n = writeOnce(fd, data, socket);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing of a non-empty buffer would repeat for ever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ssize_t readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t readSomeAt(int fd, void* buffer, std::size_t size, off_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t readFull(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = readSome(fd, bytes + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

int readToEnd(int fd, std::string& text, std::size_t limit) {
  const std::size_t start = text.size();
  char buffer[4096];
  for (;;) {
    ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() - start > limit) return EFBIG;
  }
}

Result<Pipe> openPipe(bool nonblocking) {
  int fds[2] = {-1, -1};
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return std::unexpected(posixError(errno, "pipe"));
#else
  if (::pipe(fds) != 0) return std::unexpected(posixError(errno, "pipe"));
  for (int fd : fds) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (nonblocking) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#endif
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

int pollFor(std::span<pollfd> fds, int timeoutMilliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int wait = timeoutMilliseconds;
  for (;;) {
    int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
    if (ready >= 0 || errno != EINTR) return ready;
    if (timeoutMilliseconds < 0) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
}

}  // namespace orvik
