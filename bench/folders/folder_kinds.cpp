#include "bench/folders/folder_kinds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "bench/folders/mounts.h"
#include "bench/folders/process.h"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PlainKind final : public FolderKind {
 public:
  std::string name() const override { return "plain"; }
  Result<std::string> show(const std::string& backing, const std::string&) override { return backing; }
  Status refresh() override { return {}; }
  Status hide() override { return {}; }
};

class OursKind final : public FolderKind {
 public:
  explicit OursKind(StackPrograms programs) : programs_(std::move(programs)) {}
  std::string name() const override { return "ours"; }
  Result<std::string> show(const std::string& backing, const std::string& scratch) override {
    auto started = OrvikStack::start(programs_, {.home = scratch + "/home", .store = backing, .eager = false});
    if (!started) return std::unexpected(started.error());
    stack_ = std::move(*started);
    if (auto shown = stack_->show(); !shown) return std::unexpected(shown.error());
    return stack_->folder();
  }
  Status refresh() override {
    if (!stack_) return std::unexpected(benchError("nothing is shown"));
    if (auto removed = stack_->withdraw(); !removed) return removed;
    return stack_->show();
  }
  Status hide() override {
    if (!stack_) return {};
    Status stopped = stack_->stop();
    stack_.reset();
    return stopped;
  }

 private:
  StackPrograms programs_;
  std::unique_ptr<OrvikStack> stack_;
};

// A FUSE program that shows the backing folder at a mount point while it
// runs in the foreground.
class MountedKind : public FolderKind {
 public:
  using Arguments = std::function<std::vector<std::string>(const std::string& backing, const std::string& mountpoint,
                                                           const std::string& scratch)>;
  MountedKind(std::string name, std::string program, Arguments arguments)
      : name_(std::move(name)), program_(std::move(program)), arguments_(std::move(arguments)) {}

  std::string name() const override { return name_; }
  std::string unavailable() const override {
    if (!findProgram(program_)) return "not installed, skipped (apt-get install " + program_ + ")";
    return {};
  }
  Result<std::string> show(const std::string& backing, const std::string& scratch) override {
    backing_ = backing;
    scratch_ = scratch;
    return mount();
  }
  Status refresh() override {
    if (auto hidden = hide(); !hidden) return hidden;
    auto mounted = mount();
    if (!mounted) return std::unexpected(mounted.error());
    return {};
  }
  Status hide() override {
    if (mountpoint_.empty()) return {};
    Status gone = unmount(mountpoint_);
    // Once unmounted, the program ends by itself.
    (void)waitUntil([&] { return daemon_.exited(); }, 20s);
    daemon_.stop();
    mountpoint_.clear();
    return gone;
  }

 private:
  Result<std::string> mount() {
    std::string mountpoint = scratch_ + "/mnt";
    std::error_code error;
    fs::create_directories(mountpoint, error);
    std::vector<std::string> argv{program_};
    auto rest = arguments_(backing_, mountpoint, scratch_);
    argv.insert(argv.end(), rest.begin(), rest.end());
    std::string log = scratch_ + "/" + name_ + ".log";
    auto started = Daemon::start(Command(argv, {}, log));
    if (!started) return std::unexpected(started.error());
    daemon_ = std::move(*started);
    mountpoint_ = mountpoint;
    bool mounted = waitUntil([&] { return isMountPoint(mountpoint) || daemon_.exited(); }, 30s);
    if (!mounted || !isMountPoint(mountpoint)) {
      (void)hide();
      return std::unexpected(benchError(name_ + " did not mount " + backing_ + ": " + readTextFile(log)));
    }
    return mountpoint;
  }

  std::string name_;
  std::string program_;
  Arguments arguments_;
  std::string backing_;
  std::string scratch_;
  std::string mountpoint_;
  Daemon daemon_;
};

// Whether something accepts TCP connections on 127.0.0.1:port within a
// second.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::poll(&ready, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0;
  }
  ::close(fd);
  return connected;
}

// The options under which ssh must get in without asking anything: no
// password, no new host key.
const std::vector<std::string> kSshOptions{"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                           "-o", "ConnectTimeout=5"};

class SshfsKind final : public MountedKind {
 public:
  SshfsKind()
      : MountedKind("sshfs", "sshfs", [](const std::string& backing, const std::string& mountpoint, const std::string&) {
          std::vector<std::string> arguments{"-f"};
          arguments.insert(arguments.end(), kSshOptions.begin(), kSshOptions.end());
          arguments.insert(arguments.end(), {"localhost:" + backing, mountpoint});
          return arguments;
        }) {}

  std::string unavailable() const override {
    if (!reason_) reason_ = probe();
    return *reason_;
  }

 private:
  std::string probe() const {
    if (auto missing = MountedKind::unavailable(); !missing.empty()) return missing;
    if (!listening(22)) return "no ssh server on localhost, skipped";
    std::vector<std::string> argv{"ssh"};
    argv.insert(argv.end(), kSshOptions.begin(), kSshOptions.end());
    argv.insert(argv.end(), {"localhost", "true"});
    auto ran = run(Command(argv), 20s);
    if (!ran || ran->status != 0)
      return "ssh to localhost does not get in without a password or a new host key here, skipped";
    return {};
  }
  mutable std::optional<std::string> reason_;
};

}  // namespace

std::vector<std::unique_ptr<FolderKind>> folderKinds(const StackPrograms& programs) {
  std::vector<std::unique_ptr<FolderKind>> kinds;
  kinds.push_back(std::make_unique<PlainKind>());
  kinds.push_back(std::make_unique<OursKind>(programs));
  kinds.push_back(std::make_unique<MountedKind>(
      "bindfs", "bindfs", [](const std::string& backing, const std::string& mountpoint, const std::string&) {
        return std::vector<std::string>{"-f", backing, mountpoint};
      }));
  kinds.push_back(std::make_unique<MountedKind>(
      "rclone", "rclone", [](const std::string& backing, const std::string& mountpoint, const std::string& scratch) {
        // An empty configuration of its own: a local path needs no remote.
        std::ofstream(scratch + "/rclone.conf").flush();
        return std::vector<std::string>{"mount", backing, mountpoint, "--vfs-cache-mode", "full", "--cache-dir",
                                        scratch + "/rclone-cache", "--config", scratch + "/rclone.conf"};
      }));
  kinds.push_back(std::make_unique<SshfsKind>());
  return kinds;
}

}  // namespace orvik::bench
