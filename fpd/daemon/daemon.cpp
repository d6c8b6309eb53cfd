#include "fpd/daemon/daemon.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "fpd/daemon/control_answers.h"
#include "fpd/daemon/daemon_support.h"
#include "fpd/daemon/fpd_log.h"
#include "platform/file_provider_error_codes.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/thread_pool.h"
#include "platform/posix/unix_address.h"
#include "platform/posix/unix_listener.h"

namespace orvik::fpd {
namespace {

using Object = simdjson::dom::object;

// How long a client may take to send its whole request, and we to send the
// answer, before the connection is dropped; the call itself is not limited.
constexpr int kRequestSeconds = 10;
// A client that has sent nothing this long after connecting is dropped (the
// service's clients write at once).
constexpr auto kFirstByte = std::chrono::seconds(5);
// Connections still sending their request, at most; beyond them the one
// that has sent nothing, or least, for longest goes.
constexpr std::size_t kMaxWaiting = 256;
// A request or answer this large leaves memory behind that is worth giving
// back to the system once it is served.
constexpr std::size_t kLargeMessage = std::size_t{256} << 10;
// A control request is a few hundred bytes; anything longer is refused
// before it is read, whatever its header announces.
constexpr std::size_t kMaxRequest = std::size_t{1} << 20;
// Requests served at once; further whole ones wait for a thread.
constexpr std::size_t kMaxServed = 64;
// A service without domains ends after this long without a request.
constexpr auto kIdleExit = std::chrono::seconds(60);
constexpr int kIdleCheckMilliseconds = 1000;
// How often the service looks whether its socket is still in its place.
constexpr auto kSocketCheckInterval = std::chrono::seconds(1);
// How long a service started with the manager's socket waits for the lock
// of one that is on its way out (unmounting, letting its extension
// processes go).
constexpr std::chrono::milliseconds kHandOverWait = std::chrono::seconds(30);

}  // namespace

Daemon::Daemon(fpd_client::Paths paths, std::string dataDir, std::unique_ptr<DomainPresenter> presenter)
    : paths_(std::move(paths)), dataDir_(std::move(dataDir)), registry_(paths_.registry),
      presenter_(std::move(presenter)) {
  setMemoryPolicy();
}

Daemon::~Daemon() {
  stop();
  processes_.clear();
  listener_.reset();
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

Result<Daemon::Started> Daemon::start(std::optional<int> handedOver) {
  if (auto made = ownFolder(paths_.stateDir); !made) {
    if (handedOver) ::close(*handedOver);
    return std::unexpected(made.error());
  }
  // One service per user: the listener's lock is held for the life of the
  // process and goes with it, however it ends.
  UnixListenerOptions options;
  options.socketPath = paths_.socket;
  options.lockPath = paths_.lock;
  options.backlog = 64;
  if (handedOver) {
    // A service manager made the socket for us to serve as it is. The
    // service that holds the lock can no longer be reached (the manager's
    // socket took the place of its own) and ends within seconds.
    handedOver_ = true;
    options.lockWait = kHandOverWait;
    auto adopted = UnixListener::adopt(*handedOver, std::move(options));
    if (!adopted) {
      if (adopted.error().domain == NSPOSIXErrorDomain && adopted.error().code == EWOULDBLOCK)
        return std::unexpected(posixError(EWOULDBLOCK, "another service of this user holds " + paths_.lock));
      return std::unexpected(adopted.error());
    }
    listener_.emplace(std::move(*adopted));
  } else {
    // Another service of this user holds the lock; or something answers on
    // the socket without it: a service manager's socket, whose service
    // takes the lock once we let it go. Clients are served there; this
    // service stands down. A socket left by a service that crashed is
    // nobody's any more and is replaced.
    auto opened = UnixListener::open(std::move(options));
    if (!opened) {
      const Error& error = opened.error();
      if (error.domain == NSPOSIXErrorDomain && (error.code == EWOULDBLOCK || error.code == EADDRINUSE))
        return Started::kAlreadyRunning;
      return std::unexpected(error);
    }
    listener_.emplace(std::move(*opened));
  }
  if (auto loaded = registry_.load(); !loaded) return std::unexpected(loaded.error());
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(posixError(errno, "pipe"));
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  return Started::kListening;
}

bool Daemon::socketStillOurs() const { return listener_ && listener_->socketFileIsOurs(); }

void Daemon::letSocketGo() {
  // A service manager's socket stays: the listener never removes it.
  if (listener_) listener_->removeSocketFile();
}

void Daemon::stop() {
  if (stopping_.exchange(true)) return;
  if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
}

void Daemon::run() {
  // Domains are shown once the service runs (and, detached, logs to its
  // file): mounting may take a moment, and connections wait in the backlog.
  {
    std::lock_guard lock(mutex_);
    presentAll({});
  }
  // Whole requests are served by at most kMaxServed threads at once; the
  // connections still sending theirs hold none (UnixReceiver), so that
  // clients that say nothing, drip or keep reconnecting keep no real
  // request out.
  ThreadPool::Limits poolLimits;
  poolLimits.maxThreads = kMaxServed;
  auto workers = std::make_unique<ThreadPool>(poolLimits);
  std::atomic<std::size_t> inFlight{0};
  serveConnections(*workers, inFlight);
  closeDown();
  // Waits for every request handed on; those not begun yet are served with
  // no process to be had.
  workers.reset();
}

bool Daemon::hasDomains() {
  std::lock_guard lock(mutex_);
  return !registry_.domains.empty();
}

// Until a stop, a lost socket or an idle end: requests are received here and
// handed on to `workers`, `inFlight` counting those not done.
void Daemon::serveConnections(ThreadPool& workers, std::atomic<std::size_t>& inFlight) {
  ReceiverLimits limits;
  limits.maxWaiting = kMaxWaiting;
  limits.firstByte = kFirstByte;
  limits.whole = std::chrono::seconds(kRequestSeconds);
  // Only the user's own processes may talk to the service.
  const uid_t user = ::getuid();
  UnixReceiver receiver(listener_->fd(), lengthPrefixFraming(kMaxRequest), limits, [user](int fd) {
    auto uid = peerUser(fd);
    return uid && *uid == user;
  });
  receiver.watch(wakeRead_);
  auto handOn = [&](Received received) {
    ++inFlight;
    auto job = [this, &inFlight, received = std::move(received)]() mutable {
      serve(std::move(received));
      --inFlight;
    };
    try {
      workers.submit(std::move(job));
    } catch (...) {
      // No memory for the job: this client is dropped and tries again;
      // the service goes on.
      --inFlight;
    }
  };
  auto lastActive = realClock().now();
  auto lastLooked = lastActive;
  bool idleExit = false;
  while (!stopping_.load()) {
    if (!idleExit && realClock().now() - lastLooked >= kSocketCheckInterval) {
      lastLooked = realClock().now();
      if (!socketStillOurs()) {
        // Nobody can reach this service any more, and another may be
        // waiting for its lock (a service manager's socket took the place
        // of its own): it ends, as after a "stop".
        fpd::log(paths_.socket + " is no longer this service's socket; stopping");
        break;
      }
    }
    Round round = receiver.round(std::chrono::milliseconds(kIdleCheckMilliseconds), handOn);
    if (round.failed || !round.ready.empty()) break;
    const bool busy = round.takenIn > 0 || receiver.waiting() > 0 || inFlight.load() > 0;
    if (idleExit) {
      // The socket file is gone: those already in the queue are served,
      // then the service ends.
      pollfd queued{listener_->fd(), POLLIN, 0};
      if (!busy && pollFor({&queued, 1}, 0) <= 0) break;
      continue;
    }
    if (busy) {
      lastActive = realClock().now();
      continue;
    }
    // A service with no domain has nothing to keep: it ends once nobody
    // has talked to it for a while, and the next client starts it again.
    if (hasDomains()) {
      lastActive = realClock().now();
    } else if (realClock().now() - lastActive > kIdleExit) {
      // New clients find no socket and start a new service (which waits
      // for our lock); those already in the queue are still served. A
      // service manager's socket stays, and the manager starts the next
      // service when a client comes.
      letSocketGo();
      idleExit = true;
    }
  }
}

void Daemon::closeDown() {
  // Unmounting and letting the extension processes go take a moment: new
  // clients find no socket meanwhile and start the next service, which
  // waits for our lock, instead of queueing where nobody will answer. (A
  // service manager's socket stays: its clients wait for the next service
  // the manager starts.)
  listener_->close();
  // Calls in flight end when their processes go; then every request being
  // served can finish. The processes go first: a folder's background work
  // may be waiting in a call (the extension gives a host it launched 20
  // seconds to come up), and its changes stay queued in the replica when
  // the call fails.
  std::map<std::string, std::shared_ptr<ExtensionProcess>> processes;
  {
    std::lock_guard lock(mutex_);
    // Requests still being served start no process and show no domain now.
    closing_ = true;
    processes.swap(processes_);
  }
  for (auto& [name, process] : processes) {
    process->invalidate();
    process->shutdown();
  }
  {
    std::lock_guard changing(changes_);
    {
      std::lock_guard lock(mutex_);
      for (const auto& domain : registry_.domains) takeDown(domain.identifier);
    }
    finishTakeDowns();
  }
}

void Daemon::serve(Received received) {
  const int fd = received.connection.get();
  bool large = received.request.size() >= kLargeMessage;
  if (large) ++largeInFlight_;
  // Whatever a connection brings (a request that cannot be parsed, memory
  // that runs out) ends with this connection: the service goes on.
  try {
    timeval limit{};
    limit.tv_sec = kRequestSeconds;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string answer;
    if (received.tooLong) {
      answer = failureAnswer(wire::tooLongError());
    } else {
      auto request = wire::parseMessage(received.request);
      received.request = {};
      if (!request) {
        answer = failureAnswer(request.error());
      } else {
        WaitingClient client(fd, wire::integer(request->object(), "deadline"));
        if (client.gone()) {
          // Nobody reads the answer, and a change must not take effect
          // once its client has given up on it.
          std::string op = wire::bytes(request->object(), "op").value_or("");
          fpd::log("a \"" + op + "\" request whose client had stopped waiting was not served");
        } else {
          answer = handle(request->object(), client);
        }
      }
    }
    if (!answer.empty()) {
      if (!large && answer.size() >= kLargeMessage) {
        large = true;
        ++largeInFlight_;
      }
      (void)wire::writeMessage(fd, answer);
    }
  } catch (const std::exception& caught) {
    fpd::log(std::string("a request failed: ") + caught.what());
  } catch (...) {
    fpd::log("a request failed");
  }
  received.connection.reset();
  received.request = {};
  // What a large request or answer took (its buffers, the parser's, an
  // extension's listing decoded and written again) is free now, but the
  // allocator keeps it for the thread that had it: the last large one
  // gives it back to the system.
  if (large && --largeInFlight_ == 0) returnFreeMemory();
}

ExtensionRecord* Daemon::extensionForCaller(std::string_view caller) {
  if (caller.empty()) return nullptr;
  auto resolved = realPath(std::string(caller)).value_or(std::string(caller));
  for (auto& record : registry_.extensions) {
    if (record.bundlePath == resolved) return &record;
  }
  ExtensionRecord* found = nullptr;
  for (auto& record : registry_.extensions) {
    if (parentOf(record.bundlePath) == resolved + "/Contents/PlugIns") {
      if (found != nullptr) return nullptr;  // two candidates: none is the one
      found = &record;
    }
  }
  return found;
}

Result<DomainRecord*> Daemon::callerDomain(Object request) {
  std::string caller = wire::bytes(request, "caller").value_or("");
  std::string identifier = wire::bytes(request, "domain").value_or("");
  DomainRecord* domain = registry_.domain(identifier);
  ExtensionRecord* extension = extensionForCaller(caller);
  if (domain == nullptr || extension == nullptr || domain->extension != extension->identifier) {
    return std::unexpected(described(NSFileProviderErrorProviderDomainNotFound,
                                     "No file-provider domain \"" + identifier + "\" is registered."));
  }
  return domain;
}

std::string Daemon::rootFolder(const DomainRecord& domain) const {
  return dataDir_ + "/CloudStorage/" + domain.identifier;
}

Result<std::shared_ptr<ExtensionProcess>> Daemon::processFor(std::string_view identifier) {
  if (closing_) return std::unexpected(serviceNotRunningError());
  if (retiring_.contains(identifier)) {
    return std::unexpected(described(NSFileProviderErrorDomainDisabled,
                                     "The domain \"" + std::string(identifier) + "\" is being taken down."));
  }
  DomainRecord* domain = registry_.domain(identifier);
  if (domain == nullptr) {
    return std::unexpected(described(NSFileProviderErrorProviderDomainNotFound,
                                     "No file-provider domain \"" + std::string(identifier) + "\" is registered."));
  }
  ExtensionRecord* extension = registry_.extension(domain->extension);
  if (extension == nullptr) {
    return std::unexpected(described(NSFileProviderErrorApplicationExtensionNotFound,
                                     "The file-provider extension " + domain->extension + " of domain \"" +
                                         domain->identifier + "\" is not registered."));
  }
  if (!extension->enabled) {
    return std::unexpected(described(NSFileProviderErrorDomainDisabled,
                                     "The file-provider extension " + extension->identifier + " is disabled."));
  }
  if (!domain->userEnabled) {
    return std::unexpected(
        described(NSFileProviderErrorDomainDisabled, "The domain \"" + domain->identifier + "\" is disabled."));
  }
  auto& process = processes_[domain->identifier];
  if (!process) {
    auto executable = bundleExecutable(extension->bundlePath);
    process = std::make_shared<ExtensionProcess>(executable.value_or(extension->bundlePath),
                                                 FileProviderDomain{domain->identifier, domain->displayName,
                                                                    domain->userEnabled});
  }
  return process;
}

void Daemon::takeDown(std::string_view domain) {
  TakeDown down{std::string(domain), false, nullptr};
  if (auto found = presented_.find(domain); found != presented_.end()) {
    presented_.erase(found);
    down.shown = true;
  }
  if (auto found = processes_.find(down.domain); found != processes_.end()) {
    down.process = std::move(found->second);
    processes_.erase(found);
  }
  if (!down.shown && !down.process) return;
  retiring_.insert(down.domain);
  takeDowns_.push_back(std::move(down));
}

void Daemon::takeDownAll(std::string_view extension) {
  for (const auto& domain : registry_.domains) {
    if (domain.extension == extension) takeDown(domain.identifier);
  }
}

void Daemon::finishTakeDowns(bool keepRetiring) {
  std::vector<TakeDown> downs;
  {
    std::lock_guard lock(mutex_);
    downs.swap(takeDowns_);
  }
  // The calls go first: the platform invalidates the principal object and
  // lets the process go, and every call still in flight fails at once. What
  // waits for one (the folder's upload to a host that does not answer) then
  // ends too, so that the folder comes down now rather than when the host
  // answers.
  for (auto& down : downs) {
    if (!down.process) continue;
    down.process->invalidate();
    down.process->shutdown();
  }
  for (auto& down : downs) {
    if (down.shown) presenter_->withdraw(down.domain);
  }
  if (keepRetiring) return;
  std::lock_guard lock(mutex_);
  for (auto& down : downs) retiring_.erase(down.domain);
}

void Daemon::present(const DomainRecord& domain) {
  if (!presenter_ || closing_) return;
  auto process = processFor(domain.identifier);
  if (!process) return takeDown(domain.identifier);  // not usable now
  std::string folder = rootFolder(domain);
  if (auto owned = ownFolder(folder); !owned) {
    // A mount whose service was killed answers ENOTCONN until it is
    // detached: the presenter replaces it. Anything else keeps the domain
    // from being shown.
    if (owned.error().code != ENOTCONN) {
      fpd::log("domain " + domain.identifier + " cannot be shown in " + folder + ": " + owned.error().localizedDescription());
      return;
    }
  }
  presenter_->present(FileProviderDomain{domain.identifier, domain.displayName, domain.userEnabled}, folder, *process);
  presented_.insert(domain.identifier);
}

// All domains of an extension; all domains when extension is empty.
void Daemon::presentAll(std::string_view extension) {
  for (const auto& domain : registry_.domains) {
    if (extension.empty() || domain.extension == extension) present(domain);
  }
}

}  // namespace orvik::fpd
