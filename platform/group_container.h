// Where the application-group container shared with the host lives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// The platform's lookup of an application group's container directory
// (NSFileManager containerURLForSecurityApplicationGroupIdentifier:).
//
// Thread-safe: any thread may call it at any time, also concurrently.
// It never fails loudly: a group without a usable container gives nothing.
class GroupContainers {
 public:
  virtual ~GroupContainers() = default;

  // The absolute path of the group's container directory, without a trailing
  // slash, or nothing when the platform has none for `group`.
  virtual std::optional<std::string> containerPath(std::string_view group) = 0;
};

}  // namespace orvik
