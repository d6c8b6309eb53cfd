#include "host/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/answer.h"
#include "host/tool_run.h"
#include "platform/linux/xdg.h"
#include "platform/posix/unix_address.h"
#include "protocol/ops.h"

namespace orvik::host {
namespace {

Error failure(std::string message) {
  Error error{std::string(NSPOSIXErrorDomain), 0, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(message));
  return error;
}

// Whether something accepts connections on path. A listener whose queue is
// full is there all the same.
bool answers(const std::string& path) {
  int fd = connectUnixSocket(path);
  if (fd < 0) return errno == EAGAIN;
  ::close(fd);
  return true;
}

// Each send may stall for the socket's send time-out; the whole answer gets
// a deadline too, so that a client that reads a byte now and then cannot
// keep a worker for ever.
void sendAll(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  while (!text.empty()) {
    if (std::chrono::steady_clock::now() > deadline) return;
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void setTimeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// How long a connection may wait for its request before a new one may push
// it out of a full waiting list.
constexpr auto kEvictionGrace = std::chrono::seconds(1);

}  // namespace

Server::Server(Service& service, ServerOptions options) : service_(service), options_(std::move(options)) {
  socketPath_ = options_.container + "/fp.sock";
}

Result<std::unique_ptr<Server>> Server::start(Service& service, ServerOptions options) {
  std::unique_ptr<Server> server(new Server(service, std::move(options)));
  if (auto status = server->listen(); !status) return std::unexpected(status.error());
  // The receiving thread must never block in accept: a client that goes
  // away between poll and accept would hold everyone else up.
  int flags = ::fcntl(server->listener_, F_GETFL);
  if (flags < 0 || ::fcntl(server->listener_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(posixError(errno, "fcntl"));
  }
  ThreadPool::Limits limits;
  limits.maxThreads = static_cast<std::size_t>(std::max(1, server->options_.maxConnections));
  server->workers_ = std::make_unique<ThreadPool>(limits);
  server->receiveThread_ = std::thread([s = server.get()] { s->receiveLoop(); });
  return server;
}

Status Server::listen() {
  if (!xdg::makeDirectories(options_.container, 0700)) {
    return std::unexpected(failure("cannot make the container " + options_.container));
  }
  const std::string lockPath = options_.container + "/fp.lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return std::unexpected(posixError(errno, "open " + lockPath));
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(failure("another host is serving " + options_.container));
  }
  // The lock file names the host that holds it, for whoever wants to stop it.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_, 0) == 0) (void)!::pwrite(lockFd_, pid.data(), pid.size(), 0);
  struct stat info {};
  if (::lstat(socketPath_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return std::unexpected(failure(socketPath_ + " exists and is not a socket"));
    if (answers(socketPath_)) return std::unexpected(failure("something already answers on " + socketPath_));
    ::unlink(socketPath_.c_str());
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return std::unexpected(posixError(errno, "socket"));
  // Owner-only from the first moment: the umask covers the window before
  // the chmod.
  mode_t old = ::umask(0177);
  // A container under a long home has a socket path longer than the address
  // holds: it is bound through its folder then, where the extension finds it.
  int rc = bindUnixSocket(listener_, socketPath_);
  int bindErrno = errno;
  ::umask(old);
  if (rc != 0) return std::unexpected(posixError(bindErrno, "bind " + socketPath_));
  bound_ = true;
  ::chmod(socketPath_.c_str(), 0600);
  if (::listen(listener_, 128) != 0) return std::unexpected(posixError(errno, "listen"));
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected(posixError(errno, "pipe"));
  return {};
}

Server::~Server() {
  stop();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

void Server::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Requests being served end soon: their peer checks and writes fail.
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) {
    char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
  if (receiveThread_.joinable()) receiveThread_.join();
  // Waits for every request handed to a worker; those not started yet see
  // stopping_ and only close their connection.
  workers_.reset();
  std::lock_guard lock(mutex_);
  if (bound_) {
    // Only our own socket file: nobody else can have replaced it while we
    // held the lock.
    ::unlink(socketPath_.c_str());
    bound_ = false;
  }
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

void Server::receiveLoop() {
  std::vector<Waiting> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    // Drop whoever is past a deadline, and find the nearest one.
    const auto now = std::chrono::steady_clock::now();
    const auto firstByte = std::chrono::seconds(std::min(options_.firstByteSeconds, options_.idleSeconds));
    const auto whole = std::chrono::seconds(options_.idleSeconds);
    auto nearest = std::chrono::steady_clock::time_point::max();
    std::erase_if(waiting, [&](const Waiting& connection) {
      auto deadline = connection.accepted + (connection.heard ? whole : firstByte);
      if (deadline <= now) {
        ::close(connection.fd);
        return true;
      }
      nearest = std::min(nearest, deadline);
      return false;
    });
    // With every place taken, a new connection may only push out one that
    // has had a while to send its request; until then new ones wait in the
    // backlog, so that a burst of real requests never pushes out its own.
    const bool full = static_cast<int>(waiting.size()) >= std::max(1, options_.maxWaiting);
    const bool accepting = !full || waiting.front().accepted + kEvictionGrace <= now;
    if (!accepting) nearest = std::min(nearest, waiting.front().accepted + kEvictionGrace);
    int timeout = -1;
    if (nearest != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 1, 60000));
    }
    fds.clear();
    fds.push_back({listener_, static_cast<short>(accepting ? POLLIN : 0), 0});
    fds.push_back({wake_[0], POLLIN, 0});
    for (const auto& connection : waiting) fds.push_back({connection.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    // The connections first, then the listener: new ones join the next round.
    std::vector<Waiting> still;
    still.reserve(waiting.size());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (fds[i + 2].revents == 0 || receive(waiting[i])) still.push_back(std::move(waiting[i]));
    }
    waiting = std::move(still);
    if ((fds[0].revents & POLLIN) != 0) acceptAll(waiting);
  }
  for (const auto& connection : waiting) ::close(connection.fd);
}

void Server::acceptAll(std::vector<Waiting>& waiting) {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    if (static_cast<int>(waiting.size()) >= std::max(1, options_.maxWaiting)) {
      // The oldest has had the longest to send its request; once that is
      // more than the grace, a real client would have sent it, so it is not
      // a real one.
      if (waiting.front().accepted + kEvictionGrace > now) return;
      ::close(waiting.front().fd);
      waiting.erase(waiting.begin());
    }
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // none left (EAGAIN), or one that went away
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    waiting.push_back(Waiting{fd, {}, std::chrono::steady_clock::now(), false});
  }
}

bool Server::receive(Waiting& connection) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      // A request ended by closing the sending side instead of a line feed
      // is served too; a connection that closes or fails with nothing sent
      // is dropped.
      if (n == 0 && !connection.bytes.empty()) {
        dispatch(connection.fd, std::move(connection.bytes), false);
      } else {
        ::close(connection.fd);
      }
      return false;
    }
    connection.heard = true;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    connection.bytes.append(chunk.substr(0, lf));
    if (connection.bytes.size() > options_.maxRequest) {
      dispatch(connection.fd, {}, true);
      return false;
    }
    if (lf != std::string_view::npos) {
      dispatch(connection.fd, std::move(connection.bytes), false);
      return false;
    }
  }
}

void Server::dispatch(int fd, std::string line, bool tooLong) {
  // The worker writes with blocking sends, each bounded by the send time-out.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  setTimeouts(fd, options_.idleSeconds);
  {
    std::lock_guard lock(mutex_);
    active_.insert(fd);
  }
  workers_->submit([this, fd, line = std::move(line), tooLong] { serve(fd, line, tooLong); });
}

void Server::serve(int fd, const std::string& line, bool tooLong) {
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
  }
  try {
    std::string answer;
    if (stopping) {
      // The host is going away: no new work on the store.
    } else if (tooLong) {
      answer = errorAnswer(protocol::kCannotSynchronize, "the request is too long");
    } else {
      answer = service_.handle(line, [&] {
        return options_.peerCheck == PeerCheck::kSameUser || runPeerTool(options_.toolPath, fd, 30);
      });
    }
    if (!answer.empty()) {
      answer += '\n';
      sendAll(fd, answer, std::chrono::steady_clock::now() + std::chrono::seconds(4 * options_.idleSeconds));
    }
  } catch (...) {
    // Out of memory on one connection must not take the host down.
  }
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  active_.erase(fd);
}

bool runPeerTool(const std::string& tool, int fd, int timeoutSeconds) {
  return toolSaidOk(runTool(tool, {"peer"}, fd, std::chrono::seconds(timeoutSeconds)));
}

}  // namespace orvik::host
