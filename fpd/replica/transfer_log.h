// What the sync engine tells the service's log: single lines with names
// that cannot forge lines of their own, and the course of long downloads
// and uploads (their start, their progress once an interval, their end).
// The log gets names and sizes, never requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "extension/calls/extension_calls.h"
#include "platform/clock.h"
#include "base/error.h"

namespace orvik::replica {

// Where the engine's lines go, and which transfers are worth a line.
struct Feedback {
  // Called from the engine's threads, possibly with its lock held: it must
  // not call back into the engine, nor wait for a lock that is held while
  // the engine is stopped (stop() waits for the background thread).
  std::function<void(const std::string&)> log;
  // A transfer of at least this many bytes is reported from its start; a
  // smaller one once it has run for one interval.
  std::int64_t reportBytes = std::int64_t{1} << 20;
  // How often a running transfer reports.
  std::chrono::milliseconds interval{1000};
};

// A name for the log: quoted, with quotes, backslashes and control bytes
// escaped.
[[nodiscard]] std::string logName(std::string_view text);

// Writes one line to the feedback's log (nothing without one); control bytes
// in it (a host's message, say) are escaped, so it stays one line.
void logLine(const Feedback& feedback, const std::string& line);

// Follows one download or upload for the log: a large one from its start, a
// slow one once it has run for an interval, then every interval while it
// runs (with the share done when the extension's progress counts more than
// one unit), and its end with the bytes and the time taken. `what` names it
// ("download of \"/a\""), timed by `clock`. Used on one thread; the
// feedback and the clock must outlive it.
class TransferReport {
 public:
  TransferReport(const Feedback& feedback, Clock& clock, std::string what, std::int64_t bytes);

  // How a blocking call to the extension should wait for this transfer.
  [[nodiscard]] extension_calls::Watch watch();
  // The transfer ended: with the error, or with these bytes in place. Says
  // nothing for a transfer that never reported.
  void end(const std::optional<Error>& error, std::int64_t bytes);

 private:
  void begin();
  void tick(const ProgressRef& progress);

  const Feedback& feedback_;
  Clock& clock_;
  const std::string what_;
  const std::int64_t bytes_;
  const Clock::TimePoint start_;
  bool reported_ = false;
};

}  // namespace orvik::replica
