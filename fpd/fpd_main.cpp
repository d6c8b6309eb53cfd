// fpd, the per-user Linux file-provider service. "fpd" serves in the
// foreground and logs to standard error; "fpd --daemon" starts it detached,
// logging to its log file, and exits once it listens (0) or could not start
// (1). Clients start it that way on demand. Started by a service manager
// with its control socket handed over (systemd's socket activation, the
// user units orvik-fpd.socket and orvik-fpd.service), it serves that socket.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "fpd/daemon/daemon.h"
#include "fpd/daemon/fpd_log.h"
#include "fpd/daemon/socket_activation.h"
#include "fpd/fuse/fuse_presenter.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/xdg.h"

namespace {

orvik::fpd::Daemon* gDaemon = nullptr;

void onTerminate(int) {
  // stop() only sets a flag and writes one byte to a pipe, which is safe
  // in a signal handler.
  if (gDaemon != nullptr) gDaemon->stop();
}

void redirect(int fd, const char* path, int flags) {
  int opened = ::open(path, flags | O_CLOEXEC, 0600);
  if (opened < 0) return;
  ::dup2(opened, fd);
  ::close(opened);
}

// Detaches the service from its starter: the starter (the parent) waits
// for the detached service's word ('R' serving, 'A' already running) and
// ends with its status; the service goes on with the pipe's end to say it.
struct Detached {
  std::optional<int> exitStatus;  // the starter's, or none in the service
  int ready = -1;
};
Detached detach() {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {1, -1};
  pid_t child = ::fork();
  if (child < 0) return {1, -1};
  if (child > 0) {
    ::close(pipe[1]);
    char word = 0;
    ssize_t n = orvik::readSome(pipe[0], &word, 1);
    return {n == 1 && (word == 'R' || word == 'A') ? 0 : 1, -1};
  }
  ::close(pipe[0]);
  ::setsid();
  redirect(0, "/dev/null", O_RDONLY);
  return {std::nullopt, pipe[1]};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvik;
  bool daemon = argc > 1 && std::strcmp(argv[1], "--daemon") == 0;
  if (argc > 2 || (argc == 2 && !daemon)) {
    std::fprintf(stderr, "usage: fpd [--daemon]\n");
    return 64;
  }
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  // Taken first, while this is the only thread: the variables leave the
  // environment, so that no extension process takes them for its own.
  auto handedOver = fpd::handedOverListener(fpd::takeHandover(), ::getpid(), "control");
  if (!handedOver) {
    fpd::log(handedOver.error().localizedDescription());
    return 1;
  }

  auto paths = fpd_client::servicePaths();
  auto data = xdg::dataHome();
  if (!paths || !data) {
    fpd::log("no state or data directory (set HOME)");
    return 1;
  }

  int ready = -1;
  if (daemon) {
    auto detached = detach();
    if (detached.exitStatus) return *detached.exitStatus;
    ready = detached.ready;
  }

  // Each enabled domain's folder is a FUSE mount over its replica under the
  // state directory; lines about mounts and transfers go to the log.
  // ORVIK_FPD_NO_FOLDERS=1 serves the registries and extension processes
  // only (a machine without FUSE, or tests of the control protocol alone).
  std::unique_ptr<fpd::DomainPresenter> presenter;
  const char* noFolders = std::getenv("ORVIK_FPD_NO_FOLDERS");
  if (noFolders == nullptr || std::strcmp(noFolders, "1") != 0) {
    presenter = std::make_unique<orvik::fuse::FusePresenter>(paths->stateDir + "/replicas", replica::SyncEngine::Settings{},
                                                             [](const std::string& line) { fpd::log(line); },
                                                             *data + "/orvik-fpd/preserved");
  }
  fpd::Daemon service(*paths, *data, std::move(presenter));
  auto started = service.start(*handedOver);
  if (!started) {
    fpd::log(started.error().localizedDescription());
    return 1;  // the starter reads the end of the pipe
  }
  if (*started == fpd::Daemon::Started::kAlreadyRunning) {
    if (ready >= 0) {
      (void)!::write(ready, "A", 1);
      return 0;
    }
    fpd::log("already running for this user");
    return 1;
  }
  if (ready >= 0) {
    redirect(1, paths->log.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    redirect(2, paths->log.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    (void)!::write(ready, "R", 1);
    ::close(ready);
  }
  gDaemon = &service;
  std::signal(SIGTERM, onTerminate);
  std::signal(SIGINT, onTerminate);
  fpd::log("serving " + paths->socket + (*handedOver ? " (handed over by the service manager)" : ""));
  service.run();
  gDaemon = nullptr;
  fpd::log("stopped");
  return 0;
}
