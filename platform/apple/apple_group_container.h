// Application-group containers on macOS: the file manager's lookup.
#pragma once

#include "platform/group_container.h"

namespace orvik::apple {

// containerURLForSecurityApplicationGroupIdentifier: of the default file
// manager. The platform makes the container on first use when the process's
// signature grants the group; it gives nothing otherwise.
class PlatformGroupContainers final : public GroupContainers {
 public:
  std::optional<std::string> containerPath(std::string_view group) override;
};

}  // namespace orvik::apple
