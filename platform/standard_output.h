// The running program's standard output, where the control tool prints its
// one line.
#pragma once

#include <string_view>

namespace orvik {

// Standard output (NSFileHandle fileHandleWithStandardOutput on macOS). Used
// by the main thread only.
class StandardOutput {
 public:
  virtual ~StandardOutput() = default;

  // Writes all of bytes and hands them on at once, unbuffered by the time it
  // returns. A failure (a reader that has gone away) is not reported: the
  // process has nobody else to tell.
  virtual void write(std::string_view bytes) = 0;
};

}  // namespace orvik
