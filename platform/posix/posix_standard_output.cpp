#include "platform/posix/posix_standard_output.h"

#include <cstdio>

namespace orvik {

void PosixStandardOutput::write(std::string_view bytes) {
  (void)std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace orvik
