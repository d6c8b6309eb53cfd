/*
 * Runs a child program within a time limit and interprets its answer. runTool collects the child's
 * output through a pipe until end of file, deadline or cancel, then reaps the child and fills a
 * ToolRun. toolSaidOk and toolFailure work from that record alone, and its status stays -1 when
 * the child never started or was killed here.
 */
#include "host/watch/tool_run.h"

#include <algorithm>
#include <poll.h>
#include <span>

#include "json/json.h"
#include "platform/posix/child_process.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/posix_clock.h"
#include "protocol/ops.h"

namespace orvik::host {
namespace {

constexpr std::size_t kMaxOutput = 65536;

}  // namespace

ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments, int descriptor3,
                std::chrono::milliseconds timeout, int cancel) {
  ToolRun run;
  if (tool.empty()) return run;
  auto pipe = openPipe();
  if (!pipe) return run;
  ChildOptions options;
  options.program = tool;
  options.arguments = arguments;
  options.output = ChildStream::descriptor(pipe->writeEnd.get());
  if (descriptor3 >= 0) options.passed.push_back(descriptor3);
  auto child = ChildProcess::start(options);
  // While the parent holds its own copy of the write end, the reads below cannot reach end of
  // file, even after the child has exited.
  pipe->writeEnd.reset();
  if (!child) return run;
  run.started = true;
  const auto deadline = orvik::realClock().now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - orvik::realClock().now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    pollfd fds[2] = {{pipe->readEnd.get(), POLLIN, 0}, {cancel, POLLIN, 0}};
    const int ready = pollFor(std::span(fds, cancel >= 0 ? 2 : 1), static_cast<int>(left.count()));
    // A failed poll counts as a timeout, so that the child is killed below rather than waited for.
    if (ready < 0) {
      run.timedOut = true;
      break;
    }
    if (ready == 0) continue;
    if (cancel >= 0 && fds[1].revents != 0) {
      run.cancelled = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = readSome(pipe->readEnd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    // Past the limit the bytes are still read but dropped, so that a talkative child does not
    // block on a full pipe.
    if (run.output.size() < kMaxOutput) {
      run.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - run.output.size()));
    }
  }
  pipe->readEnd.reset();
  const int status = run.timedOut || run.cancelled ? child->kill() : child->wait();
  if (!run.timedOut && !run.cancelled) run.status = exitStatusOf(status);
  return run;
}

bool toolSaidOk(const ToolRun& run) {
  if (run.status != 0) return false;
  auto document = decodeJsonObject(run.output);
  if (!document) return false;
  auto ok = json::boolean(document->object(), protocol::kOk);
  return ok && *ok;
}

std::string toolFailure(const ToolRun& run) {
  if (!run.started) return "it could not be started";
  // These flags are checked before the output, since a run that was cut short may have printed
  // part of an answer.
  if (run.timedOut) return "it did not finish in time";
  if (run.cancelled) return "the host stopped";
  if (auto document = decodeJsonObject(run.output)) {
    if (auto error = json::string(document->object(), "error")) return "it said: " + std::string(*error);
  }
  return "it ended with status " + std::to_string(run.status);
}

}  // namespace orvik::host
