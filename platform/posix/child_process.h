// Starting a program as a child process, and waiting for it with a bound.
//
// Every start of a program goes through here, so that each child begins the
// same way whatever the starting process has set up for itself: standard
// input, output and error as asked (the null device unless said otherwise),
// the descriptors handed to it as 3, 4, ... and no other descriptor of the
// starter, no blocked signals and SIGPIPE as it is by default (the starter's
// threads may block their stop signals, and its programs ignore SIGPIPE),
// and the starter's environment with the given entries in place of their
// own. Everything is prepared before the start, so a threaded starter is
// safe. Thread-safe; one ChildProcess is used by one thread at a time.
//
// A ChildProcess owns its child: the child is always waited for, so it never
// stays behind as a zombie, and one that is still running when the object
// goes is killed first. Waits are either unbounded (wait) or bounded
// (waitFor); a wait interrupted by a signal goes on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvik {

// Where one of a child's standard descriptors comes from.
class ChildStream {
 public:
  // The null device, opened for reading (input) or writing.
  static ChildStream nullDevice() { return ChildStream(kNull); }
  // The starter's own descriptor of that number.
  static ChildStream inherited() { return ChildStream(kInherited); }
  // A descriptor of the starter's (a pipe's end, an open file), which stays
  // the starter's: the child gets a copy.
  static ChildStream descriptor(int fd) { return ChildStream(fd); }

  [[nodiscard]] bool isNullDevice() const { return fd_ == kNull; }
  [[nodiscard]] bool isInherited() const { return fd_ == kInherited; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  static constexpr int kNull = -1;
  static constexpr int kInherited = -2;
  explicit ChildStream(int fd) : fd_(fd < 0 && fd != kInherited ? kNull : fd) {}
  int fd_;
};

struct ChildOptions {
  // An absolute path; with searchPath, a bare name is looked up in PATH.
  std::string program;
  bool searchPath = false;
  // argv[1] onwards; argv[0] is program.
  std::vector<std::string> arguments;
  ChildStream input = ChildStream::nullDevice();
  ChildStream output = ChildStream::nullDevice();
  ChildStream error = ChildStream::nullDevice();
  // Descriptors of the starter that the child gets as 3, 4, ... in this
  // order; they stay the starter's.
  std::vector<int> passed;
  // "NAME=value" entries, each in place of that name's own entry in the
  // starter's environment.
  std::vector<std::string> environment;
  // The child leads a session of its own (no controlling terminal, and no
  // signal from the starter's terminal reaches it).
  bool newSession = false;
};

class ChildProcess {
 public:
  // Starts the program. Fails only when it could not be started: a missing
  // or non-executable file, or no resources for a process.
  [[nodiscard]] static Result<ChildProcess> start(const ChildOptions& options);

  // Starts the program so that it is no child of ours: in a session of its
  // own, never waited for, and running on when the starter ends (a launched
  // application). Only the first step is waited for, so a program that
  // cannot be executed is not reported.
  [[nodiscard]] static Status startDetached(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that still runs, and waits for it.
  ~ChildProcess();

  // -1 once the child has been waited for or given up.
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits until the child has ended: its wait status (as waitpid gives it).
  int wait();
  // Waits until the child has ended or timeout has passed: its wait status,
  // or nothing while it still runs. A timeout of 0 only looks.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // Sends sig to the child, unless it has been waited for.
  void signal(int sig) const;
  // Kills the child (SIGKILL) and waits for it: its wait status.
  int kill();
  // Gives the child up without waiting: the caller waits for the pid now.
  [[nodiscard]] pid_t release();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// The exit status that a wait status holds, or -1 when the child did not
// exit by itself (a signal ended it).
[[nodiscard]] int exitStatusOf(int waitStatus);

}  // namespace orvik
