#include "host/client.h"

#include <cstring>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix/descriptor_io.h"

namespace orvik::host {
namespace {

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view text) { return writeAll(fd, text) == 0; }

// Reads as the extension does: stop when a chunk ends in a line feed, at
// close, at an error or after timeoutSeconds of silence.
void readAnswer(int fd, int timeoutSeconds, RawAnswer& answer) {
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (pollFor(std::span(&p, 1), timeoutSeconds * 1000) <= 0) return;
    ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n <= 0) {
      answer.closed = true;
      return;
    }
    answer.bytes.append(buffer, static_cast<std::size_t>(n));
    if (buffer[n - 1] == '\n' || answer.bytes.size() > (64u << 20)) return;
  }
}

}  // namespace

RawAnswer rawExchange(const std::string& socketPath, std::string_view request, int timeoutSeconds, bool holdOpen) {
  RawAnswer answer;
  int fd = connectTo(socketPath);
  if (fd < 0) return answer;
  answer.connected = true;
  // A host may answer and close before it has read everything (a request
  // that is too long): what it sent is still there to read.
  if (sendAll(fd, request) && !holdOpen) ::shutdown(fd, SHUT_WR);
  readAnswer(fd, timeoutSeconds, answer);
  ::close(fd);
  return answer;
}

IdleConnection::IdleConnection(const std::string& socketPath) : fd_(connectTo(socketPath)) {}

IdleConnection::~IdleConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool IdleConnection::closedWithin(int seconds) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (pollFor(std::span(&p, 1), seconds * 1000) <= 0) return false;
  char byte;
  return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
}

bool IdleConnection::send(std::string_view text) { return fd_ >= 0 && sendAll(fd_, text); }

std::string IdleConnection::exchange(std::string_view text, int timeoutSeconds) {
  RawAnswer answer;
  if (fd_ < 0 || !sendAll(fd_, text)) return {};
  readAnswer(fd_, timeoutSeconds, answer);
  return answer.bytes;
}

}  // namespace orvik::host
