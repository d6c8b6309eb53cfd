// The Linux stand-in for application-group containers.
#pragma once

#include <optional>
#include <string>

#include "platform/group_container.h"

namespace orvik {

// A group's container is the directory group-containers/<group> under the
// user's data directory. It is made on first use, owner-only (0700), because
// it holds the host's socket and files on their way; a container that cannot
// be made is reported as absent.
class LinuxGroupContainers final : public GroupContainers {
 public:
  // Containers under the user's data directory.
  LinuxGroupContainers() = default;
  // Containers under `root` instead (tests, and several users on one machine).
  explicit LinuxGroupContainers(std::string root) : root_(std::move(root)) {}

  std::optional<std::string> containerPath(std::string_view group) override;

 private:
  std::optional<std::string> root_;
};

}  // namespace orvik
