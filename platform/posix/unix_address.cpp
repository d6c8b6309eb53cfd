#include "platform/posix/unix_address.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik {
namespace {

constexpr std::size_t kPathField = sizeof(sockaddr_un::sun_path);

// The address of one socket path, and the folder descriptor it goes
// through when the path is too long for the address itself; the descriptor
// stays open for as long as the address is used and is closed with it.
class Address {
 public:
  explicit Address(std::string_view path) {
    address_.sun_family = AF_UNIX;
    // An empty path (or one with a NUL) would name a socket of Linux's
    // abstract namespace instead of a file.
    if (path.empty() || path.find('\0') != std::string_view::npos) {
      errno = ENOENT;
      return;
    }
    if (path.size() < kPathField) {
      std::memcpy(address_.sun_path, path.data(), path.size());
      ok_ = true;
      return;
    }
    reachThroughFolder(path);
  }
  ~Address() {
    if (folder_ >= 0) ::close(folder_);
  }
  Address(const Address&) = delete;
  Address& operator=(const Address&) = delete;

  // When false, errno says why.
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  [[nodiscard]] socklen_t size() const { return sizeof address_; }

 private:
  void reachThroughFolder([[maybe_unused]] std::string_view path) {
#ifdef __linux__
    // The kernel resolves /proc/self/fd/N as the folder that descriptor N
    // holds, so the socket is reached where it is, whatever the folder's
    // path. Changing the working folder instead would move every thread of
    // the process along.
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos && slash > 0 && path.size() <= maxUnixSocketPath()) {
      std::string folder(path.substr(0, slash));
      int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return;
      std::string via = "/proc/self/fd/" + std::to_string(fd) + std::string(path.substr(slash));
      if (via.size() < kPathField) {
        std::memcpy(address_.sun_path, via.data(), via.size());
        folder_ = fd;
        ok_ = true;
        return;
      }
      ::close(fd);
    }
#endif
    errno = ENAMETOOLONG;
  }

  sockaddr_un address_{};
  int folder_ = -1;
  bool ok_ = false;
};

int streamSocket(bool nonblocking) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (nonblocking) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
#endif
}

int closeKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

}  // namespace

std::size_t maxUnixSocketPath() {
#ifdef __linux__
  return PATH_MAX - 1;
#else
  return kPathField - 1;
#endif
}

int connectUnixSocket(std::string_view path) {
  Address address(path);
  if (!address.ok()) return -1;
  // A blocking connect to a listener whose queue is full waits until the
  // listener accepts, without any limit: a stopped peer would hold the
  // caller for good. Without blocking, Linux refuses such a connection with
  // EAGAIN, and the caller treats it as it treats a peer that is not there.
  int fd = streamSocket(true);
  if (fd < 0) return -1;
  if (::connect(fd, address.get(), address.size()) != 0) {
    // EINPROGRESS (which Unix-domain sockets do not give on Linux or the
    // BSDs) would leave a connection half made: it counts as a refusal too.
    if (errno == EINPROGRESS || errno == EINTR) errno = EAGAIN;
    return closeKeepingErrno(fd);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return closeKeepingErrno(fd);
  return fd;
}

int bindUnixSocket(int fd, std::string_view path) {
  Address address(path);
  if (!address.ok()) return -1;
  return ::bind(fd, address.get(), address.size());
}

}  // namespace orvik
