#include "fpd/daemon/fpd_log.h"

#include <string>

#include "platform/posix/descriptor_io.h"

namespace orvik::fpd {

void log(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 6);
  whole.append("fpd: ").append(line).push_back('\n');
  // Nothing to be done about a log that cannot be written.
  (void)writeAll(2, whole);
}

}  // namespace orvik::fpd
