// Running the control tool (orvik-files) from the host: one run, with a
// bound on its time, its output collected.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvik::host {

struct ToolRun {
  bool started = false;
  bool timedOut = false;
  bool cancelled = false;
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string output;  // what it printed, at most 64 KiB
};

// Runs `tool` (an absolute path) with `arguments` and waits for it for at
// most `timeout`; a tool that takes longer is killed. The child gets the null
// device as standard input and error, a pipe as standard output, `descriptor3`
// (unless it is -1) as its descriptor 3 and no other descriptor of the host,
// no blocked signals and SIGPIPE as it is by default, whatever the host's
// threads block or ignore. When `cancel` (unless -1) becomes readable the
// tool is killed at once, so that a host that stops does not wait for it.
// Thread-safe; the child is always reaped.
[[nodiscard]] ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments, int descriptor3,
                              std::chrono::milliseconds timeout, int cancel = -1);

// Whether a run ended with status 0 after printing {"ok":true}.
[[nodiscard]] bool toolSaidOk(const ToolRun& run);

// Why a run did not say ok, in a few words for the host's log.
[[nodiscard]] std::string toolFailure(const ToolRun& run);

}  // namespace orvik::host
