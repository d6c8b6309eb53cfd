#include "platform/posix/posix_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvik {
namespace {

// A pipe whose ends are closed on exec, so that only the end a child gets by
// dup2 reaches it.
bool makePipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  (void)::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  (void)::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

void closeIfOpen(int& fd) {
  // close is never retried: the descriptor is gone even when it reports EINTR.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn attributes and file actions for one start.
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

  // Standard input and error on the null device, standard output on
  // stdoutPipe (or the null device when it is -1), nothing else inherited,
  // and the signal state of a fresh process.
  int prepare(int stdoutPipe) {
    if (!actionsOk_ || !attributesOk_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (stdoutPipe >= 0) {
      if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stdoutPipe, 1)) return rc;
    } else if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Descriptors opened without close-on-exec (descriptor 3 of a "peer" run,
    // for one) must not reach the child.
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#elif defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
#endif
#endif
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return rc;
    return ::posix_spawnattr_setflags(&attributes_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsOk_ = false;
  bool attributesOk_ = false;
};

void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> PosixProcesses::run(const std::string& executable, const std::vector<std::string>& arguments,
                                        ChildOutput output) {
  // argv points into copies that live until the child has started.
  std::vector<std::string> copies;
  copies.reserve(arguments.size() + 1);
  copies.push_back(executable);
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (auto& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (output == ChildOutput::kPipe && !makePipe(fds)) return std::unexpected(posixError(errno, "pipe"));

  SpawnSetup setup;
  pid_t child = -1;
  int rc = setup.prepare(fds[1]);
  if (rc == 0) rc = ::posix_spawn(&child, executable.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  closeIfOpen(fds[1]);
  if (rc != 0) {
    closeIfOpen(fds[0]);
    return std::unexpected(posixError(rc, "posix_spawn " + executable));
  }

  std::string collected;
  if (fds[0] >= 0) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        collected.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    closeIfOpen(fds[0]);
  }
  reap(child);
  return collected;
}

}  // namespace orvik
