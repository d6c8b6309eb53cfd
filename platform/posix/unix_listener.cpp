#include "platform/posix/unix_listener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/posix/descriptor_io.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/unix_address.h"

namespace orvik {
namespace {

// An error of the system's domain with a sentence of our own, for the
// conditions that no single call's errno describes.
Error refusal(int code, std::string message) {
  Error error{std::string(NSPOSIXErrorDomain), code, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(message));
  return error;
}

int streamSocket() {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
#endif
}

// The folder a path lies in, its links resolved; empty when it cannot be.
std::string realFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  char resolved[PATH_MAX];
  return ::realpath(folder.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

// Whether the listening socket fd is bound to the file at path: the path
// it was bound to (a service manager binds the whole path) names the same
// file as path, the folders' links resolved.
bool bindsPath(int fd, const std::string& path) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sun_family != AF_UNIX) {
    return false;
  }
  std::size_t length = size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  std::string bound(address.sun_path, ::strnlen(address.sun_path, length));
  auto name = [](const std::string& file) { return file.substr(file.find_last_of('/') + 1); };
  if (bound.empty() || name(bound) != name(path)) return false;
  auto mine = realFolder(path);
  return !mine.empty() && realFolder(bound) == mine;
}

}  // namespace

std::optional<uid_t> peerUser(int fd) {
#ifdef SO_PEERCRED
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return std::nullopt;
  return peer.uid;
#else
  uid_t user = 0;
  gid_t group = 0;
  if (::getpeereid(fd, &user, &group) != 0) return std::nullopt;
  return user;
#endif
}

bool peerIsOwnUser(int fd) {
  auto user = peerUser(fd);
  return user && *user == ::geteuid();
}

bool socketAnswers(std::string_view path) {
  Descriptor connection(connectUnixSocket(path));
  return connection.valid() || errno == EAGAIN;
}

Result<UnixListener> UnixListener::open(UnixListenerOptions options) {
  UnixListener listener(std::move(options));
  if (auto status = listener.lockAndListen(); !status) return std::unexpected(status.error());
  return listener;
}

Result<UnixListener> UnixListener::adopt(int fd, UnixListenerOptions options) {
  UnixListener listener(std::move(options));
  listener.socket_.reset(fd);
  if (auto locked = listener.lock(); !locked) return std::unexpected(locked.error());
  const std::string& socketPath = listener.options_.socketPath;
  // Only the socket that clients find at the path is of any use.
  if (!bindsPath(fd, socketPath)) return std::unexpected(refusal(EADDRNOTAVAIL, "the socket handed over is not " + socketPath));
  // Accepting never blocks (whoever made it only waits for it to become
  // readable, which this does not change).
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(posixError(errno, "fcntl " + socketPath));
  }
  struct stat info {};
  if (::stat(socketPath.c_str(), &info) != 0) return std::unexpected(posixError(errno, "stat " + socketPath));
  if ((info.st_mode & 077) != 0 && ::chmod(socketPath.c_str(), 0600) != 0) {
    return std::unexpected(posixError(errno, "chmod " + socketPath));
  }
  listener.device_ = info.st_dev;
  listener.inode_ = info.st_ino;
  return listener;
}

bool UnixListener::socketFileIsOurs() const {
  struct stat info {};
  return inode_ != 0 && ::stat(options_.socketPath.c_str(), &info) == 0 && info.st_dev == device_ &&
         info.st_ino == inode_;
}

Status UnixListener::lock() {
  const std::string& lockPath = options_.lockPath;
  lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_.valid()) return std::unexpected(posixError(errno, "open " + lockPath));
  // One that holds it and is on its way out lets it go within the wait.
  Clock& clock = realClock();
  const auto until = clock.now() + options_.lockWait;
  while (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || clock.now() >= until) {
      return std::unexpected(posixError(errno, "lock " + lockPath));
    }
    clock.sleepFor(std::chrono::milliseconds(50));
  }
  // The lock file names the process that holds it, for whoever wants to
  // stop it.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock_.get(), 0) == 0) (void)!::pwrite(lock_.get(), pid.data(), pid.size(), 0);
  return {};
}

Status UnixListener::lockAndListen() {
  const std::string& socketPath = options_.socketPath;
  if (auto locked = lock(); !locked) return locked;

  struct stat info {};
  if (::lstat(socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return std::unexpected(refusal(ENOTSOCK, socketPath + " exists and is not a socket"));
    if (socketAnswers(socketPath)) {
      return std::unexpected(refusal(EADDRINUSE, "something already answers on " + socketPath));
    }
    // Nobody listens: a socket left by a server that died.
    ::unlink(socketPath.c_str());
  }

  socket_.reset(streamSocket());
  if (!socket_.valid()) return std::unexpected(posixError(errno, "socket"));
  // Owner-only from the first moment: the umask covers the window before
  // the chmod.
  mode_t old = ::umask(0177);
  int rc = bindUnixSocket(socket_.get(), socketPath);
  int bindErrno = errno;
  ::umask(old);
  if (rc != 0) return std::unexpected(posixError(bindErrno, "bind " + socketPath));
  bound_ = true;
  if (::lstat(socketPath.c_str(), &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
  if (::chmod(socketPath.c_str(), 0600) != 0) return std::unexpected(posixError(errno, "chmod " + socketPath));
  if (::listen(socket_.get(), options_.backlog) != 0) return std::unexpected(posixError(errno, "listen"));
  return {};
}

UnixListener::UnixListener(UnixListener&& other) noexcept
    : options_(std::move(other.options_)), lock_(std::move(other.lock_)), socket_(std::move(other.socket_)),
      device_(other.device_), inode_(other.inode_), bound_(std::exchange(other.bound_, false)) {}

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    close();
    options_ = std::move(other.options_);
    lock_ = std::move(other.lock_);
    socket_ = std::move(other.socket_);
    device_ = other.device_;
    inode_ = other.inode_;
    bound_ = std::exchange(other.bound_, false);
  }
  return *this;
}

UnixListener::~UnixListener() { close(); }

Descriptor UnixListener::accept(bool nonblocking) {
  for (;;) {
#ifdef SOCK_CLOEXEC
    Descriptor connection(
        ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0)));
#else
    Descriptor connection(::accept(socket_.get(), nullptr, nullptr));
    if (connection.valid()) {
      (void)::fcntl(connection.get(), F_SETFD, FD_CLOEXEC);
      if (nonblocking) (void)::fcntl(connection.get(), F_SETFL, ::fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
    }
#endif
    if (!connection.valid()) {
      if (errno == EINTR) continue;
      return connection;
    }
    if (peerIsOwnUser(connection.get())) return connection;
  }
}

void UnixListener::removeSocketFile() {
  if (!bound_) return;
  bound_ = false;
  struct stat info {};
  if (::lstat(options_.socketPath.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
    ::unlink(options_.socketPath.c_str());
  }
}

void UnixListener::close() {
  removeSocketFile();
  socket_.reset();
}

}  // namespace orvik
