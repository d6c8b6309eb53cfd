#include "host/server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/answer.h"
#include "platform/linux/xdg.h"
#include "platform/posix/unix_address.h"
#include "protocol/json.h"
#include "protocol/ops.h"

extern char** environ;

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

void sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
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

}  // namespace

Server::Server(Service& service, ServerOptions options) : service_(service), options_(std::move(options)) {
  socketPath_ = options_.container + "/fp.sock";
}

Result<std::unique_ptr<Server>> Server::start(Service& service, ServerOptions options) {
  std::unique_ptr<Server> server(new Server(service, std::move(options)));
  if (auto status = server->listen(); !status) return std::unexpected(status.error());
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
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
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) {
    char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return active_.empty(); });
  std::vector<std::thread> done = std::move(done_);
  lock.unlock();
  for (auto& thread : done) thread.join();
  lock.lock();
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

void Server::acceptLoop() {
  for (;;) {
    std::vector<std::thread> done;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ || static_cast<int>(active_.size()) < options_.maxConnections;
      });
      done = std::move(done_);
      done_.clear();
      if (stopping_) {
        done_ = std::move(done);
        return;
      }
    }
    for (auto& thread : done) thread.join();
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    active_.insert(fd);
    try {
      threads_.emplace(fd, std::thread([this, fd] { serve(fd); }));
    } catch (...) {
      // No thread to be had: drop this connection, keep serving.
      active_.erase(fd);
      ::close(fd);
    }
  }
}

void Server::serve(int fd) {
  try {
    setTimeouts(fd, options_.idleSeconds);
    std::string line;
    char buffer[65536];
    bool complete = false;
    bool tooLong = false;
    bool closedEarly = false;
    // Each read waits at most idleSeconds, and the whole request at most
    // four times that, so a client dripping bytes cannot hold a slot long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4 * options_.idleSeconds);
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) closedEarly = true;
      if (n <= 0) break;
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      auto lf = chunk.find('\n');
      line.append(chunk.substr(0, lf));
      if (line.size() > options_.maxRequest) {
        tooLong = true;
        break;
      }
      if (lf != std::string_view::npos) {
        complete = true;
        break;
      }
    }
    std::string answer;
    if (tooLong) {
      answer = errorAnswer(protocol::kCannotSynchronize, "the request is too long");
    } else if (complete || (closedEarly && !line.empty())) {
      // A request ended by closing the sending side instead of a line feed
      // is served too; one cut off by a time-out is not.
      answer = service_.handle(line, [&] {
        return options_.peerCheck == PeerCheck::kSameUser || runPeerTool(options_.toolPath, fd, 30);
      });
    }
    if (!answer.empty()) {
      answer += '\n';
      sendAll(fd, answer);
    }
  } catch (...) {
    // Out of memory on one connection must not take the host down.
  }
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  active_.erase(fd);
  // A thread cannot join itself: it hands itself to whoever joins next.
  if (auto it = threads_.find(fd); it != threads_.end()) {
    done_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  changed_.notify_all();
}

bool runPeerTool(const std::string& tool, int fd, int timeoutSeconds) {
  int out[2];
  if (tool.empty() || ::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 onto 3 clears close-on-exec, also when fd is 3 already.
  posix_spawn_file_actions_adddup2(&actions, fd, 3);
  std::string arg0 = tool;
  std::string arg1 = "peer";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return false;
  }
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 65536) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  auto document = decodeJsonObject(output);
  if (!document) return false;
  auto ok = json::boolean(document->object(), protocol::kOk);
  return ok && *ok;
}

}  // namespace orvik::host
