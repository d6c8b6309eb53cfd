#include "platform/linux/linux_group_container.h"

#include "platform/posix/directories.h"
#include "platform/posix/xdg.h"

namespace orvik {

std::optional<std::string> LinuxGroupContainers::containerPath(std::string_view group) {
  // A group name is one path component; anything else has no container.
  if (group.empty() || group == "." || group == ".." || group.find('/') != std::string_view::npos ||
      group.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> root = root_;
  if (!root) {
    auto data = xdg::dataHome();
    if (!data) return std::nullopt;
    root = *data + "/group-containers";
  }
  std::string path = *root + "/" + std::string(group);
  if (!makeDirectories(path, 0700)) return std::nullopt;
  return path;
}

}  // namespace orvik
