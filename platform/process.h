// Running a helper program as a child process and collecting what it prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik {

// Where a child's standard output goes.
enum class ChildOutput {
  kNullDevice,  // discarded
  kPipe,        // collected through a pipe and handed back
};

// Starts programs and waits for them (NSTask with NSPipe and the null device;
// posix_spawn on POSIX). Thread-safe.
//
// The child gets the null device as standard input and standard error, its
// standard output as asked, the caller's environment, and no other descriptor
// of the caller. It is always waited for, so it never stays behind as a
// zombie, and every pipe end is closed again before run returns.
class Processes {
 public:
  virtual ~Processes() = default;

  // Runs `executable` (an absolute path; no search of PATH) with `arguments`
  // (argv[1] onwards; argv[0] is the executable's path) and blocks until it
  // has exited, without a time limit. Gives everything the child wrote to
  // standard output (empty for kNullDevice); the exit status is not reported.
  // Fails only when the program could not be started: a missing or
  // non-executable file, or no resources for a pipe or a process.
  [[nodiscard]] virtual Result<std::string> run(const std::string& executable,
                                                const std::vector<std::string>& arguments,
                                                ChildOutput output) = 0;
};

}  // namespace orvik
