#include "linux/service.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "linux/item_answers.h"
#include "platform/item_identifier.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/linux/service_items.h"
#include "platform/linux/xdg.h"
#include "platform/posix/unix_address.h"

namespace orvik::fpd {
namespace {

using Object = simdjson::dom::object;

// How long a client may take to send its whole request, and we to send the
// answer, before the connection is dropped; the call itself is not limited.
constexpr int kRequestSeconds = 10;
// A control request is a few hundred bytes; anything longer is refused
// before it is read, whatever its header announces.
constexpr std::size_t kMaxRequest = std::size_t{1} << 20;
// Connections served at once; further ones wait in the listen queue (and
// find it full, and so the service busy, when that is full too).
constexpr std::size_t kMaxServed = 64;
// A service without domains ends after this long without a request.
constexpr auto kIdleExit = std::chrono::seconds(60);
constexpr int kIdleCheckMilliseconds = 1000;

Error described(std::int64_t code, std::string description) {
  Error error = fileProviderError(code);
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(description));
  return error;
}

// The platform's codes for these conditions.
constexpr std::int64_t kProviderNotFound = -2001;
constexpr std::int64_t kDomainDisabled = -2011;
constexpr std::int64_t kDomainNotFound = -2013;
constexpr std::int64_t kExtensionNotFound = -2014;
constexpr std::int64_t kNoSuchItem = -1005;

std::string failure(const Error& error) {
  wire::Writer writer;
  writer.field("ok", false).key("error");
  wire::writeError(writer, error);
  return std::move(writer).finish();
}

std::string success() {
  wire::Writer writer;
  writer.field("ok", true);
  return std::move(writer).finish();
}

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A domain identifier names the domain's folder, so it must be one plain
// path component.
bool usableIdentifier(std::string_view identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string_view::npos && identifier.find('\0') == std::string_view::npos &&
         identifier.size() <= 200;
}

bool isEmptyDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_empty(path, error) && !error;
}

// Owner-only folder that must be ours: not a link, not another user's.
Status ownFolder(const std::string& path) {
  if (!xdg::makeDirectories(path, 0700)) return std::unexpected(posixError(errno ? errno : ENOTDIR, "mkdir " + path));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(posixError(errno, "lstat " + path));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(posixError(EPERM, path + " is not a folder of this user"));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(posixError(errno, "chmod " + path));
  }
  return {};
}

void writeDomain(wire::Writer& writer, const DomainRecord& domain) {
  writer.beginObject().field("identifier", domain.identifier).field("displayName", domain.displayName);
  writer.field("userEnabled", domain.userEnabled).endObject();
}

void putError(wire::Writer& writer, const std::optional<Error>& error) {
  if (!error) return;
  writer.key("error");
  wire::writeError(writer, *error);
}

void putItem(wire::Writer& writer, const FileProviderItemRef& item) {
  if (!item) return;
  writer.key("item");
  wire::writeItem(writer, *item);
}

void putProgress(wire::Writer& writer, const ProgressRef& progress) {
  if (!progress) return;
  writer.key("progress").beginObject().key("total").integer(progress->totalUnitCount());
  writer.key("completed").integer(progress->completedUnitCount()).endObject();
}

// Observers that collect what an enumerator reports, for one answer.
class CollectingObserver final : public FileProviderEnumerationObserver, public FileProviderChangeObserver {
 public:
  void didEnumerateItems(FileProviderItemList items) override { append(updated, std::move(items)); }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    page = std::move(nextPage);
    finished.set_value();
  }
  void didUpdateItems(FileProviderItemList items) override { append(updated, std::move(items)); }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    for (auto& identifier : identifiers) deleted.push_back(std::move(identifier));
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor newAnchor, bool more) override {
    anchor = std::move(newAnchor);
    moreComing = more;
    finished.set_value();
  }
  void finishEnumeratingWithError(Error failed) override {
    error = std::move(failed);
    finished.set_value();
  }

  // Written by the observer calls, read after `finished`.
  FileProviderItemList updated;
  std::vector<ItemIdentifier> deleted;
  std::optional<FileProviderPage> page;
  std::optional<FileProviderSyncAnchor> anchor;
  bool moreComing = false;
  std::optional<Error> error;
  std::promise<void> finished;

 private:
  static void append(FileProviderItemList& to, FileProviderItemList items) {
    for (auto& item : items) to.push_back(std::move(item));
  }
};

}  // namespace

Service::Service(service::Paths paths, std::string dataDir, std::unique_ptr<DomainPresenter> presenter)
    : paths_(std::move(paths)), dataDir_(std::move(dataDir)), registry_(paths_.registry),
      presenter_(std::move(presenter)) {}

Service::~Service() {
  stop();
  processes_.clear();
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(paths_.socket.c_str());
  }
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  if (servedRead_ >= 0) ::close(servedRead_);
  if (servedWrite_ >= 0) ::close(servedWrite_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

Result<Service::Started> Service::start() {
  if (auto made = ownFolder(paths_.stateDir); !made) return std::unexpected(made.error());
  lockFd_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return std::unexpected(posixError(errno, "open " + paths_.lock));
  // One service per user: the lock is held for the life of the process and
  // goes with it, however it ends.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Started::kAlreadyRunning;
    return std::unexpected(posixError(errno, "flock " + paths_.lock));
  }
  if (auto loaded = registry_.load(); !loaded) return std::unexpected(loaded.error());

  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return std::unexpected(posixError(errno, "socket"));
  // A socket left by a service that crashed: we hold the lock, so it is
  // nobody's any more.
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
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(posixError(errno, "pipe"));
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  int served[2];
  if (::pipe2(served, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(posixError(errno, "pipe"));
  servedRead_ = served[0];
  servedWrite_ = served[1];
  return Started::kListening;
}

void Service::stop() {
  if (stopping_.exchange(true)) return;
  if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
}

void Service::run() {
  // Domains are shown once the service runs (and, detached, logs to its
  // file): mounting may take a moment, and connections wait in the backlog.
  {
    std::lock_guard lock(mutex_);
    presentAll({});
  }
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Running> running;
  auto reap = [&] {
    char drained[64];
    while (::read(servedRead_, drained, sizeof drained) > 0) {
    }
    for (auto it = running.begin(); it != running.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  };
  auto lastActive = std::chrono::steady_clock::now();
  bool idleExit = false;
  while (!stopping_.load()) {
    // While kMaxServed connections are being served, new ones wait in the
    // queue: the loop then waits for one of them to end instead.
    bool full = running.size() >= kMaxServed;
    pollfd fds[3] = {{full ? -1 : listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}, {servedRead_, POLLIN, 0}};
    int ready = ::poll(fds, 3, kIdleCheckMilliseconds);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) reap();
    if (full) continue;
    if ((fds[0].revents & POLLIN) == 0) {
      // A service with no domain has nothing to keep: it ends once nobody
      // has talked to it for a while, and the next client starts it again.
      reap();
      if (!running.empty()) {
        lastActive = std::chrono::steady_clock::now();
        continue;
      }
      bool hasDomains = false;
      {
        std::lock_guard lock(mutex_);
        hasDomains = !registry_.domains.empty();
      }
      if (hasDomains) {
        lastActive = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastActive > kIdleExit) {
        // New clients find no socket and start a new service (which waits
        // for our lock); those already in the queue are still served.
        ::unlink(paths_.socket.c_str());
        idleExit = true;
      }
      if (!idleExit) continue;
    }
    lastActive = std::chrono::steady_clock::now();
    if (idleExit) {
      pollfd queued{listener_, POLLIN, 0};
      if (::poll(&queued, 1, 0) <= 0) break;
    }
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only the user's own processes may talk to the service.
    auto uid = service::peerUid(fd);
    if (!uid || *uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      running.push_back({std::thread([this, fd, done] {
                           serve(fd);
                           done->store(true);
                           (void)!::write(servedWrite_, "d", 1);
                         }),
                         done});
    } catch (...) {
      // No thread (or no memory) to be had now: this client is dropped and
      // tries again; the service goes on.
      ::close(fd);
    }
    reap();
  }
  // Unmounting and letting the extension processes go take a moment: new
  // clients find no socket meanwhile and start the next service, which
  // waits for our lock, instead of queueing where nobody will answer.
  ::unlink(paths_.socket.c_str());
  ::close(listener_);
  listener_ = -1;
  // Calls in flight end when their processes go; then every connection
  // thread can finish. The processes go first: a folder's background work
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
  for (auto& entry : running) entry.thread.join();
}

void Service::serve(int fd) {
  // Whatever a connection brings (a request that cannot be parsed, memory
  // that runs out) ends with this connection: the service goes on.
  try {
    timeval limit{};
    limit.tv_sec = kRequestSeconds;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The whole request by the deadline, so that a client dripping bytes
    // cannot hold one of the connections served at once for long.
    wire::ReadLimits limits{kMaxRequest, std::chrono::steady_clock::now() + std::chrono::seconds(kRequestSeconds)};
    auto frame = wire::readMessage(fd, limits);
    if (!frame && wire::tooLong(frame.error())) {
      (void)wire::writeMessage(fd, failure(frame.error()));
    } else if (frame && *frame) {
      auto request = wire::parseMessage(**frame);
      auto report = [fd](const std::string& message) { return wire::writeMessage(fd, message).has_value(); };
      std::string answer = request ? handle(request->object(), report) : failure(request.error());
      (void)wire::writeMessage(fd, answer);
    }
  } catch (const std::exception& caught) {
    std::fprintf(stderr, "fpd: a request failed: %s\n", caught.what());
  } catch (...) {
    std::fprintf(stderr, "fpd: a request failed\n");
  }
  ::close(fd);
}

ExtensionRecord* Service::extensionForCaller(std::string_view caller) {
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

Result<DomainRecord*> Service::callerDomain(Object request) {
  std::string caller = wire::bytes(request, "caller").value_or("");
  std::string identifier = wire::bytes(request, "domain").value_or("");
  DomainRecord* domain = registry_.domain(identifier);
  ExtensionRecord* extension = extensionForCaller(caller);
  if (domain == nullptr || extension == nullptr || domain->extension != extension->identifier) {
    return std::unexpected(described(kDomainNotFound, "No file-provider domain \"" + identifier + "\" is registered."));
  }
  return domain;
}

std::string Service::rootFolder(const DomainRecord& domain) const {
  return dataDir_ + "/CloudStorage/" + domain.identifier;
}

Result<std::shared_ptr<ExtensionProcess>> Service::processFor(std::string_view identifier) {
  if (closing_) return std::unexpected(serviceNotRunningError());
  if (retiring_.contains(identifier)) {
    return std::unexpected(
        described(kDomainDisabled, "The domain \"" + std::string(identifier) + "\" is being taken down."));
  }
  DomainRecord* domain = registry_.domain(identifier);
  if (domain == nullptr) {
    return std::unexpected(
        described(kDomainNotFound, "No file-provider domain \"" + std::string(identifier) + "\" is registered."));
  }
  ExtensionRecord* extension = registry_.extension(domain->extension);
  if (extension == nullptr) {
    return std::unexpected(described(kExtensionNotFound, "The file-provider extension " + domain->extension +
                                                             " of domain \"" + domain->identifier +
                                                             "\" is not registered."));
  }
  if (!extension->enabled) {
    return std::unexpected(
        described(kDomainDisabled, "The file-provider extension " + extension->identifier + " is disabled."));
  }
  if (!domain->userEnabled) {
    return std::unexpected(described(kDomainDisabled, "The domain \"" + domain->identifier + "\" is disabled."));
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

void Service::takeDown(std::string_view domain) {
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

void Service::takeDownAll(std::string_view extension) {
  for (const auto& domain : registry_.domains) {
    if (domain.extension == extension) takeDown(domain.identifier);
  }
}

void Service::finishTakeDowns(bool keepRetiring) {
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

void Service::present(const DomainRecord& domain) {
  if (!presenter_ || closing_) return;
  auto process = processFor(domain.identifier);
  if (!process) return takeDown(domain.identifier);  // not usable now
  std::string folder = rootFolder(domain);
  if (auto owned = ownFolder(folder); !owned) {
    // A mount whose service was killed answers ENOTCONN until it is
    // detached: the presenter replaces it. Anything else keeps the domain
    // from being shown.
    if (owned.error().code != ENOTCONN) {
      std::fprintf(stderr, "fpd: domain %s cannot be shown in %s: %s\n", domain.identifier.c_str(), folder.c_str(),
                   owned.error().localizedDescription().c_str());
      return;
    }
  }
  presenter_->present(FileProviderDomain{domain.identifier, domain.displayName, domain.userEnabled}, folder, *process);
  presented_.insert(domain.identifier);
}

// All domains of an extension; all domains when extension is empty.
void Service::presentAll(std::string_view extension) {
  for (const auto& domain : registry_.domains) {
    if (extension.empty() || domain.extension == extension) present(domain);
  }
}

std::string Service::handle(Object request, const Report& report) {
  std::string op = wire::bytes(request, "op").value_or("");
  if (op == "invoke") return invoke(request, report);
  if (op == "ping") return success();
  if (op == "stop") {
    stop();
    return success();
  }

  if (op == "removeDomain") return removeDomain(request);
  // Requests that change what is shown come one at a time; the domains they
  // take down come down after the registry lock is let go.
  const bool changesShown =
      op == "registerExtension" || op == "setExtensionEnabled" || op == "addDomain" || op == "setDomainEnabled";
  std::unique_lock changing(changes_, std::defer_lock);
  if (changesShown) changing.lock();
  std::string answer = handleRegistry(op, request);
  if (changesShown) finishTakeDowns();
  return answer;
}

std::string Service::handleRegistry(const std::string& op, Object request) {
  std::unique_lock lock(mutex_);
  auto saved = [&]() -> std::string {
    if (auto written = registry_.save(); !written) return failure(written.error());
    return success();
  };

  if (op == "registerExtension") {
    std::string path = wire::bytes(request, "path").value_or("");
    auto bundle = realPath(path);
    auto executable = bundle ? bundleExecutable(*bundle) : std::nullopt;
    if (!bundle || !executable) {
      return failure(described(kExtensionNotFound, "No extension bundle at " + path + "."));
    }
    std::ifstream file(*bundle + "/Contents/Info.plist", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    auto identifier = file ? bundleIdentifierFromInfoPlist(text.str()) : std::nullopt;
    if (!identifier) {
      return failure(described(kExtensionNotFound, "The bundle " + *bundle + " declares no CFBundleIdentifier."));
    }
    std::fprintf(stderr, "fpd: registered %s at %s\n", identifier->c_str(), bundle->c_str());
    if (ExtensionRecord* record = registry_.extension(*identifier)) {
      // Registering again moves the extension; the user's choice stays.
      if (record->bundlePath != *bundle) {
        std::string moved = record->identifier;
        takeDownAll(moved);
        record->bundlePath = *bundle;
        lock.unlock();
        finishTakeDowns();
        lock.lock();
        presentAll(moved);
      }
    } else {
      registry_.extensions.push_back({*identifier, *bundle, true});
    }
    return saved();
  }

  if (op == "extensionState") {
    ExtensionRecord* record = registry_.extension(wire::bytes(request, "identifier").value_or(""));
    wire::Writer writer;
    writer.field("ok", true).field("registered", record != nullptr);
    if (record != nullptr) writer.field("enabled", record->enabled).field("path", record->bundlePath);
    return std::move(writer).finish();
  }

  if (op == "setExtensionEnabled") {
    std::string identifier = wire::bytes(request, "identifier").value_or("");
    ExtensionRecord* record = registry_.extension(identifier);
    if (record == nullptr) {
      return failure(described(kExtensionNotFound, "No extension " + identifier + " is registered."));
    }
    record->enabled = wire::boolean(request, "enabled").value_or(true);
    if (record->enabled) {
      presentAll(record->identifier);
    } else {
      takeDownAll(record->identifier);
    }
    return saved();
  }

  if (op == "getDomains") {
    ExtensionRecord* extension = extensionForCaller(wire::bytes(request, "caller").value_or(""));
    if (extension == nullptr) {
      return failure(described(kProviderNotFound, "No file-provider extension is registered for this application."));
    }
    wire::Writer writer;
    writer.field("ok", true).key("domains").beginArray();
    for (const auto& domain : registry_.domains) {
      if (domain.extension == extension->identifier) writeDomain(writer, domain);
    }
    writer.endArray();
    return std::move(writer).finish();
  }

  if (op == "addDomain") {
    ExtensionRecord* extension = extensionForCaller(wire::bytes(request, "caller").value_or(""));
    if (extension == nullptr) {
      return failure(described(kExtensionNotFound, "The application's file-provider extension is not registered."));
    }
    if (!extension->enabled) {
      return failure(
          described(kDomainDisabled, "The file-provider extension " + extension->identifier + " is disabled."));
    }
    auto entry = wire::object(request, "domain");
    DomainRecord domain;
    if (entry) {
      domain.identifier = wire::bytes(*entry, "identifier").value_or("");
      domain.displayName = wire::bytes(*entry, "displayName").value_or("");
      domain.userEnabled = wire::boolean(*entry, "userEnabled").value_or(true);
    }
    domain.extension = extension->identifier;
    if (!usableIdentifier(domain.identifier)) {
      Error error{std::string(NSCocoaErrorDomain), 3328, {}};  // NSFeatureUnsupportedError's neighbour: bad argument
      error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                             "The domain identifier \"" + domain.identifier + "\" cannot name a folder.");
      return failure(error);
    }
    if (DomainRecord* existing = registry_.domain(domain.identifier)) {
      if (existing->extension != domain.extension) {
        return failure(described(kProviderNotFound, "The domain \"" + domain.identifier +
                                                        "\" belongs to another file-provider extension."));
      }
      // Adding a domain again updates its name; the user's switch stays.
      existing->displayName = domain.displayName;
    } else {
      registry_.domains.push_back(domain);
    }
    if (auto made = ownFolder(rootFolder(domain)); !made) return failure(made.error());
    std::fprintf(stderr, "fpd: added domain %s of %s\n", domain.identifier.c_str(), domain.extension.c_str());
    std::string answer = saved();
    if (DomainRecord* added = registry_.domain(domain.identifier)) present(*added);
    return answer;
  }

  if (op == "getUserVisibleURL") {
    auto domain = callerDomain(request);
    if (!domain) return failure(domain.error());
    std::string item = wire::bytes(request, "item").value_or("");
    if (item != NSFileProviderRootContainerItemIdentifier) {
      return failure(described(kNoSuchItem, "Only the root of a domain has a folder here."));
    }
    std::string folder = rootFolder(**domain);
    if (auto made = ownFolder(folder); !made) return failure(made.error());
    wire::Writer writer;
    writer.field("ok", true).field("path", folder);
    return std::move(writer).finish();
  }

  if (op == "signalEnumerator" || op == "signalErrorResolved") {
    auto domain = callerDomain(request);
    if (!domain) return failure(domain.error());
    ExtensionRecord* extension = registry_.extension((*domain)->extension);
    if (extension == nullptr || !extension->enabled) {
      return failure(
          described(kDomainDisabled, "The file-provider extension " + (*domain)->extension + " is disabled."));
    }
    if (!(*domain)->userEnabled) {
      return failure(described(kDomainDisabled, "The domain \"" + (*domain)->identifier + "\" is disabled."));
    }
    Signal signal;
    if (op == "signalEnumerator") {
      signal.kind = "enumerator";
      signal.container = wire::bytes(request, "container").value_or("");
    } else {
      signal.kind = "resolved";
      if (auto error = wire::object(request, "error")) signal.code = wire::readError(*error).code;
    }
    bool workingSet = signal.kind == "enumerator" && signal.container == NSFileProviderWorkingSetContainerItemIdentifier;
    std::string identifier = (*domain)->identifier;
    auto& list = signals_[identifier];
    list.push_back(std::move(signal));
    // A record for inspection, not a history: keep the newest thousand.
    if (list.size() > 1000) list.erase(list.begin());
    if (workingSet && presented_.contains(identifier)) {
      // Not under the registry lock: the presenter may be busy taking
      // another domain down.
      lock.unlock();
      presenter_->workingSetChanged(identifier);
    }
    return success();
  }

  if (op == "setDomainEnabled") {
    std::string identifier = wire::bytes(request, "domain").value_or("");
    DomainRecord* domain = registry_.domain(identifier);
    if (domain == nullptr) {
      return failure(described(kDomainNotFound, "No file-provider domain \"" + identifier + "\" is registered."));
    }
    domain->userEnabled = wire::boolean(request, "enabled").value_or(true);
    if (domain->userEnabled) {
      present(*domain);
    } else {
      takeDown(identifier);
    }
    return saved();
  }

  if (op == "signals") {
    std::string identifier = wire::bytes(request, "domain").value_or("");
    wire::Writer writer;
    writer.field("ok", true).key("signals").beginArray();
    for (const auto& signal : signals_[identifier]) {
      writer.beginObject().field("kind", signal.kind);
      if (signal.kind == "enumerator") {
        writer.field("container", signal.container);
      } else {
        writer.key("code").integer(signal.code);
      }
      writer.endObject();
    }
    writer.endArray();
    return std::move(writer).finish();
  }

  if (op == "refused") {
    std::string identifier = wire::bytes(request, "domain").value_or("");
    if (registry_.domain(identifier) == nullptr) {
      return failure(described(kDomainNotFound, "No file-provider domain \"" + identifier + "\" is registered."));
    }
    lock.unlock();
    wire::Writer writer;
    writer.field("ok", true).key("refused").beginArray();
    if (presenter_) {
      for (const auto& change : presenter_->refused(identifier)) {
        writer.beginObject().field("path", change.path).field("change", change.change).field("reason", change.reason);
        writer.endObject();
      }
    }
    writer.endArray();
    return std::move(writer).finish();
  }

  if (op == "itemStates" || op == "evict" || op == "keep") {
    std::string identifier = wire::bytes(request, "domain").value_or("");
    if (registry_.domain(identifier) == nullptr) {
      return failure(described(kDomainNotFound, "No file-provider domain \"" + identifier + "\" is registered."));
    }
    // The folder's replica answers, without the registry lock.
    lock.unlock();
    auto path = itemPathOf(request);
    if (!presenter_) return failure(DomainPresenter::notShown(identifier));
    if (op == "itemStates") {
      auto states = presenter_->states(identifier, path);
      return states ? statesAnswer(*states) : failure(states.error());
    }
    if (op == "evict") {
      auto evicted = presenter_->evict(identifier, path);
      return evicted ? evictedAnswer(*evicted) : failure(evicted.error());
    }
    auto kept = presenter_->keep(identifier, path);
    return kept ? keptAnswer(*kept) : failure(kept.error());
  }

  if (op == "process") {
    std::string identifier = wire::bytes(request, "domain").value_or("");
    wire::Writer writer;
    writer.field("ok", true);
    if (auto found = processes_.find(identifier); found != processes_.end()) {
      if (auto pid = found->second->pid()) writer.key("pid").integer(*pid);
    }
    return std::move(writer).finish();
  }

  return failure(wire::protocolError("unknown request \"" + op + "\""));
}

std::string Service::removeDomain(Object request) {
  // One change of what is shown at a time, and the registry lock only for
  // the registry: taking the domain down may take a moment, and other
  // requests (the tool's, the folder's own signals) are answered meanwhile.
  std::lock_guard changing(changes_);
  DomainRecord removed;
  // No process is started for the domain while it is being removed; however
  // the removal ends, one may be again (when the domain is still there).
  struct Settle {
    Service& service;
    const std::string& identifier;
    ~Settle() {
      std::lock_guard lock(service.mutex_);
      service.retiring_.erase(identifier);
    }
  } settle{*this, removed.identifier};
  {
    std::lock_guard lock(mutex_);
    auto domain = callerDomain(request);
    if (!domain) return failure(domain.error());
    removed = **domain;
    retiring_.insert(removed.identifier);
    takeDown(removed.identifier);
  }
  // Its extension calls end first, so that an upload waiting for a host that
  // does not answer ends at once; then the folder comes down, before it
  // moves.
  finishTakeDowns(true);
  std::int64_t mode = wire::integer(request, "mode").value_or(0);
  std::string folder = rootFolder(removed);
  std::error_code ignored;
  // Where the user's data of a removed domain is kept, under a new name.
  auto preservedFolder = [&]() -> Result<std::string> {
    std::string kept = dataDir_ + "/orvik-fpd/preserved";
    if (auto made = ownFolder(kept); !made) return std::unexpected(made.error());
    std::string target = kept + "/" + removed.identifier + "-" + std::to_string(std::time(nullptr));
    for (int n = 2; std::filesystem::exists(target, ignored); ++n) {
      target = kept + "/" + removed.identifier + "-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(n);
    }
    return target;
  };
  struct stat info {};
  const bool usable = ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
  std::optional<std::string> preserved;
  if (presenter_) {
    // The changes that never reached the host go into the folder, which is
    // then kept as it is; into a preserved folder of their own when the
    // domain's folder is gone or not one (a dead mount, say).
    std::optional<std::string> keepIn;
    if (mode == 2 && usable) {
      keepIn = folder;
    } else if (mode == 2) {
      auto target = preservedFolder();
      if (!target) return failure(target.error());
      if (::mkdir(target->c_str(), 0700) != 0) return failure(posixError(errno, "mkdir " + *target));
      keepIn = preserved = *target;
    }
    if (auto discarded = presenter_->discard(removed.identifier, keepIn); !discarded) {
      // Nothing is removed: the domain is shown again, its replica intact.
      if (preserved) std::filesystem::remove_all(*preserved, ignored);
      {
        std::lock_guard lock(mutex_);
        retiring_.erase(removed.identifier);
        if (DomainRecord* still = registry_.domain(removed.identifier)) present(*still);
      }
      finishTakeDowns();
      return failure(discarded.error());
    }
    if (preserved && isEmptyDirectory(*preserved)) {
      ::rmdir(preserved->c_str());
      preserved.reset();
    }
  }
  if (mode == 2 && usable && !isEmptyDirectory(folder)) {
    // The user's data is kept: the folder moves aside, under a new name.
    auto target = preservedFolder();
    if (!target) return failure(target.error());
    if (::rename(folder.c_str(), target->c_str()) != 0) return failure(posixError(errno, "rename " + folder));
    preserved = *target;
  } else {
    std::filesystem::remove_all(folder, ignored);
  }
  {
    std::lock_guard lock(mutex_);
    std::erase_if(registry_.domains, [&](const DomainRecord& d) { return d.identifier == removed.identifier; });
    signals_.erase(removed.identifier);
    std::fprintf(stderr, "fpd: removed domain %s%s%s\n", removed.identifier.c_str(), preserved ? ", kept in " : "",
                 preserved ? preserved->c_str() : "");
    if (auto written = registry_.save(); !written) return failure(written.error());
  }
  wire::Writer writer;
  writer.field("ok", true);
  if (preserved) writer.field("preserved", *preserved);
  return std::move(writer).finish();
}

std::string Service::invoke(Object request, const Report& report) {
  std::shared_ptr<ExtensionProcess> process;
  {
    std::lock_guard lock(mutex_);
    auto found = processFor(wire::bytes(request, "domain").value_or(""));
    if (!found) return failure(found.error());
    process = *found;
  }
  auto call = wire::object(request, "call");
  if (!call) return failure(wire::protocolError("invoke without a call"));
  std::string op = wire::bytes(*call, "op").value_or("");
  auto text = [&](std::string_view key) { return wire::bytes(*call, key).value_or(""); };
  const FileProviderRequest platformRequest{};

  wire::Writer writer;
  writer.field("ok", true);

  if (op == "list" || op == "changes" || op == "anchor") {
    auto enumerator = process->enumerator(text("container"), platformRequest);
    if (!enumerator) {
      putError(writer, enumerator.error());
      return std::move(writer).finish();
    }
    auto observer = std::make_shared<CollectingObserver>();
    auto finished = observer->finished.get_future();
    if (op == "list") {
      (*enumerator)->enumerateItems(observer, text("page"));
    } else if (op == "changes") {
      (*enumerator)->enumerateChanges(observer, text("anchor"));
    } else {
      (*enumerator)->currentSyncAnchor([observer](std::optional<FileProviderSyncAnchor> anchor) {
        observer->anchor = std::move(anchor);
        observer->finished.set_value();
      });
    }
    finished.wait();
    (*enumerator)->invalidate();
    if (observer->error) {
      putError(writer, observer->error);
      return std::move(writer).finish();
    }
    if (op == "list") {
      writer.key("items");
      wire::writeItems(writer, observer->updated);
      writer.key("page");
      observer->page ? writer.string(*observer->page) : writer.null();
    } else if (op == "changes") {
      writer.key("updated");
      wire::writeItems(writer, observer->updated);
      writer.key("deleted").beginArray();
      for (const auto& identifier : observer->deleted) writer.string(identifier);
      writer.endArray().field("anchor", observer->anchor.value_or("")).field("moreComing", observer->moreComing);
    } else {
      writer.key("anchor");
      observer->anchor ? writer.string(*observer->anchor) : writer.null();
    }
    return std::move(writer).finish();
  }

  // The operations with a completion: the answer is written when the
  // completion came and the progress object is done.
  std::promise<void> completed;
  auto finished = completed.get_future();
  ProgressRef progress;
  if (op == "item") {
    progress = process->item(text("id"), platformRequest, [&](FileProviderItemRef item, std::optional<Error> error) {
      putItem(writer, item);
      putError(writer, error);
      completed.set_value();
    });
  } else if (op == "fetch") {
    std::optional<FileProviderItemVersion> version;
    simdjson::dom::element value;
    if ((*call)["version"].get(value) == simdjson::SUCCESS) version = wire::readVersion(value);
    progress = process->fetchContents(
        text("id"), version, platformRequest,
        [&](std::optional<std::string> file, FileProviderItemRef item, std::optional<Error> error) {
          if (file) writer.field("file", *file);
          putItem(writer, item);
          putError(writer, error);
          completed.set_value();
        });
  } else if (op == "create" || op == "modify") {
    auto changed = [&](FileProviderItemRef item, FileProviderItemFields pending, bool refetch,
                       std::optional<Error> error) {
      putItem(writer, item);
      writer.key("stillPending").integer(static_cast<std::int64_t>(pending)).field("shouldFetchContent", refetch);
      putError(writer, error);
      completed.set_value();
    };
    simdjson::dom::element value;
    std::shared_ptr<const FileProviderItem> item;
    if ((*call)["item"].get(value) == simdjson::SUCCESS) item = wire::readItem(value);
    if (!item) return failure(wire::protocolError(op + " without its item"));
    std::optional<std::string> contents = wire::bytes(*call, "contents");
    auto fields = static_cast<FileProviderItemFields>(wire::integer(*call, "fields").value_or(0));
    if (op == "create") {
      progress = process->createItem(item, fields, contents, 0, platformRequest, changed);
    } else {
      FileProviderItemVersion base;
      if ((*call)["baseVersion"].get(value) == simdjson::SUCCESS) {
        base = wire::readVersion(value).value_or(FileProviderItemVersion{});
      }
      progress = process->modifyItem(item, base, fields, contents, 0, platformRequest, changed);
    }
  } else if (op == "delete") {
    FileProviderItemVersion base;
    simdjson::dom::element value;
    if ((*call)["baseVersion"].get(value) == simdjson::SUCCESS) {
      base = wire::readVersion(value).value_or(FileProviderItemVersion{});
    }
    progress = process->deleteItem(text("id"), base, 0, platformRequest, [&](std::optional<Error> error) {
      putError(writer, error);
      completed.set_value();
    });
  } else {
    return failure(wire::protocolError("unknown operation \"" + op + "\""));
  }
  // A long download or upload shows how it goes, once a second.
  bool reportProgress = wire::boolean(request, "progress") == true && progress != nullptr;
  const auto began = std::chrono::steady_clock::now();
  while (finished.wait_for(std::chrono::seconds(1)) == std::future_status::timeout) {
    if (!reportProgress) continue;
    wire::Writer interim;
    putProgress(interim, progress);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    interim.key("seconds").integer(static_cast<std::int64_t>(seconds.count()));
    // A client that stopped reading gets no more of them (a message cut
    // short would garble the answer after it).
    reportProgress = report(std::move(interim).finish());
  }
  process->waitForProgress(progress);
  putProgress(writer, progress);
  return std::move(writer).finish();
}

}  // namespace orvik::fpd
