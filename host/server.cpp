#include "host/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/answer.h"
#include "host/watch/tool_run.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/directories.h"
#include "platform/posix/posix_clock.h"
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
  ReceiverLimits limits;
  limits.maxWaiting = static_cast<std::size_t>(std::max(1, options_.maxWaiting));
  limits.firstByte = std::chrono::seconds(std::min(options_.firstByteSeconds, options_.idleSeconds));
  limits.whole = std::chrono::seconds(options_.idleSeconds);
  // Only the host's own user's processes get further than being taken in.
  UnixReceiver receiver(listener_->fd(), lineFraming(options_.maxRequest), limits, peerIsOwnUser);
  receiver.watch(wake_.readEnd.get());
  for (;;) {
    Round round = receiver.round(std::chrono::seconds(60), [this](Received received) { dispatch(std::move(received)); });
    if (round.failed || !round.ready.empty()) break;
  }
}

void Server::dispatch(Received received) {
  // The worker writes with blocking sends, each bounded by the send time-out.
  int fd = received.connection.release();
  setTimeouts(fd, options_.idleSeconds);
  {
    std::lock_guard lock(mutex_);
    active_.insert(fd);
  }
  workers_->submit([this, fd, line = std::move(received.request), tooLong = received.tooLong] { serve(fd, line, tooLong); });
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
      (void)writeAll(fd, answer, orvik::realClock().now() + std::chrono::seconds(4 * options_.idleSeconds));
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
