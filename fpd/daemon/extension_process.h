// An extension that runs in a process of its own, as the service sees it:
// the process started on demand and again after it ended, and the private
// channel to it, over which the channel's service end (service_end.h)
// forwards every platform call and gets observers, completions and progress
// back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

#include "fpd/wire/service_end.h"
#include "platform/file_provider_manager.h"
#include "platform/posix/child_process.h"

namespace orvik::fpd {

// The error of a call whose extension process went away before it answered
// (the code of an interrupted connection to an extension on macOS).
Error extensionExitedError();
// The error of a call whose extension process could not be started.
Error extensionNotStartedError(std::string_view why);

// One domain's extension process. Started by the first call and again by the
// first call after it exited; a call in flight when it exits completes with
// extensionExitedError(), never later than that. No call has a time limit of
// its own: the extension answers when the host does, as on macOS.
//
// Completions and observers are called on the thread that reads the
// process's channel, in the order the process sent them, never on the
// caller's thread (a call that cannot start a process completes on a thread
// of its own). enumerator() blocks its caller until the process has
// answered; it may be called from a completion, which then reads the
// channel itself until its answer comes.
//
// Thread-safe. The destructor lets the process go (it closes the channel,
// which ends the process, and kills it when it has not ended within two
// seconds), waits for the reader, and completes every call in flight with
// extensionExitedError(); a completion may let the last owner go.
class ExtensionProcess final : public wire::RemoteExtension {
 public:
  ExtensionProcess(std::string executable, FileProviderDomain domain);
  ~ExtensionProcess() override;
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  void invalidate() override;
  // Waits until progress (one this object returned) is complete, or its
  // process has gone.
  void waitForProgress(const ProgressRef& progress);

  // Lets the process go for good: calls in flight complete with
  // extensionExitedError(), and later calls fail with it instead of
  // starting the process again.
  void shutdown();

  // The running process, if any.
  [[nodiscard]] std::optional<pid_t> pid() const;

  std::uint64_t send(std::string_view op, const std::function<void(wire::Writer&)>& fill, Handlers handlers,
                     ProgressRef progress = nullptr) override;
  [[nodiscard]] Result<wire::Message> sendAndWait(std::string_view op, const std::function<void(wire::Writer&)>& fill,
                                                  std::uint64_t* generation = nullptr) override;
  [[nodiscard]] std::uint64_t generation() const override;

 private:
  struct Pending {
    Handlers handlers;
    std::uint64_t generation = 0;
  };

  std::optional<Error> startLocked();
  // The reader: reads the channel (its own descriptor of it) until it ends,
  // delivering each message, then lets the process go. The destructor waits
  // for it; only when the last owner lets go inside a completion (on the
  // reader itself) is it left to end by itself, told so through `orphaned`,
  // and it touches the object no more.
  void readLoop(int fd, ChildProcess child, std::uint64_t generation, std::string domain,
                std::shared_ptr<std::atomic<bool>> orphaned);
  // One message from the process: progress, an event or the end of a call,
  // handed to its handler. False for a message that makes no sense.
  bool deliver(std::string_view frame);
  // Fails the calls in flight to the process of that generation (every
  // generation: all of them).
  void lose(std::optional<std::uint64_t> generation);

  const std::string executable_;
  const FileProviderDomain domain_;

  mutable std::mutex mutex_;
  std::condition_variable progressChanged_;
  int fd_ = -1;                   // our end of the channel; guarded by mutex_
  pid_t child_ = -1;              // guarded by mutex_
  std::uint64_t generation_ = 0;  // counts starts; guarded by mutex_
  bool running_ = false;          // guarded by mutex_
  bool closed_ = false;           // shutdown() was called; guarded by mutex_
  std::int64_t lastCall_ = 0;     // guarded by mutex_
  std::map<std::int64_t, Pending> pending_;         // guarded by mutex_
  std::map<std::int64_t, ProgressRef> progress_;    // unfinished; guarded by mutex_
  // Answers that a caller of sendAndWait waits for; guarded by mutex_.
  std::map<std::int64_t, std::shared_ptr<std::promise<Result<wire::Message>>>> syncAnswers_;
  std::thread reader_;                              // guarded by mutex_
  std::thread::id readerId_;                        // reader_'s id while it runs; guarded by mutex_
  std::shared_ptr<std::atomic<bool>> orphaned_;     // the running reader's; guarded by mutex_
  int readerFd_ = -1;                               // the reader's own descriptor of the channel; guarded by mutex_
  std::mutex writeMutex_;                           // one writer at a time on fd_
};

}  // namespace orvik::fpd
