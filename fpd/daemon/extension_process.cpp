#include "fpd/daemon/extension_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fpd/daemon/fpd_log.h"
#include "fpd/wire/extension_ops.h"
#include "fpd/wire/framing.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/child_process.h"

namespace orvik::fpd {
namespace {

using Object = simdjson::dom::object;

// Waits for a child that is about to end; kills it when it has not ended
// within two seconds (it closed the channel but hangs, or ignores it).
// Gives the wait status.
int reap(ChildProcess& child) {
  if (auto status = child.waitFor(std::chrono::seconds(2))) return *status;
  return child.kill();
}

}  // namespace

Error extensionExitedError() {
  // NSXPCConnectionInterrupted: the extension's process ended during the call.
  Error error{std::string(NSCocoaErrorDomain), 4097, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "The file-provider extension exited during the call.");
  return error;
}

Error extensionNotStartedError(std::string_view why) {
  Error error = fileProviderError(NSFileProviderErrorProviderNotFound);
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                         "The file-provider extension could not be started: " + std::string(why) + ".");
  return error;
}

ExtensionProcess::ExtensionProcess(std::string executable, FileProviderDomain domain)
    : executable_(std::move(executable)), domain_(std::move(domain)) {}

ExtensionProcess::~ExtensionProcess() { shutdown(); }

void ExtensionProcess::shutdown() {
  std::thread reader;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (running_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end and lets the process go
    reader = std::move(reader_);
  }
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      // The last owner let go from inside a completion: the reader ends by
      // itself once that returns, touching the object no more (its own
      // descriptor sees the end).
      std::lock_guard lock(mutex_);
      if (orphaned_) orphaned_->store(true);
      reader.detach();
    } else {
      reader.join();
    }
  }
  // What an orphaned reader left in flight fails here.
  lose(std::nullopt);
  std::lock_guard lock(mutex_);
  std::lock_guard writeLock(writeMutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<pid_t> ExtensionProcess::pid() const {
  std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  return child_;
}

std::uint64_t ExtensionProcess::generation() const {
  std::lock_guard lock(mutex_);
  return running_ ? generation_ : 0;
}

std::optional<Error> ExtensionProcess::startLocked() {
  if (closed_) return extensionExitedError();
  if (reader_.joinable()) reader_.join();  // the previous process's reader, which has let it go
  {
    std::lock_guard writeLock(writeMutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  if (::access(executable_.c_str(), X_OK) != 0) return extensionNotStartedError(executable_ + " is not executable");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return extensionNotStartedError(posixError(errno, "socketpair").localizedDescription());
  }
  // The child gets its end as descriptor 3 and none of ours: our end must
  // not stay open in it, or it would never see the service let it go.
  ChildOptions options;
  options.program = executable_;
  options.output = ChildStream::inherited();
  options.error = ChildStream::inherited();
  options.passed = {pair[1]};
  auto started = ChildProcess::start(options);
  ::close(pair[1]);
  if (!started) {
    ::close(pair[0]);
    return extensionNotStartedError(started.error().localizedDescription());
  }
  const pid_t startedId = started->pid();
  // The reader reads a descriptor of its own, which stays valid until it
  // is done, whenever fd_ is closed.
  int readerFd = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
  if (readerFd < 0) {
    int error = errno;
    ::close(pair[0]);
    (void)started->kill();
    return extensionNotStartedError(posixError(error, "dup").localizedDescription());
  }
  fd_ = pair[0];
  child_ = startedId;
  running_ = true;
  ++generation_;
  readerFd_ = readerFd;
  orphaned_ = std::make_shared<std::atomic<bool>>(false);
  reader_ = std::thread([this, readerFd, child = std::move(*started), generation = generation_,
                         domain = domain_.identifier, orphaned = orphaned_]() mutable {
    readLoop(readerFd, std::move(child), generation, std::move(domain), std::move(orphaned));
  });
  readerId_ = reader_.get_id();
  fpd::log("domain " + domain_.identifier + ": started " + executable_ + " (pid " + std::to_string(startedId) + ")");

  // The platform makes the principal object for the domain before anything
  // else reaches the process.
  wire::Writer init = wire::callMessage(0, wire::extension_ops::kInit);
  init.key("domain").beginObject();
  init.field("identifier", domain_.identifier).field("displayName", domain_.displayName);
  init.field("userEnabled", domain_.userEnabled).endObject();
  std::lock_guard writeLock(writeMutex_);
  (void)wire::writeMessage(fd_, std::move(init).finish());  // a failure shows as the reader's end of stream
  return std::nullopt;
}

std::uint64_t ExtensionProcess::send(std::string_view op, const std::function<void(wire::Writer&)>& fill,
                                     Handlers handlers, ProgressRef progress) {
  std::unique_lock lock(mutex_);
  if (!running_) {
    if (auto error = startLocked()) {
      lock.unlock();
      // Never on the caller's thread, which may hold what the handler takes.
      if (handlers.lost) std::thread([lost = std::move(handlers.lost), error = *error] { lost(error); }).detach();
      return 0;
    }
  }
  std::int64_t call = ++lastCall_;
  std::uint64_t generation = generation_;
  pending_[call] = Pending{std::move(handlers), generation};
  if (progress) progress_[call] = progress;
  wire::Writer writer = wire::callMessage(call, op);
  fill(writer);
  // Written under both locks: the descriptor cannot be replaced meanwhile,
  // and messages of one call reach the process in the order they were made.
  std::lock_guard writeLock(writeMutex_);
  (void)wire::writeMessage(fd_, std::move(writer).finish());  // a failure shows as the reader's end of stream
  return generation;
}

Result<wire::Message> ExtensionProcess::sendAndWait(std::string_view op, const std::function<void(wire::Writer&)>& fill,
                                                    std::uint64_t* generation) {
  auto promise = std::make_shared<std::promise<Result<wire::Message>>>();
  auto future = promise->get_future();
  std::uint64_t sent = 0;
  bool onReader = false;
  int readerFd = -1;
  {
    std::unique_lock lock(mutex_);
    if (!running_) {
      if (auto error = startLocked()) return std::unexpected(*error);
    }
    std::int64_t call = ++lastCall_;
    sent = generation_;
    pending_[call] = Pending{{}, sent};
    syncAnswers_[call] = promise;
    onReader = readerId_ == std::this_thread::get_id();
    readerFd = readerFd_;
    wire::Writer writer = wire::callMessage(call, op);
    fill(writer);
    std::lock_guard writeLock(writeMutex_);
    (void)wire::writeMessage(fd_, std::move(writer).finish());
  }
  if (generation) *generation = sent;
  // Called from a completion: nobody else reads the channel meanwhile, so
  // this does, delivering what comes before the answer in order.
  while (onReader && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    auto frame = wire::readMessage(readerFd);
    if (!frame || !*frame || !deliver(**frame)) {
      lose(sent);
      break;
    }
  }
  auto answer = future.get();
  if (!answer) return answer;
  if (auto error = wire::errorIn(answer->object())) return std::unexpected(*error);
  return answer;
}

void ExtensionProcess::readLoop(int fd, ChildProcess child, std::uint64_t generation, std::string domain,
                                std::shared_ptr<std::atomic<bool>> orphaned) {
  const pid_t processId = child.pid();
  for (;;) {
    auto frame = wire::readMessage(fd);
    if (!frame || !*frame || orphaned->load()) break;
    // A process that speaks garbage is let go. The completion delivered may
    // have let the last owner go: then nothing of the object is touched.
    bool understood = deliver(**frame);
    if (orphaned->load() || !understood) break;
  }
  if (!orphaned->load()) lose(generation);
  int status = reap(child);
  if (WIFSIGNALED(status)) {
    fpd::log("domain " + domain + ": extension process " + std::to_string(processId) + " ended by signal " +
             std::to_string(WTERMSIG(status)));
  } else {
    fpd::log("domain " + domain + ": extension process " + std::to_string(processId) + " ended with status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  ::close(fd);
}

bool ExtensionProcess::deliver(std::string_view frame) {
  auto message = wire::parseMessage(frame);
  if (!message) return false;
  Object object = message->object();
  std::int64_t call = wire::integer(object, wire::extension_keys::kCall).value_or(-1);

  if (auto progress = wire::object(object, wire::extension_keys::kProgress)) {
    std::lock_guard lock(mutex_);
    auto found = progress_.find(call);
    if (found != progress_.end()) {
      // Our progress object mirrors the process's in its own units: done
      // when that one is done (or when there is none to wait for).
      std::int64_t total = wire::integer(*progress, "total").value_or(0);
      std::int64_t completed = wire::integer(*progress, "completed").value_or(0);
      auto& mirror = found->second;
      std::int64_t mirrored =
          total <= 0 || completed >= total ? mirror->totalUnitCount() : mirror->totalUnitCount() * completed / total;
      if (mirrored > mirror->completedUnitCount()) mirror->setCompletedUnitCount(mirrored);
      if (mirror->completedUnitCount() >= mirror->totalUnitCount()) progress_.erase(found);
    }
    progressChanged_.notify_all();
    return true;
  }

  bool done = wire::boolean(object, wire::extension_keys::kDone) == true;
  std::function<void(Object)> handler;
  std::shared_ptr<std::promise<Result<wire::Message>>> sync;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(call);
    if (found == pending_.end()) return true;  // the init call, or a call we no longer wait for
    handler = done ? std::move(found->second.handlers.done) : found->second.handlers.event;
    if (auto s = syncAnswers_.find(call); done && s != syncAnswers_.end()) {
      sync = std::move(s->second);
      syncAnswers_.erase(s);
    }
    if (done) pending_.erase(found);
  }
  if (sync) {
    sync->set_value(std::move(*message));
  } else if (handler) {
    // The message's document owns the data that the object points into;
    // it lives until the handler returns.
    handler(object);
  }
  return true;
}

void ExtensionProcess::lose(std::optional<std::uint64_t> generation) {
  std::vector<std::function<void(const Error&)>> lost;
  std::vector<std::shared_ptr<std::promise<Result<wire::Message>>>> syncs;
  {
    std::lock_guard lock(mutex_);
    if (!generation || generation_ == *generation) running_ = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (generation && it->second.generation != *generation) {
        ++it;
        continue;
      }
      if (auto s = syncAnswers_.find(it->first); s != syncAnswers_.end()) {
        syncs.push_back(std::move(s->second));
        syncAnswers_.erase(s);
      } else if (it->second.handlers.lost) {
        lost.push_back(std::move(it->second.handlers.lost));
      }
      it = pending_.erase(it);
    }
    // Progress of calls to this process will not move any more.
    progress_.clear();
  }
  progressChanged_.notify_all();
  for (auto& sync : syncs) sync->set_value(std::unexpected(extensionExitedError()));
  for (auto& handler : lost) handler(extensionExitedError());
}

void ExtensionProcess::waitForProgress(const ProgressRef& progress) {
  if (!progress) return;
  std::unique_lock lock(mutex_);
  progressChanged_.wait(lock, [&] {
    if (progress->completedUnitCount() >= progress->totalUnitCount()) return true;
    for (const auto& [call, tracked] : progress_) {
      if (tracked == progress) return false;
    }
    return true;
  });
}

void ExtensionProcess::invalidate() {
  std::lock_guard lock(mutex_);
  if (!running_) return;  // nothing to invalidate in a process that is not there
  std::int64_t call = ++lastCall_;
  wire::Writer writer = wire::callMessage(call, wire::extension_ops::kInvalidate);
  std::lock_guard writeLock(writeMutex_);
  (void)wire::writeMessage(fd_, std::move(writer).finish());
}

}  // namespace orvik::fpd
