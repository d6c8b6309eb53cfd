// Child processes on macOS: NSTask with a pipe or the null device.
#pragma once

#include "platform/process.h"

namespace orvik::apple {

// Runs the executable with NSTask (setExecutableURL:, setArguments:,
// launchAndReturnError:, waitUntilExit): standard input and standard error
// on the null device, standard output on a pipe that is read to its end
// before the wait, or on the null device. A program that cannot be started
// fails with NSTask's own error.
class TaskProcesses final : public Processes {
 public:
  Result<std::string> run(const std::string& executable, const std::vector<std::string>& arguments,
                          ChildOutput output) override;
};

}  // namespace orvik::apple
