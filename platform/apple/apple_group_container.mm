#include "platform/apple/apple_group_container.h"

#include <Foundation/Foundation.h>

#include "platform/apple/foundation_values.h"

namespace orvik::apple {

std::optional<std::string> PlatformGroupContainers::containerPath(std::string_view group) {
  NSURL* container = [[NSFileManager defaultManager] containerURLForSecurityApplicationGroupIdentifier:platformString(group)];
  return corePath(container);
}

}  // namespace orvik::apple
