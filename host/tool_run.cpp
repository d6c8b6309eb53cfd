#include "host/tool_run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol/json.h"
#include "protocol/ops.h"

extern char** environ;

namespace orvik::host {
namespace {

constexpr std::size_t kMaxOutput = 65536;

}  // namespace

ToolRun runTool(const std::string& tool, const std::vector<std::string>& arguments, int descriptor3,
                std::chrono::milliseconds timeout, int cancel) {
  ToolRun run;
  int out[2];
  if (tool.empty() || ::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 onto 3 clears close-on-exec, also when the descriptor is 3 already.
  if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  // Nothing else of the host's, also a descriptor some library opened
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, descriptor3 >= 0 ? 4 : 3);
#endif
  // The host's threads block its stop signals and it ignores SIGPIPE; the
  // tool must start as any program does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words{tool};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return run;
  }
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {cancel, POLLIN, 0}};
    const int ready = ::poll(fds, cancel >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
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
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.output.size() < kMaxOutput) {
      run.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - run.output.size()));
    }
  }
  ::close(out[0]);
  if (run.timedOut || run.cancelled) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!run.timedOut && !run.cancelled && WIFEXITED(status)) run.status = WEXITSTATUS(status);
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
  if (run.timedOut) return "it did not finish in time";
  if (run.cancelled) return "the host stopped";
  if (auto document = decodeJsonObject(run.output)) {
    if (auto error = json::string(document->object(), "error")) return "it said: " + std::string(*error);
  }
  return "it ended with status " + std::to_string(run.status);
}

}  // namespace orvik::host
