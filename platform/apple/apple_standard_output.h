// Standard output on macOS: the file handle of standard output.
#pragma once

#include "platform/standard_output.h"

namespace orvik::apple {

// writeData: on fileHandleWithStandardOutput, which writes unbuffered.
class FileHandleStandardOutput final : public StandardOutput {
 public:
  void write(std::string_view bytes) override;
};

}  // namespace orvik::apple
