// Child processes with posix_spawn.
#pragma once

#include "platform/process.h"

namespace orvik {

class PosixProcesses final : public Processes {
 public:
  Result<std::string> run(const std::string& executable, const std::vector<std::string>& arguments,
                          ChildOutput output) override;
};

}  // namespace orvik
