// How programs reach the Linux file-provider service: where its files live,
// the control-socket exchange with its peer check, and its start on demand.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fpd/wire/message.h"
#include "base/error.h"

namespace orvik {

// The error of a call that could not reach the file-provider service.
Error serviceNotRunningError();

}  // namespace orvik

namespace orvik::fpd_client {

// Where the service's program is installed. A client looks first beside its
// own executable (so that a build tree's programs use the build tree's
// service), then here.
inline constexpr std::string_view kServiceInstallPath = "/usr/local/libexec/orvik/fpd";

// The service's files, all under the user's state directory, in a folder
// that only the user may enter.
struct Paths {
  std::string stateDir;  // <state home>/orvik-fpd, mode 0700
  std::string socket;    // control.sock, mode 0600
  std::string lock;      // fpd.lock: held by the running service
  std::string registry;  // registry.json: extensions and domains
  std::string log;       // fpd.log: the detached service's standard error
};

// Nothing when the user has no state directory.
[[nodiscard]] std::optional<Paths> servicePaths();

// The program to start: fpd beside the running executable when there is
// one, else kServiceInstallPath.
[[nodiscard]] std::string serviceProgram();

// A connected control socket; closes its descriptor once, when destroyed.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// A point in time by which something must be done, or none for no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Connects to the running service. When nobody answers (nothing listens, or
// its queue is full) and startIfNeeded is true, starts the service (its
// program with "--daemon", which returns once the service listens) and
// tries again for a bounded time, never past the deadline. The peer must be
// a process of the same user. Fails with serviceNotRunningError() otherwise.
[[nodiscard]] Result<Connection> connect(bool startIfNeeded = true, const Deadline& deadline = std::nullopt);

// How long one exchange with the service may take.
struct CallOptions {
  // Starts the service when nobody answers.
  bool startIfNeeded = true;
  // 0: no time limit (calls into an extension take as long as the
  // extension takes). Otherwise the exchange returns within this many
  // seconds, all of it counted together (connecting, starting the service,
  // sending, and reading the whole answer), and the request carries that
  // deadline, so that the service does not serve it once it has passed.
  int answerSeconds = 0;
  // A message, once its first byte has come, must be whole within this many
  // seconds (the service writes each in one go), and once the service has
  // sent a progress message, the next one (or the answer) must be whole
  // within this many seconds of it: a service that drips what it sends, or
  // reports once a second and then stops, is given up on. 0: no such limit.
  int messageSeconds = 0;
  // Progress messages before the answer go here (and are skipped without
  // it).
  std::function<void(const wire::Message&)> onProgress;
};

// One request and its answer on a new connection. An answer whose "ok" is
// not true fails with the error it carries under "error". Connection
// failures give serviceNotRunningError(); an answer that did not come in
// time gives serviceNotAnsweringError(), or serviceStillChangingError()
// when the service had said that it began the change the request asked
// for ({"begun": true}).
//
// A service may send messages without "ok" before the answer: each with a
// "progress" object while a long call runs, and "begun" once it has begun
// a change.
[[nodiscard]] Result<wire::Message> call(const std::string& request, const CallOptions& options);
[[nodiscard]] Result<wire::Message> call(const std::string& request, bool startIfNeeded = true,
                                         int answerSeconds = 0,
                                         const std::function<void(const wire::Message&)>& onProgress = nullptr);

// The limit for the domain manager's and pluginkit's requests that change
// the registries (a domain added or removed may mount, unmount or write out
// a folder first): well inside the tool's 25 seconds for each platform
// call, so that a hung service is reported as such.
inline constexpr int kRegistryAnswerSeconds = 20;
// The limit for those that only read them (the domains, an extension's
// state, a domain's folder), which the service answers at once. Shorter, so
// that "status", which asks pluginkit and then the domain manager, is told
// of a hung service within the 25 seconds of one call.
inline constexpr int kQueryAnswerSeconds = 10;

[[nodiscard]] Error serviceNotAnsweringError();
// The service began the change but had not finished it by the deadline; it
// goes on with it.
[[nodiscard]] Error serviceStillChangingError();

}  // namespace orvik::fpd_client
