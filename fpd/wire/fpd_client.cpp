#include "fpd/wire/fpd_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/posix/child_process.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/unix_address.h"
#include "platform/posix/unix_listener.h"
#include "platform/posix/xdg.h"

namespace orvik {

Error serviceNotRunningError() {
  // The code is the one macOS gives when its file-provider daemon cannot be
  // reached over its connection (NSXPCConnectionInvalid).
  Error error{std::string(NSCocoaErrorDomain), 4099, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "The file-provider service is not running.");
  return error;
}

}  // namespace orvik

namespace orvik::fpd_client {
namespace {

// After a start, the service may still be coming up when another client
// started it at the same moment: try for about two seconds.
constexpr int kConnectAttempts = 100;
constexpr auto kConnectInterval = std::chrono::milliseconds(20);
// Connections a request is tried on when the service drops each before the
// request could be written (a flood of connections swamps it).
constexpr int kWriteAttempts = 10;

int connectOnce(const std::string& path) {
  // A service whose queue is full (stopped, or swamped) refuses at once, as
  // one that is not there does.
  int fd = connectUnixSocket(path);
  if (fd < 0) return -1;
  // Only a service of our own user may answer: the folder is the user's,
  // but root could have put a socket there.
  auto uid = peerUser(fd);
  if (!uid || *uid != ::getuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `program --daemon` and waits for it, until the deadline at most: it
// exits once the service listens (0) or gave up (non-zero). The child
// inherits none of our descriptors, so that a service started from the tool
// does not hold the tool's output pipe open.
bool startService(const Deadline& deadline) {
  ChildOptions options;
  options.program = serviceProgram();
  if (::access(options.program.c_str(), X_OK) != 0) return false;
  options.arguments = {"--daemon"};
  auto child = ChildProcess::start(options);
  if (!child) return false;
  int status = 0;
  if (!deadline) {
    status = child->wait();
  } else {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - orvik::realClock().now());
    auto ended = child->waitFor(std::max(left, std::chrono::milliseconds(0)));
    // The starter is only the parent of the detached service, waiting for
    // its word: ending it leaves a service that does come up running, and
    // nothing of ours behind.
    if (!ended) {
      child->kill();
      return false;
    }
    status = *ended;
  }
  return exitStatusOf(status) == 0;
}

bool passed(const Deadline& deadline) { return deadline && orvik::realClock().now() >= *deadline; }

// The request with the client's deadline added under "deadline": the
// monotonic clock's reading in milliseconds (steady_clock is
// CLOCK_MONOTONIC on Linux, the one clock that every process of the
// machine reads alike and nobody sets), by which the client stops waiting.
// The service serves no request past it. Requests are objects written by
// wire::Writer, so the key goes before the closing brace; anything else is
// sent as it is, and refused by the service as it would be anyway.
std::string withDeadline(const std::string& request, std::chrono::steady_clock::time_point deadline) {
  if (request.size() < 2 || request.front() != '{' || request.back() != '}') return request;
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  std::string field = "\"deadline\":" + std::to_string(milliseconds);
  std::string_view inside(request.data() + 1, request.size() - 2);
  bool empty = inside.find_first_not_of(" \t\r\n") == std::string_view::npos;
  return request.substr(0, request.size() - 1) + (empty ? "" : ",") + field + "}";
}

}  // namespace

std::optional<Paths> servicePaths() {
  auto state = xdg::stateHome();
  if (!state) return std::nullopt;
  Paths paths;
  paths.stateDir = *state + "/orvik-fpd";
  paths.socket = paths.stateDir + "/control.sock";
  paths.lock = paths.stateDir + "/fpd.lock";
  paths.registry = paths.stateDir + "/registry.json";
  paths.log = paths.stateDir + "/fpd.log";
  return paths;
}

std::string serviceProgram() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    std::string self(buffer, static_cast<std::size_t>(n));
    auto slash = self.find_last_of('/');
    if (slash != std::string::npos) {
      std::string beside = self.substr(0, slash + 1) + "fpd";
      if (beside != self && ::access(beside.c_str(), X_OK) == 0) return beside;
    }
  }
  return std::string(kServiceInstallPath);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Connection> connect(bool startIfNeeded, const Deadline& deadline) {
  auto paths = servicePaths();
  if (!paths) return std::unexpected(serviceNotRunningError());
  if (int fd = connectOnce(paths->socket); fd >= 0) return Connection(fd);
  if (!startIfNeeded || !startService(deadline)) return std::unexpected(serviceNotRunningError());
  for (int attempt = 1; attempt <= kConnectAttempts && !passed(deadline); ++attempt) {
    if (int fd = connectOnce(paths->socket); fd >= 0) return Connection(fd);
    // A service that was ending when we started ours held the lock, so ours
    // stood down: start again now and then.
    if (attempt % 10 == 0 && !startService(deadline)) break;
    orvik::realClock().sleepFor(kConnectInterval);
  }
  return std::unexpected(serviceNotRunningError());
}

Error serviceNotAnsweringError() {
  Error error{std::string(NSCocoaErrorDomain), 4099, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "The file-provider service did not answer in time.");
  return error;
}

Error serviceStillChangingError() {
  Error error{std::string(NSCocoaErrorDomain), 4099, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                         "The file-provider service began the change but did not finish it in time; it goes on with it.");
  return error;
}

Result<wire::Message> call(const std::string& request, bool startIfNeeded, int answerSeconds,
                           const std::function<void(const wire::Message&)>& onProgress) {
  return call(request, CallOptions{startIfNeeded, answerSeconds, 0, onProgress});
}

Result<wire::Message> call(const std::string& request, const CallOptions& options) {
  // One deadline for all of it: connecting, starting the service, writing
  // the request and reading the whole answer, so that a service that is
  // stopped, swamped or answers a byte at a time is reported in time.
  Deadline deadline;
  if (options.answerSeconds > 0) {
    deadline = orvik::realClock().now() + std::chrono::seconds(options.answerSeconds);
  }
  const std::string& sent = deadline ? withDeadline(request, *deadline) : request;
  std::optional<Connection> connection;
  for (int attempt = 1;; ++attempt) {
    auto made = connect(options.startIfNeeded, deadline);
    if (!made) return std::unexpected(made.error());
    connection.emplace(std::move(*made));
    if (deadline) {
      // A request is small enough for the socket's buffer; the limit only
      // keeps a write from waiting past the deadline.
      auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - orvik::realClock().now());
      timeval limit{};
      limit.tv_sec = std::max<std::int64_t>(1, left.count());
      (void)::setsockopt(connection->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    auto written = wire::writeMessage(connection->fd(), sent);
    if (written) break;
    // The service closed the connection before the request was written
    // whole, so it never served it: while a flood of connections swamps
    // the service, it drops those that have sent nothing to make room, and
    // on a loaded machine this one may not have written by then. The
    // request goes again on a new connection. One written whole is never
    // sent twice: only its answer can tell whether it was served.
    bool closed = written.error().domain == NSPOSIXErrorDomain &&
                  (written.error().code == EPIPE || written.error().code == ECONNRESET);
    if (!closed || attempt == kWriteAttempts || passed(deadline)) return std::unexpected(serviceNotRunningError());
  }
  bool begun = false;
  Deadline next = deadline;  // by when the next message must be whole
  for (;;) {
    wire::ReadLimits limits{wire::kMaxMessage, next};
    auto answer = options.messageSeconds > 0
                      ? wire::readMessage(connection->fd(), limits, std::chrono::seconds(options.messageSeconds))
                      : wire::readMessage(connection->fd(), limits);
    if (!answer && (answer.error().code == EAGAIN || answer.error().code == EWOULDBLOCK)) {
      return std::unexpected(begun ? serviceStillChangingError() : serviceNotAnsweringError());
    }
    if (!answer || !*answer) return std::unexpected(serviceNotRunningError());
    auto message = wire::parseMessage(**answer);
    if (!message) return std::unexpected(message.error());
    if (!wire::has(message->object(), "ok")) {
      if (wire::boolean(message->object(), "begun") == true) {
        begun = true;
        continue;
      }
      if (wire::has(message->object(), "progress")) {
        if (options.messageSeconds > 0) {
          auto report = orvik::realClock().now() + std::chrono::seconds(options.messageSeconds);
          next = deadline ? std::min(*deadline, report) : report;
        }
        if (options.onProgress) options.onProgress(*message);
        continue;
      }
    }
    if (wire::boolean(message->object(), "ok") != true) {
      if (auto error = wire::object(message->object(), "error")) return std::unexpected(wire::readError(*error));
      return std::unexpected(wire::protocolError("an answer without \"ok\""));
    }
    return message;
  }
}

}  // namespace orvik::fpd_client
