// Running a program as a child process in tests: in the foreground, with
// its output and exit status collected, or in the background, with its
// output in a file, for as long as the test needs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/child_process.h"

namespace orvik::testing {

struct ChildRun {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, -1 when it did not exit normally
};

// Runs binary with the words and waits for it. Standard input is /dev/null;
// descriptor3, when not -1, becomes the child's descriptor 3; nothing else is
// inherited. The environment is this process's, with each "KEY=VALUE" of
// setEnvironment in place of that key's own.
ChildRun runProgram(const std::string& binary, const std::vector<std::string>& words, int descriptor3 = -1,
                    const std::vector<std::string>& setEnvironment = {});

// How a background program's output file is opened.
enum class OutputFile { kTruncated, kAppended };

// A program running in the background: standard input /dev/null, standard
// output into outputPath, standard error there too unless errorPath names a
// file of its own, and descriptor3, when not -1, as its descriptor 3. One
// that still runs when the object goes is killed and waited for, so no test
// leaves a process behind.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& binary, const std::vector<std::string>& words, const std::string& outputPath,
                    const std::string& errorPath = {}, OutputFile file = OutputFile::kTruncated,
                    int descriptor3 = -1);

  [[nodiscard]] bool started() const { return child_.has_value(); }
  // -1 when it did not start or has been waited for.
  [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : -1; }
  void signal(int sig) const;
  // Waits for it: its exit status, -1 when a signal ended it or it never
  // started.
  int wait();
  // Waits at most timeout: the exit status as wait gives it, or nothing
  // while it still runs.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // Waits for it and gives its exit status with what it wrote to its files
  // (err stays empty when both went to outputPath).
  ChildRun finish();

 private:
  std::string outputPath_;
  std::string errorPath_;
  std::optional<ChildProcess> child_;
};

}  // namespace orvik::testing
