#include "linux/daemon.h"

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

#include "linux/control_answers.h"
#include "linux/daemon_support.h"
#include "linux/fpd_log.h"
#include "platform/file_provider_error_codes.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/posix/descriptor_io.h"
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
constexpr auto kHandOverWait = std::chrono::seconds(30);

// Whether the listening socket fd is bound to the file at path: the path
// it was bound to (the address a manager binds is the whole path) names the
// same file as path, the folders' links resolved.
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
  auto folder = [](const std::string& file) { return realPath(parentOf(file)); };
  auto mine = folder(path);
  return mine && folder(bound) == mine;
}

}  // namespace

Daemon::Daemon(fpd_client::Paths paths, std::string dataDir, std::unique_ptr<DomainPresenter> presenter)
    : paths_(std::move(paths)), dataDir_(std::move(dataDir)), registry_(paths_.registry),
      presenter_(std::move(presenter)) {
  setMemoryPolicy();
}

Daemon::~Daemon() {
  stop();
  processes_.clear();
  if (listener_ >= 0) {
    letSocketGo();
    ::close(listener_);
  }
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

Result<Daemon::Started> Daemon::start(std::optional<int> handedOver) {
  if (handedOver) {
    listener_ = *handedOver;
    handedOver_ = true;
  }
  if (auto made = ownFolder(paths_.stateDir); !made) return std::unexpected(made.error());
  lockFd_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return std::unexpected(posixError(errno, "open " + paths_.lock));
  // One service per user: the lock is held for the life of the process and
  // goes with it, however it ends.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(posixError(errno, "flock " + paths_.lock));
    if (!handedOver_) return Started::kAlreadyRunning;
    // The service that holds it can no longer be reached (the manager's
    // socket took the place of its own) and ends within seconds.
    bool taken = false;
    const auto until = std::chrono::steady_clock::now() + kHandOverWait;
    while (!taken && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      taken = ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0;
    }
    if (!taken) {
      return std::unexpected(posixError(EWOULDBLOCK, "another service of this user holds " + paths_.lock));
    }
  }
  if (auto loaded = registry_.load(); !loaded) return std::unexpected(loaded.error());

  if (handedOver_) {
    // Only the socket that clients find at the control socket's path is of
    // any use, and the manager made it for us to serve as it is.
    if (!bindsPath(listener_, paths_.socket)) {
      return std::unexpected(posixError(EADDRNOTAVAIL, "the socket handed over is not " + paths_.socket));
    }
    // The receiving loop never blocks in accept (the manager only waits
    // for the socket to become readable, which this does not change).
    int flags = ::fcntl(listener_, F_GETFL);
    if (flags < 0 || ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(posixError(errno, "fcntl " + paths_.socket));
    }
    struct stat info {};
    if (::stat(paths_.socket.c_str(), &info) == 0 && (info.st_mode & 077) != 0 &&
        ::chmod(paths_.socket.c_str(), 0600) != 0) {
      return std::unexpected(posixError(errno, "chmod " + paths_.socket));
    }
  } else {
    // Something listens there without our lock: a service manager's socket,
    // whose service takes the lock once we let it go. Clients are served
    // there; this service stands down.
    int probe = connectUnixSocket(paths_.socket);
    if (probe >= 0 || errno == EAGAIN) {
      if (probe >= 0) ::close(probe);
      ::close(lockFd_);
      lockFd_ = -1;
      return Started::kAlreadyRunning;
    }
    // The receiving loop never blocks in accept.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return std::unexpected(posixError(errno, "socket"));
    // A socket left by a service that crashed: we hold the lock and nothing
    // listens on it, so it is nobody's any more.
    ::unlink(paths_.socket.c_str());
    mode_t old = ::umask(077);
    // A long home gives a socket path longer than the address holds; it is
    // reached through its folder then.
    int bound = bindUnixSocket(listener_, paths_.socket);
    int bindErrno = errno;
    ::umask(old);
    if (bound != 0) return std::unexpected(posixError(bindErrno, "bind " + paths_.socket));
    if (::chmod(paths_.socket.c_str(), 0600) != 0) return std::unexpected(posixError(errno, "chmod " + paths_.socket));
    if (::listen(listener_, 64) != 0) return std::unexpected(posixError(errno, "listen"));
  }
  struct stat file {};
  if (::stat(paths_.socket.c_str(), &file) != 0) return std::unexpected(posixError(errno, "stat " + paths_.socket));
  socketDevice_ = file.st_dev;
  socketInode_ = file.st_ino;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(posixError(errno, "pipe"));
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  return Started::kListening;
}

bool Daemon::socketStillOurs() const {
  struct stat file {};
  return ::stat(paths_.socket.c_str(), &file) == 0 && file.st_dev == socketDevice_ && file.st_ino == socketInode_;
}

void Daemon::letSocketGo() {
  if (handedOver_ || socketInode_ == 0) return;
  if (socketStillOurs()) ::unlink(paths_.socket.c_str());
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
  {
    ReceiverLimits limits;
    limits.maxWaiting = kMaxWaiting;
    limits.firstByte = kFirstByte;
    limits.whole = std::chrono::seconds(kRequestSeconds);
    // Only the user's own processes may talk to the service.
    const uid_t user = ::getuid();
    UnixReceiver receiver(listener_, lengthPrefixFraming(kMaxRequest), limits, [user](int fd) {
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
        workers->submit(std::move(job));
      } catch (...) {
        // No memory for the job: this client is dropped and tries again;
        // the service goes on.
        --inFlight;
      }
    };
    auto lastActive = std::chrono::steady_clock::now();
    auto lastLooked = lastActive;
    bool idleExit = false;
    while (!stopping_.load()) {
      if (!idleExit && std::chrono::steady_clock::now() - lastLooked >= kSocketCheckInterval) {
        lastLooked = std::chrono::steady_clock::now();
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
        pollfd queued{listener_, POLLIN, 0};
        if (!busy && pollFor({&queued, 1}, 0) <= 0) break;
        continue;
      }
      if (busy) {
        lastActive = std::chrono::steady_clock::now();
        continue;
      }
      // A service with no domain has nothing to keep: it ends once nobody
      // has talked to it for a while, and the next client starts it again.
      bool hasDomains = false;
      {
        std::lock_guard lock(mutex_);
        hasDomains = !registry_.domains.empty();
      }
      if (hasDomains) {
        lastActive = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastActive > kIdleExit) {
        // New clients find no socket and start a new service (which waits
        // for our lock); those already in the queue are still served. A
        // service manager's socket stays, and the manager starts the next
        // service when a client comes.
        letSocketGo();
        idleExit = true;
      }
    }
  }
  // Unmounting and letting the extension processes go take a moment: new
  // clients find no socket meanwhile and start the next service, which
  // waits for our lock, instead of queueing where nobody will answer. (A
  // service manager's socket stays: its clients wait for the next service
  // the manager starts.)
  letSocketGo();
  ::close(listener_);
  listener_ = -1;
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
  // Waits for every request handed on; those not begun yet are served with
  // no process to be had.
  workers.reset();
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
