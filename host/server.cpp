#include "host/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/answer.h"
#include "host/tool_run.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/directories.h"
#include "protocol/ops.h"

namespace orvik::host {
namespace {

Error failure(std::string message) {
  Error error{std::string(NSPOSIXErrorDomain), 0, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(message));
  return error;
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

Server::Server(RequestHandler& handler, ServerOptions options) : handler_(handler), options_(std::move(options)) {
  socketPath_ = options_.container + "/fp.sock";
}

Result<std::unique_ptr<Server>> Server::start(RequestHandler& handler, ServerOptions options) {
  std::unique_ptr<Server> server(new Server(handler, std::move(options)));
  // The receiving thread never blocks in accept (the listener does not
  // block): a client that goes away between poll and accept would hold
  // everyone else up.
  if (auto status = server->listen(); !status) return std::unexpected(status.error());
  ThreadPool::Limits limits;
  limits.maxThreads = static_cast<std::size_t>(std::max(1, server->options_.maxConnections));
  server->workers_ = std::make_unique<ThreadPool>(limits);
  server->receiveThread_ = std::thread([s = server.get()] { s->receiveLoop(); });
  return server;
}

Status Server::listen() {
  if (auto made = makeDirectories(options_.container, 0700); !made) {
    return std::unexpected(failure("cannot make the container " + options_.container));
  }
  auto listening = UnixListener::open({socketPath_, options_.container + "/fp.lock", 128});
  if (!listening) {
    const Error& error = listening.error();
    if (error.domain == NSPOSIXErrorDomain && error.code == EWOULDBLOCK) {
      return std::unexpected(failure("another host is serving " + options_.container));
    }
    return std::unexpected(error);
  }
  listener_.emplace(std::move(*listening));
  auto wake = openPipe();
  if (!wake) return std::unexpected(wake.error());
  wake_ = std::move(*wake);
  return {};
}

Server::~Server() { stop(); }

void Server::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Requests being served end soon: their peer checks and writes fail.
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_.writeEnd.valid()) (void)writeAll(wake_.writeEnd.get(), "x");
  if (receiveThread_.joinable()) receiveThread_.join();
  // Waits for every request handed to a worker; those not started yet see
  // stopping_ and only close their connection.
  workers_.reset();
  std::lock_guard lock(mutex_);
  // Only our own socket file goes; the lock goes with the server.
  if (listener_) listener_->close();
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
    fds.push_back({listener_->fd(), static_cast<short>(accepting ? POLLIN : 0), 0});
    fds.push_back({wake_.readEnd.get(), POLLIN, 0});
    for (const auto& connection : waiting) fds.push_back({connection.fd, POLLIN, 0});
    if (pollFor(fds, timeout) < 0) break;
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
    // Only the host's own user's processes get this far.
    Descriptor connection = listener_->accept(true);
    if (!connection.valid()) return;  // none left (EAGAIN), or one that went away
    waiting.push_back(Waiting{connection.release(), {}, std::chrono::steady_clock::now(), false});
  }
}

bool Server::receive(Waiting& connection) {
  char buffer[65536];
  for (;;) {
    ssize_t n = readSome(connection.fd, buffer, sizeof buffer);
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
      answer = handler_.handle(line, [&] {
        return options_.peerCheck == PeerCheck::kSameUser || runPeerTool(options_.toolPath, fd, 30);
      });
    }
    if (!answer.empty()) {
      answer += '\n';
      // Each send may stall for the socket's send time-out; the whole answer
      // gets a deadline too, so that a client that reads a byte now and
      // then cannot keep a worker for ever.
      (void)writeAll(fd, answer, std::chrono::steady_clock::now() + std::chrono::seconds(4 * options_.idleSeconds));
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
