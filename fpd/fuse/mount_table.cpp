#include "fpd/fuse/mount_table.h"

#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include "fpd/fuse/item_paths.h"
#include "platform/posix/child_process.h"

namespace orvik::fuse {
namespace {

// How long an unmount by fusermount3 may take.
constexpr std::chrono::seconds kFusermountLimit{30};

// The mount point field of /proc/self/mountinfo with its octal escapes
// (space, tab, newline, backslash) undone.
std::string unescapeMountPath(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      path += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// How many of our mounts (type fuse.orvik) sit on path now.
int orvikMountsOn(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mountpoint options ... - type source ...
    std::size_t at = 0;
    std::string_view view(line);
    std::string_view fields[5];
    for (auto& field : fields) {
      auto end = view.find(' ', at);
      if (end == std::string_view::npos) break;
      field = view.substr(at, end - at);
      at = end + 1;
    }
    auto dash = view.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view type = view.substr(dash + 3, view.find(' ', dash + 3) - (dash + 3));
    if (type == "fuse.orvik" && unescapeMountPath(fields[4]) == path) ++found;
  }
  return found;
}

}  // namespace

// fusermount3 -u for a user that may not unmount by itself. An unmount
// that does not end within the bound is given up (the mount stays, as when
// fusermount3 fails).
void runFusermount(const std::string& mountpoint, bool lazy) {
  ChildOptions options;
  options.program = "fusermount3";
  options.searchPath = true;
  options.arguments = {"-u", "-q"};
  if (lazy) options.arguments.emplace_back("-z");
  options.arguments.push_back(mountpoint);
  options.output = ChildStream::inherited();
  options.error = ChildStream::inherited();
  auto child = ChildProcess::start(options);
  if (!child) return;
  if (!child->waitFor(kFusermountLimit)) (void)child->kill();
}

// Mounts of ours left on the mount point by a service that died: the kernel
// may still answer stat from its caches for a while, and a mount made over
// one would stack on it, so every one of them is taken away (lazily:
// someone may still hold it) before a new one goes in their place. The
// service holds its lock while it mounts, so no live mount of another
// service can be there.
void detachDeadMounts(const std::string& mountpoint) {
  // As the kernel lists it: a dead mount cannot be resolved itself.
  const std::string path = withParentResolved(mountpoint);
  for (int round = 0; round < 16 && orvikMountsOn(path) > 0; ++round) {
    if (::geteuid() == 0 && ::umount2(path.c_str(), MNT_DETACH) == 0) continue;
    runFusermount(path, true);
  }
}

// Aborts the FUSE connection of a mount's device through the FUSE control
// file system, which desktops mount; where nobody has (a bare machine), root
// mounts it first. The loop's threads then end, and whoever held the mount
// gets ENOTCONN.
void abortConnection(unsigned long device) {
  constexpr const char* kControl = "/sys/fs/fuse/connections";
  std::string abort = std::string(kControl) + "/" + std::to_string(minor(static_cast<dev_t>(device))) + "/abort";
  if (::access(abort.c_str(), W_OK) != 0 && ::geteuid() == 0) {
    (void)::mount("fusectl", kControl, "fusectl", 0, nullptr);
  }
  std::ofstream(abort) << "1";
}

}  // namespace orvik::fuse
