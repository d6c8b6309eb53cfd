#include "platform/posix/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/posix/descriptor.h"

extern char** environ;

namespace orvik {
namespace {

// argv and envp of one start, as the exec functions take them, pointing
// into strings that live as long as this object.
class Words {
 public:
  explicit Words(std::vector<std::string> words) : words_(std::move(words)) {
    pointers_.reserve(words_.size() + 1);
    for (auto& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  [[nodiscard]] char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

std::vector<std::string> argumentsOf(const ChildOptions& options) {
  std::vector<std::string> words{options.program};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  return words;
}

// The starter's environment with each given entry in place of its name's.
std::vector<std::string> environmentOf(const ChildOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = std::ranges::any_of(options.environment, [&](const std::string& set) {
      return text.starts_with(std::string_view(set).substr(0, set.find('=') + 1));
    });
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), options.environment.begin(), options.environment.end());
  return entries;
}

// Which of the starter's descriptors becomes which of the child's. Each is
// first copied to a number above every target, so that putting one in
// place never overwrites another that is still to come (a descriptor to
// be passed as 3 that is the starter's 4, while its 3 goes to 4); the
// copies are closed on exec and when the plan goes.
class DescriptorPlan {
 public:
  static Result<DescriptorPlan> make(const ChildOptions& options) {
    DescriptorPlan plan;
    plan.firstClosed_ = 3 + static_cast<int>(options.passed.size());
    const ChildStream* streams[3] = {&options.input, &options.output, &options.error};
    for (int target = 0; target < 3; ++target) {
      const ChildStream& stream = *streams[target];
      if (stream.isNullDevice()) {
        plan.nullDevice_.push_back(target);
      } else if (!stream.isInherited()) {
        if (auto status = plan.add(stream.fd(), target); !status) return std::unexpected(status.error());
      }
    }
    for (std::size_t i = 0; i < options.passed.size(); ++i) {
      if (auto status = plan.add(options.passed[i], 3 + static_cast<int>(i)); !status) {
        return std::unexpected(status.error());
      }
    }
    return plan;
  }

  struct Move {
    int from;
    int to;
  };
  [[nodiscard]] const std::vector<Move>& moves() const { return moves_; }
  [[nodiscard]] const std::vector<int>& nullDevice() const { return nullDevice_; }
  // Every descriptor from this one up is closed in the child.
  [[nodiscard]] int firstClosed() const { return firstClosed_; }

 private:
  Status add(int fd, int target) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, std::max(firstClosed_, 10));
    if (copy < 0) return std::unexpected(posixError(errno, "pass descriptor " + std::to_string(fd)));
    copies_.emplace_back(copy);
    moves_.push_back({copy, target});
    return {};
  }

  std::vector<Descriptor> copies_;
  std::vector<Move> moves_;
  std::vector<int> nullDevice_;
  int firstClosed_ = 3;
};

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributesOk_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributesOk_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno.
  int prepare(const DescriptorPlan& plan, bool newSession) {
    if (!actionsOk_ || !attributesOk_) return ENOMEM;
    for (int target : plan.nullDevice()) {
      int mode = target == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0)) return rc;
    }
    // dup2 onto another number clears close-on-exec on the target.
    for (const auto& move : plan.moves()) {
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, move.from, move.to)) return rc;
    }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Nothing else of the starter's, also a descriptor some library opened
    // without close-on-exec.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, plan.firstClosed())) return rc;
#endif
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
    return ::posix_spawnattr_setflags(&attributes_, flags);
  }

  [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &actions_; }
  [[nodiscard]] const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsOk_ = false;
  bool attributesOk_ = false;
};

// What the intermediate child of a detached start does, with nothing but
// async-signal-safe calls: it is a copy of a threaded process.
[[noreturn]] void detach(const ChildOptions& options, const DescriptorPlan& plan, char* const* argv,
                         char* const* envp) {
  ::setsid();
  if (!plan.nullDevice().empty()) {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    for (int target : plan.nullDevice()) {
      if (null != target && ::dup2(null, target) < 0) ::_exit(127);
    }
    bool kept = std::ranges::find(plan.nullDevice(), null) != plan.nullDevice().end();
    if (!kept) ::close(null);
  }
  for (const auto& move : plan.moves()) {
    if (::dup2(move.from, move.to) < 0) ::_exit(127);
  }
#ifdef __linux__
  (void)::close_range(static_cast<unsigned>(plan.firstClosed()), ~0U, 0);
#else
  for (long fd = plan.firstClosed(), end = ::sysconf(_SC_OPEN_MAX); fd < end; ++fd) ::close(static_cast<int>(fd));
#endif
  pid_t grandchild = ::fork();
  if (grandchild == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &byDefault, nullptr);
    if (options.searchPath) {
      ::execvpe(argv[0], argv, envp);
    } else {
      ::execve(argv[0], argv, envp);
    }
    ::_exit(127);
  }
  ::_exit(grandchild < 0 ? 127 : 0);
}

int waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  Words argv(argumentsOf(options));
  std::optional<Words> envp;
  if (!options.environment.empty()) envp.emplace(environmentOf(options));
  auto plan = DescriptorPlan::make(options);
  if (!plan) return std::unexpected(plan.error());
  SpawnSetup setup;
  pid_t pid = -1;
  int rc = setup.prepare(*plan, options.newSession);
  char* const* environment = envp ? envp->get() : environ;
  if (rc == 0) {
    rc = options.searchPath
             ? ::posix_spawnp(&pid, options.program.c_str(), setup.actions(), setup.attributes(), argv.get(), environment)
             : ::posix_spawn(&pid, options.program.c_str(), setup.actions(), setup.attributes(), argv.get(), environment);
  }
  if (rc != 0) return std::unexpected(posixError(rc, "posix_spawn " + options.program));
  return ChildProcess(pid);
}

Status ChildProcess::startDetached(const ChildOptions& options) {
  Words argv(argumentsOf(options));
  Words envp(environmentOf(options));
  auto plan = DescriptorPlan::make(options);
  if (!plan) return std::unexpected(plan.error());
  pid_t child = ::fork();
  if (child < 0) return std::unexpected(posixError(errno, "fork"));
  if (child == 0) detach(options, *plan, argv.get(), envp.get());
  // The intermediate child ends at once; waiting for it is the only wait.
  int status = waitBlocking(child);
  if (exitStatusOf(status) != 0) return std::unexpected(posixError(EAGAIN, "start " + options.program));
  return {};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) (void)kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) (void)kill();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = waitBlocking(pid_);
  pid_ = -1;
  return status;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return status;
    }
    if (got < 0 && errno != EINTR) {
      // Waited for elsewhere: there is nothing left to wait for.
      pid_ = -1;
      return -1;
    }
    if (got < 0) continue;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::kill() {
  signal(SIGKILL);
  return wait();
}

pid_t ChildProcess::release() { return std::exchange(pid_, -1); }

int exitStatusOf(int waitStatus) {
  if (waitStatus == -1) return -1;
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

}  // namespace orvik
