// Telling the platform that the working set changed, when the host took in
// changes that no client of it made: on Linux (and on macOS, for the host
// application) by running the control tool's "signal" command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/posix/descriptor_io.h"

namespace orvik::host {

// request() never blocks: the signal is sent on a thread of its own, a
// `gather` after the first request, so that requests close together give
// one signal; requests made while a signal is being sent give one more
// after it. A failed signal is not repeated (the platform still sees the
// changes at its next look); `problem` hears of the first failure after a
// success (or the start), so that a missing tool is said once, not once a
// change.
class WorkingSetSignal {
 public:
  // Sends one signal; `cancel` becomes readable when the sender must give
  // up at once (the host stops).
  using Send = std::function<Status(int cancel)>;

  WorkingSetSignal(Send send, std::function<void(const std::string&)> problem,
                   std::chrono::milliseconds gather = std::chrono::milliseconds(100));
  ~WorkingSetSignal();
  WorkingSetSignal(const WorkingSetSignal&) = delete;
  WorkingSetSignal& operator=(const WorkingSetSignal&) = delete;

  void request();

  // Whether a signal is asked for or being sent. For tests.
  [[nodiscard]] bool busy();

 private:
  void run();

  Send send_;
  std::function<void(const std::string&)> problem_;
  std::chrono::milliseconds gather_;
  Pipe cancel_;  // readable once the signal goes: cuts a tool run short
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;    // guarded by mutex_
  bool sending_ = false;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  bool failing_ = false;   // only on the thread
  std::thread thread_;
};

// The real sender: `tool signal`, bounded by `timeout`.
[[nodiscard]] WorkingSetSignal::Send signalByTool(std::string tool,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace orvik::host
