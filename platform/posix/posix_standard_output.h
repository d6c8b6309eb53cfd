// Standard output through the C library's stream.
#pragma once

#include "platform/standard_output.h"

namespace orvik {

// fwrite to stdout, then fflush.
class PosixStandardOutput final : public StandardOutput {
 public:
  void write(std::string_view bytes) override;
};

}  // namespace orvik
