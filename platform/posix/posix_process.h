// The platform's Processes on POSIX: each run is a ChildProcess
// (platform/posix/child_process.h), its output read through a pipe.
#pragma once

#include "platform/process.h"

namespace orvik {

class PosixProcesses final : public Processes {
 public:
  Result<std::string> run(const std::string& executable, const std::vector<std::string>& arguments,
                          ChildOutput output) override;
};

}  // namespace orvik
