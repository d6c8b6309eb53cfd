#include "bench/folders/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Debian 12's C library declares the pidfd calls without C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void killThrough(int pidfd) { (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Waits up to bound for the process of pidfd to end; says whether it did.
bool ends(int pidfd, std::chrono::milliseconds bound) {
  pollfd ready{pidfd, POLLIN, 0};
  auto deadline = Clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int n = ::poll(&ready, 1, static_cast<int>(std::max<long>(0, left)));
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& replacements) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& set : replacements) replaced = replaced || text.starts_with(set.substr(0, set.find('=') + 1));
    if (!replaced) environment.emplace_back(text);
  }
  environment.insert(environment.end(), replacements.begin(), replacements.end());
  return environment;
}

// Starts command with standard output and error on outFd and errFd (or the
// log file when the command names one).
Result<pid_t> spawn(const Command& command, int outFd, int errFd) {
  if (command.argv.empty()) return std::unexpected(benchError("no program to run"));
  std::vector<std::string> words = command.argv;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = childEnvironment(command.environment);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!command.logFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, command.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so that a terminal's ^C reaches this program,
  // whose teardown then stops the child in order.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(benchError("cannot run " + command.argv[0] + ": " + std::strerror(rc)));
  return pid;
}

// Waits up to bound for pid, a child of ours, to exit and collects it; its
// exit status (or -1 when a signal ended it), or nothing when it still runs.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds bound) {
  int fd = openPidfd(pid);
  if (fd >= 0) {
    (void)ends(fd, bound);
    ::close(fd);
  }
  int status = 0;
  pid_t got = ::waitpid(pid, &status, fd >= 0 ? WNOHANG : 0);
  if (got != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The last lines of a command's words, for an error message.
std::string tail(std::string text) {
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Error benchError(const std::string& what) {
  return Error{std::string(NSCocoaErrorDomain), 0, {{std::string(NSLocalizedDescriptionKey), what}}};
}

void reportTeardown(const Status& status) {
  if (!status) std::fprintf(stderr, "teardown: %s\n", status.error().localizedDescription().c_str());
}

Result<Ran> run(const Command& command, std::chrono::milliseconds bound) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (command.logFile.empty() && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(posixError(errno, "pipe"));
  }
  auto pid = spawn(command, out[1], err[1]);
  for (int fd : {out[1], err[1]})
    if (fd >= 0) ::close(fd);
  Ran ran;
  auto deadline = Clock::now() + bound;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open = pid && command.logFile.empty() ? 2 : 0;
  bool late = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (int fd : {out[0], err[0]})
    if (fd >= 0) ::close(fd);
  if (!pid) return std::unexpected(pid.error());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  std::optional<int> status = late ? std::nullopt : reap(*pid, std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    killAndReap(*pid);
    return std::unexpected(benchError(command.argv[0] + " did not finish within " +
                                      std::to_string(bound.count() / 1000) + " s"));
  }
  ran.status = *status;
  return ran;
}

Result<std::string> runChecked(const Command& command, std::chrono::milliseconds bound) {
  auto ran = run(command, bound);
  if (!ran) return std::unexpected(ran.error());
  if (ran->status == 0) return ran->out;
  std::string words = command.logFile.empty() ? ran->err + ran->out : readTextFile(command.logFile);
  std::string line;
  for (const auto& word : command.argv) line += (line.empty() ? "" : " ") + word;
  return std::unexpected(benchError(line + " failed (status " + std::to_string(ran->status) + "): " + tail(words)));
}

Result<Daemon> Daemon::start(const Command& command) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return std::unexpected(posixError(errno, "open /dev/null"));
  auto pid = spawn(command, null, null);
  ::close(null);
  if (!pid) return std::unexpected(pid.error());
  Daemon daemon;
  daemon.pid_ = *pid;
  return daemon;
}

Daemon::Daemon(Daemon&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Daemon& Daemon::operator=(Daemon&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Daemon::~Daemon() { stop(); }

bool Daemon::exited() {
  if (pid_ <= 0) return true;
  if (!reap(pid_, std::chrono::milliseconds(0))) return false;
  pid_ = -1;
  return true;
}

void Daemon::stop(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, bound)) killAndReap(pid_);
  pid_ = -1;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    auto end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    std::string candidate = std::string(folders.substr(start, end - start)) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<pid_t> processesWithEnvironment(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    std::string name = process.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::string environment = readTextFile(process.path().string() + "/environ");
    for (std::size_t start = 0; start < environment.size();) {
      auto end = environment.find('\0', start);
      if (end == std::string::npos) end = environment.size();
      if (std::string_view(environment).substr(start, end - start) == entry) {
        found.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

std::vector<pid_t> processesRunning(const std::vector<pid_t>& pids, const std::string& program) {
  std::vector<pid_t> found;
  std::error_code error;
  fs::path wanted = fs::weakly_canonical(program, error);
  for (pid_t pid : pids) {
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && exe == wanted) found.push_back(pid);
  }
  return found;
}

int stopProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds bound) {
  int running = 0;
  std::vector<int> handles;
  for (pid_t pid : pids) {
    int fd = openPidfd(pid);
    if (fd < 0) continue;
    ++running;
    ::kill(pid, SIGTERM);
    handles.push_back(fd);
  }
  auto deadline = Clock::now() + bound;
  for (int fd : handles) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!ends(fd, std::max(left, std::chrono::milliseconds(0)))) {
      killThrough(fd);
      (void)ends(fd, std::chrono::seconds(5));
    }
    ::close(fd);
  }
  return running;
}

bool waitForExit(pid_t pid, std::chrono::milliseconds bound) {
  int fd = openPidfd(pid);
  if (fd < 0) return true;
  bool ended = ends(fd, bound);
  ::close(fd);
  return ended;
}

std::optional<long> statusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(field + ":")) continue;
    return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace orvik::bench
