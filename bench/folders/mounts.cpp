#include "bench/folders/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "bench/folders/process.h"

namespace orvik::bench {
namespace {

// mountinfo writes space, tab, newline and backslash in a path as octal
// escapes.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) points.push_back(unescape(point));
  }
  return points;
}

}  // namespace

bool isMountPoint(const std::string& path) {
  auto points = mountPoints();
  return std::find(points.begin(), points.end(), path) != points.end();
}

std::vector<std::string> mountsUnder(const std::string& folder) {
  std::vector<std::string> found;
  for (auto& point : mountPoints())
    if (point == folder || point.starts_with(folder + "/")) found.push_back(point);
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Status waitForMount(const std::string& path, std::chrono::milliseconds bound) {
  if (waitUntil([&] { return isMountPoint(path); }, bound)) return {};
  return std::unexpected(benchError(path + " was not mounted within " + std::to_string(bound.count() / 1000) + " s"));
}

Status unmount(const std::string& path) {
  if (!isMountPoint(path)) return {};
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), 0) != 0) (void)::umount2(path.c_str(), MNT_DETACH);
  } else {
    for (const char* tool : {"fusermount3", "fusermount"}) {
      if (!findProgram(tool)) continue;
      (void)run(Command({tool, "-u", "-z", path}), std::chrono::seconds(20));
      if (!isMountPoint(path)) break;
    }
  }
  if (isMountPoint(path)) return std::unexpected(benchError("cannot unmount " + path));
  return {};
}

Status enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(posixError(errno, "unshare(CLONE_NEWNS)"));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(posixError(errno, "mount --make-rprivate /"));
  return {};
}

}  // namespace orvik::bench
