// What the two parts of the service (daemon.cpp: its life and its domains;
// daemon_requests.cpp: its requests) share: the platform's errors for a
// domain or an extension that cannot be served, and the user's folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace orvik::fpd {

// A file-provider error with the code and a description for the user.
[[nodiscard]] Error described(std::int64_t code, std::string description);

// The path with its links resolved, when it exists.
[[nodiscard]] std::optional<std::string> realPath(const std::string& path);
// The folder a path is in ("/" for a path in the root or without a folder).
[[nodiscard]] std::string parentOf(const std::string& path);
[[nodiscard]] bool isEmptyDirectory(const std::string& path);
// Makes path (and its parents) a folder that only the user may enter, or
// makes sure it is one: not a link, not another user's, mode 0700.
[[nodiscard]] Status ownFolder(const std::string& path);

}  // namespace orvik::fpd
