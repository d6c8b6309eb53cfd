// Application-group containers on macOS: the file manager's lookup.
#pragma once

#include "platform/group_container.h"

namespace orvik::apple {

// containerURLForSecurityApplicationGroupIdentifier: of the default file
// manager, as a path; nothing when it gives no URL. On macOS it gives a URL
// of the expected form even for a group the signature does not grant, so a
// wrong group shows later, when nobody listens on the socket there.
class PlatformGroupContainers final : public GroupContainers {
 public:
  std::optional<std::string> containerPath(std::string_view group) override;
};

}  // namespace orvik::apple
