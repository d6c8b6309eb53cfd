// The host's error names, each with the platform's file-provider code
// (NSFileProviderErrorDomain) that it stands for: the one table by which the
// extension turns a host's named error into the platform's, and by which
// the tool's "resolve" takes names.
//
// Any other name, "cannotSynchronize" among them, stands for the catch-all
// NSFileProviderErrorCannotSynchronize, which carries the host's message.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/file_provider_error_codes.h"
#include "protocol/ops.h"

namespace orvik {

struct HostErrorName {
  std::string_view name;  // as a host's answer names it
  std::int64_t code;
  // Conditions of the host as a whole, not of one item: after the next call
  // that goes through, the extension tells the platform that they are
  // resolved.
  bool resolvable;
};

// The resolvable ones first, in the order the tool's "resolve" lists them.
inline constexpr HostErrorName kHostErrorNames[] = {
    {protocol::kServerUnreachable, NSFileProviderErrorServerUnreachable, true},
    {protocol::kNotAuthenticated, NSFileProviderErrorNotAuthenticated, true},
    {protocol::kInsufficientQuota, NSFileProviderErrorInsufficientQuota, true},
    {protocol::kNoSuchItem, NSFileProviderErrorNoSuchItem, false},
    {protocol::kFilenameCollision, NSFileProviderErrorFilenameCollision, false},
    {protocol::kDeletionRejected, NSFileProviderErrorDeletionRejected, false},
    {protocol::kSyncAnchorExpired, NSFileProviderErrorSyncAnchorExpired, false},
};

// The entry for a name, or null.
[[nodiscard]] constexpr const HostErrorName* hostErrorNamed(std::string_view name) {
  for (const auto& entry : kHostErrorNames) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Whether a file-provider code is one that the extension signals as
// resolved.
[[nodiscard]] constexpr bool isResolvableCode(std::int64_t code) {
  for (const auto& entry : kHostErrorNames) {
    if (entry.resolvable && entry.code == code) return true;
  }
  return false;
}

}  // namespace orvik
