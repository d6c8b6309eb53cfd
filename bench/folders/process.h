// Child processes for the folder benchmarks: programs run to the end within a
// bound (a command that hangs is killed, never waited for without end),
// programs that keep running until they are stopped (a host, a FUSE daemon),
// and the processes of a run found by a mark in their environment, so that
// daemons which detached from us can still be found and stopped.
//
// Every child gets this process's environment with the given entries in
// place of their keys; standard input is /dev/null and no descriptor but 0
// to 2 is inherited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvik::bench {

// An error value carrying a sentence for the benchmark to show.
[[nodiscard]] Error benchError(const std::string& what);

// Says on standard error what went wrong taking something down, if anything:
// a measurement already made stands all the same.
void reportTeardown(const Status& status);

struct Command {
  Command(std::vector<std::string> words, std::vector<std::string> replaced = {}, std::string log = {})
      : argv(std::move(words)), environment(std::move(replaced)), logFile(std::move(log)) {}

  std::vector<std::string> argv;         // argv[0] is the program's path, or a name looked up in PATH
  std::vector<std::string> environment;  // "KEY=VALUE" entries that replace this process's own
  // Where its standard output and error are appended. Empty: both are
  // collected through pipes and returned by run().
  std::string logFile;
};

struct Ran {
  int status = -1;  // the exit status, -1 when it was ended by a signal
  std::string out;
  std::string err;
};

// Runs command to its end. Fails when it cannot be started or does not end
// within bound (it is then killed); a non-zero exit status is the caller's
// to judge.
[[nodiscard]] Result<Ran> run(const Command& command, std::chrono::milliseconds bound);

// As run(), and fails with the command's own words unless it exits with 0.
[[nodiscard]] Result<std::string> runChecked(const Command& command, std::chrono::milliseconds bound);

// A program that runs until it is stopped; stopped (SIGTERM, then SIGKILL
// after a bound) when this object goes.
class Daemon {
 public:
  [[nodiscard]] static Result<Daemon> start(const Command& command);
  Daemon() = default;
  Daemon(Daemon&& other) noexcept;
  Daemon& operator=(Daemon&& other) noexcept;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Whether it has exited; its status is then collected.
  [[nodiscard]] bool exited();
  // Sends SIGTERM, waits up to bound, then kills it.
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
};

// The contents of a file, or "" when it cannot be read.
[[nodiscard]] std::string readTextFile(const std::string& path);

// The path of a program named in PATH, or nothing.
[[nodiscard]] std::optional<std::string> findProgram(const std::string& name);

// The processes, other than this one, whose environment holds entry exactly.
[[nodiscard]] std::vector<pid_t> processesWithEnvironment(const std::string& entry);

// The processes among pids whose executable is program.
[[nodiscard]] std::vector<pid_t> processesRunning(const std::vector<pid_t>& pids, const std::string& program);

// Ends each process (SIGTERM, SIGKILL after bound) and says how many were
// still running when asked.
int stopProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds bound = std::chrono::seconds(5));

// Waits up to bound for any process (a child of ours or not) to end; says
// whether it has (a child of ours then waits to be collected).
bool waitForExit(pid_t pid, std::chrono::milliseconds bound);

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or nothing.
[[nodiscard]] std::optional<long> statusKilobytes(pid_t pid, const std::string& field);

// Waits until ready() holds, checking every interval, for at most bound;
// says whether it held.
template <class Ready>
bool waitUntil(Ready&& ready, std::chrono::milliseconds bound,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace orvik::bench

#include <thread>

template <class Ready>
bool orvik::bench::waitUntil(Ready&& ready, std::chrono::milliseconds bound, std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}
