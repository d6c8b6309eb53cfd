#include "bench/folders/orvik_stack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "bench/folders/mounts.h"
#include "extension/channel/channel.h"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Importing a large tree on the first start takes the host a while; it says
// "serving" once it has.
constexpr auto kHostReady = 15min;
constexpr auto kCommand = 60s;
constexpr auto kMount = 30s;

}  // namespace

OrvikStack::OrvikStack(const StackPrograms& programs, const StackOptions& options)
    : programs_(programs),
      options_(options),
      state_(options.home + "/state"),
      data_(options.home + "/data"),
      folder_(data_ + "/CloudStorage/library"),
      cache_(state_ + "/orvik-fpd/replicas/library/cache"),
      environment_({"HOME=" + options.home, "XDG_STATE_HOME=" + state_, "XDG_DATA_HOME=" + data_,
                    "XDG_CONFIG_HOME=" + options.home + "/config", "XDG_CACHE_HOME=" + options.home + "/cache"}) {}

Command OrvikStack::command(std::vector<std::string> argv, const std::string& log) const {
  return Command(std::move(argv), environment_, log);
}

Result<std::unique_ptr<OrvikStack>> OrvikStack::start(const StackPrograms& programs, const StackOptions& options) {
  std::unique_ptr<OrvikStack> stack(new OrvikStack(programs, options));
  std::error_code error;
  fs::create_directories(stack->state_, error);
  fs::create_directories(stack->data_, error);
  if (error) return std::unexpected(benchError("cannot make " + stack->data_ + ": " + error.message()));

  // The container the extension looks for under the stack's data folder.
  std::string container = stack->data_ + "/group-containers/" + Channel::group();
  std::string hostLog = options.home + "/host.log";
  auto host = Daemon::start(stack->command({programs.app + "/Contents/MacOS/Orvik", "--container", container, "--store",
                                            options.store, "--policy", options.eager ? "eager" : "lazy",
                                            "--peer-check", "same-user"},
                                           hostLog));
  if (!host) return std::unexpected(host.error());
  stack->host_ = std::move(*host);
  bool serving = waitUntil(
      [&] { return stack->host_.exited() || readTextFile(hostLog).find("orvik-host: serving ") != std::string::npos; },
      kHostReady, 50ms);
  if (!serving || stack->host_.exited())
    return std::unexpected(benchError("the reference host did not start: " + readTextFile(hostLog)));

  // The service from this build (a client would otherwise start the one
  // installed on the machine, if any).
  if (auto started = runChecked(stack->command({programs.fpd, "--daemon"}, options.home + "/fpd-start.log"), kCommand);
      !started)
    return std::unexpected(started.error());
  if (auto registered = runChecked(
          stack->command({programs.pluginkit, "-a", programs.app + "/Contents/PlugIns/OrvikFileProvider.appex"}), kCommand);
      !registered)
    return std::unexpected(registered.error());
  return stack;
}

OrvikStack::~OrvikStack() { (void)stop(); }

Status OrvikStack::show() {
  if (auto added = runChecked(command({tool(), "add"}), kCommand); !added) return std::unexpected(added.error());
  if (auto mounted = waitForMount(folder_, kMount); !mounted)
    return std::unexpected(benchError(mounted.error().localizedDescription() + "; the service's log: " +
                                      readTextFile(state_ + "/orvik-fpd/fpd.log")));
  return {};
}

Status OrvikStack::withdraw() {
  if (auto removed = runChecked(command({tool(), "remove"}), kCommand); !removed) return std::unexpected(removed.error());
  if (!waitUntil([&] { return !isMountPoint(folder_); }, kMount))
    return std::unexpected(benchError(folder_ + " is still mounted after the domain was removed"));
  return {};
}

Status OrvikStack::stop() {
  if (stopped_) return {};
  stopped_ = true;
  Status status;
  auto note = [&](const std::string& what) {
    if (status) status = std::unexpected(benchError(what));
  };
  if (auto ended = run(command({programs_.fpctl, "stop"}), kCommand); !ended) note(ended.error().localizedDescription());
  // The service has gone when its lock can be taken.
  std::string lock = state_ + "/orvik-fpd/fpd.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    if (!waitUntil([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, 20s)) note("the service did not stop");
    ::close(fd);
  }
  host_.stop();
  if (int strays = stopProcesses(processesWithEnvironment("XDG_STATE_HOME=" + state_)); strays > 0)
    note(std::to_string(strays) + " process(es) of the stack were still running");
  if (auto gone = unmount(folder_); !gone) note(gone.error().localizedDescription());
  return status;
}

std::optional<pid_t> OrvikStack::servicePid() const {
  auto found = processesRunning(processesWithEnvironment("XDG_STATE_HOME=" + state_), programs_.fpd);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::optional<pid_t> OrvikStack::extensionPid() const {
  auto found =
      processesRunning(processesWithEnvironment("XDG_STATE_HOME=" + state_),
                       programs_.app + "/Contents/PlugIns/OrvikFileProvider.appex/Contents/MacOS/OrvikFileProvider");
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

}  // namespace orvik::bench
