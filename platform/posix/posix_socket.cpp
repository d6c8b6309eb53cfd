#include "platform/posix/posix_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/posix/descriptor_io.h"
#include "platform/posix/unix_address.h"

namespace orvik {
namespace {

class PosixUnixSocket final : public UnixSocket {
 public:
  explicit PosixUnixSocket(int fd) : fd_(fd) {}
  PosixUnixSocket(const PosixUnixSocket&) = delete;
  PosixUnixSocket& operator=(const PosixUnixSocket&) = delete;
  // close is never retried: on Linux the descriptor is gone even when close
  // reports EINTR, and a retry could close a descriptor another thread opened.
  ~PosixUnixSocket() override { ::close(fd_); }

  void setTimeouts(int receiveSeconds, int sendSeconds) override {
#ifdef SO_NOSIGPIPE
    // macOS: writes to a closed peer fail with EPIPE instead of signalling.
    int one = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    timeval receive{};
    receive.tv_sec = receiveSeconds;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    timeval send{};
    send.tv_sec = sendSeconds;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  }

  IoResult write(std::span<const std::byte> data) override {
    ssize_t n = writeSome(fd_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (n >= 0) return {n, 0};
    return {0, errno};
  }

  IoResult read(std::span<std::byte> buffer) override {
    ssize_t n = readSome(fd_, buffer.data(), buffer.size());
    if (n >= 0) return {n, 0};
    return {0, errno};
  }

 private:
  int fd_;
};

}  // namespace

std::size_t PosixUnixSockets::maxPathLength() const { return maxUnixSocketPath(); }

std::unique_ptr<UnixSocket> PosixUnixSockets::connect(std::string_view path) {
  int fd = connectUnixSocket(path);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixUnixSocket>(fd);
}

std::unique_ptr<UnixSocket> adoptSocket(int fd) {
  return std::make_unique<PosixUnixSocket>(fd);
}

}  // namespace orvik
