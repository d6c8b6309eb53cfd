#include "bench/folders/reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "bench/folders/mounts.h"
#include "bench/folders/process.h"

namespace orvik::bench {

void tearDownRun(const std::string& folder, const std::string& mark) {
  // Twice: a daemon stopped in the first round may have started another
  // (a client that found no service starts one) before it went.
  for (int round = 0; round < 2; ++round) {
    int stopped = stopProcesses(processesWithEnvironment(mark));
    if (stopped > 0 && round == 0) std::fprintf(stderr, "teardown: stopped %d leftover process(es)\n", stopped);
  }
  bool mounted = false;
  for (const auto& point : mountsUnder(folder)) {
    if (auto gone = unmount(point); !gone) {
      std::fprintf(stderr, "teardown: %s\n", gone.error().localizedDescription().c_str());
      mounted = true;
    }
  }
  if (mounted) {
    std::fprintf(stderr, "teardown: %s is left in place, since something in it is still mounted\n", folder.c_str());
    return;
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) std::fprintf(stderr, "teardown: cannot remove %s: %s\n", folder.c_str(), error.message().c_str());
}

Reaper Reaper::start(const std::string& folder, const std::string& mark) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Reaper(-1, -1);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return Reaper(-1, -1);
  }
  if (pid == 0) {
    // A ^C at the terminal reaches the whole process group: the benchmark
    // ends, the reaper stays for the teardown. Its output may go to a pipe
    // whose reader went with the benchmark: a line it cannot write must not
    // end it either.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(signal, SIG_IGN);
    ::close(ends[1]);
    char byte;
    for (;;) {
      ssize_t n = ::read(ends[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    tearDownRun(folder, mark);
    ::_exit(0);
  }
  ::close(ends[0]);
  return Reaper(pid, ends[1]);
}

Reaper::Reaper(Reaper&& other) noexcept : pid_(other.pid_), pipe_(other.pipe_) {
  other.pid_ = -1;
  other.pipe_ = -1;
}

Reaper::~Reaper() { finish(); }

void Reaper::finish() {
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
  if (pid_ <= 0) return;
  (void)waitForExit(pid_, std::chrono::minutes(1));
  if (::waitpid(pid_, nullptr, WNOHANG) != pid_)
    std::fprintf(stderr, "teardown: still running after a minute (pid %d)\n", static_cast<int>(pid_));
  pid_ = -1;
}

}  // namespace orvik::bench
