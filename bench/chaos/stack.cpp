#include "bench/chaos/stack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/folders/mounts.h"
#include "bench/folders/process.h"
#include "extension/channel/channel.h"
#include "platform/posix/child_process.h"
#include "tests/support/scripted_host.h"

namespace orvik::chaos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Command;

constexpr long kFuseMagic = 0x65735546;  // statfs f_type of a FUSE mount
constexpr auto kCommand = 60s;

std::string canonical(const std::string& path);

}  // namespace

// Without the " (deleted)" the kernel adds when the file was replaced (an
// install from another build while we run).
std::string executableOf(pid_t pid) {
  std::error_code error;
  std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  if (error) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

namespace {

std::string canonical(const std::string& path) {
  std::error_code error;
  auto resolved = fs::weakly_canonical(path, error);
  return error ? path : resolved.string();
}

// The mount's device minor (FUSE's connection number), from mountinfo.
std::string connectionOf(const std::string& folder) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  std::string found;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || point != folder) continue;
    // The last mount at the point is the one that is seen.
    found = device.substr(device.find(':') + 1);
  }
  return found;
}

}  // namespace

const char* nameOf(Part part) {
  switch (part) {
    case Part::kHost:
      return "host";
    case Part::kExtension:
      return "extension";
    case Part::kService:
      return "service";
  }
  return "?";
}

Stack::Stack(StackPaths paths, std::string home, std::string mark)
    : paths_(std::move(paths)),
      home_(std::move(home)),
      mark_(std::move(mark)),
      state_(home_ + "/.local/state"),
      data_(home_ + "/.local/share"),
      container_(data_ + "/group-containers/" + Channel::group()),
      store_(data_ + "/orvik/store"),
      folder_(data_ + "/CloudStorage/library") {}

void Stack::reapAdopted() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::vector<pid_t> Stack::pids(Part part) const {
  std::vector<std::string> programs;
  switch (part) {
    case Part::kHost:
      programs = {paths_.app + "/Contents/MacOS/Orvik"};
      break;
    case Part::kExtension:
      programs = {paths_.app + "/Contents/PlugIns/OrvikFileProvider.appex/Contents/MacOS/OrvikFileProvider"};
      break;
    case Part::kService:
      programs = {paths_.installedService, paths_.buildService};
      break;
  }
  for (auto& program : programs) program = canonical(program);
  std::vector<pid_t> found;
  for (pid_t pid : bench::processesWithEnvironment(mark_)) {
    std::string exe = executableOf(pid);
    for (const auto& program : programs)
      if (exe == program) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> Stack::kill(Part part) {
  std::vector<pid_t> killed;
  for (pid_t pid : pids(part))
    if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
  for (pid_t pid : killed) (void)bench::waitForExit(pid, 10s);
  reapAdopted();
  return killed;
}

bool Stack::folderAnswers() const {
  struct statfs info {};
  return ::statfs(folder_.c_str(), &info) == 0 && info.f_type == kFuseMagic;
}

Status Stack::startHost() {
  // As scripts/main and the extension start it: hidden, on the default
  // store, checking its peers by their signature.
  ChildOptions options;
  options.program = paths_.app + "/Contents/MacOS/Orvik";
  options.arguments = {"--hidden"};
  options.newSession = true;
  if (auto started = ChildProcess::startDetached(options); !started) return started;
  if (!bench::waitUntil([&] { return testing::canConnect(container_ + "/fp.sock"); }, 30s, 50ms))
    return std::unexpected(bench::benchError("the host does not answer on " + container_ + "/fp.sock"));
  return {};
}

std::string Stack::serviceProgram() const {
  std::string beside = paths_.app + "/Contents/MacOS/fpd";
  return ::access(beside.c_str(), X_OK) == 0 ? beside : paths_.installedService;
}

Status Stack::startService() {
  // Any command of the tool starts the service when it is not running; the
  // service mounts the domain's folder before it answers.
  auto ran = bench::run(Command({tool(), "domain"}), kCommand);
  if (!ran) return std::unexpected(ran.error());
  if (!bench::waitUntil([&] { return folderAnswers(); }, 30s, 50ms))
    return std::unexpected(bench::benchError("the folder " + folder_ + " does not answer; the tool said: " + ran->out +
                                             "; the service's log: " + bench::readTextFile(serviceLog())));
  return {};
}

Status Stack::start() {
  // Whatever the stack leaves when killed comes to the runner.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::error_code error;
  for (const auto& folder : {state_, data_, home_ + "/.config", home_ + "/.cache"}) fs::create_directories(folder, error);
  if (error) return std::unexpected(bench::benchError("cannot make " + home_ + ": " + error.message()));
  if (auto host = startHost(); !host) return host;
  // The service first, from beside the tool as the tool starts it: pluginkit
  // would start the one beside itself.
  if (auto service = bench::runChecked(Command({serviceProgram(), "--daemon"}), kCommand); !service)
    return std::unexpected(service.error());
  if (auto registered = bench::runChecked(Command({tool(), "status", "--register"}), kCommand); !registered)
    return std::unexpected(registered.error());
  if (auto added = bench::runChecked(Command({tool(), "add"}), kCommand); !added) return std::unexpected(added.error());
  if (!bench::waitUntil([&] { return folderAnswers(); }, 30s, 50ms))
    return std::unexpected(bench::benchError(folder_ + " was not mounted; the service's log: " +
                                             bench::readTextFile(serviceLog())));
  return {};
}

Status Stack::restoreAll(std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  Status last;
  while (std::chrono::steady_clock::now() < deadline) {
    reapAdopted();
    // The extension may be launching a host right now; a second one refuses
    // to start, so starting one here is harmless either way.
    if (pids(Part::kHost).empty() || !testing::canConnect(container_ + "/fp.sock")) {
      // Give the extension's own launch a moment first.
      if (!bench::waitUntil([&] { return testing::canConnect(container_ + "/fp.sock"); }, 1s, 50ms)) {
        last = startHost();
        if (!last) continue;
      }
    }
    if (pids(Part::kService).empty() || !folderAnswers()) {
      // A service started by someone else (the host's signal) may be
      // mounting the folder right now.
      if (!bench::waitUntil([&] { return folderAnswers(); }, 2s, 50ms)) {
        last = startService();
        if (!last) continue;
      }
    }
    if (!pids(Part::kHost).empty() && folderAnswers()) return {};
  }
  if (last) last = std::unexpected(bench::benchError("the stack did not come back"));
  return last;
}

void Stack::signal() const { (void)bench::run(Command({tool(), "signal"}), kCommand); }

std::string Stack::status() const {
  auto ran = bench::run(Command({paths_.fpctl, "library", "status"}), kCommand);
  return ran ? ran->out : std::string();
}

std::string Stack::refused() const {
  auto ran = bench::run(Command({paths_.fpctl, "library", "refused"}), kCommand);
  return ran ? ran->out : std::string();
}

void Stack::abortFolder() const {
  std::string connection = connectionOf(folder_);
  if (connection.empty()) return;
  const std::string connections = "/sys/fs/fuse/connections";
  std::error_code error;
  if (fs::is_empty(connections, error))
    (void)::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
  std::ofstream(connections + "/" + connection + "/abort") << "1";
}

Status Stack::stop() {
  Status status;
  auto note = [&](const std::string& what) {
    if (status) status = std::unexpected(bench::benchError(what));
  };
  // The service unmounts its folders before it lets go of its lock.
  if (auto ended = bench::run(Command({paths_.fpctl, "stop"}), kCommand); !ended)
    note(ended.error().localizedDescription());
  std::string lock = state_ + "/orvik-fpd/fpd.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    if (!bench::waitUntil([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, 20s)) note("the service did not stop");
    ::close(fd);
  }
  for (pid_t pid : pids(Part::kHost)) ::kill(pid, SIGTERM);
  for (pid_t pid : pids(Part::kHost))
    if (!bench::waitForExit(pid, 10s)) ::kill(pid, SIGKILL);
  // Twice: a client stopped in the first round may have started a service
  // before it went.
  for (int round = 0; round < 2; ++round) {
    int strays = bench::stopProcesses(bench::processesWithEnvironment(mark_));
    if (strays > 0 && round == 1) note(std::to_string(strays) + " process(es) of the run were still running");
    reapAdopted();
  }
  if (auto gone = bench::unmount(folder_); !gone) note(gone.error().localizedDescription());
  reapAdopted();
  return status;
}

}  // namespace orvik::chaos
