// The service's log: one line at a time to standard error, which a service
// started detached has pointed at its log file. Every part of fpd (the
// daemon, its requests, the extension processes, the folders' engines)
// writes through it, so that its lines look alike and never interleave.
#pragma once

#include <string_view>

namespace orvik::fpd {

// Writes "fpd: <line>\n" with one call, so that lines of several threads
// come out whole (a file or a pipe takes a small write at once). Thread-safe; never fails (a log that cannot be written
// is not worth stopping for).
void log(std::string_view line);

}  // namespace orvik::fpd
