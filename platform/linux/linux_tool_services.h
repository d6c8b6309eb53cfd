// The Linux choice of the control tool's platform services.
#pragma once

#include <string_view>

#include "platform/tool_services.h"

namespace orvik {

// Where the Linux file-provider service installs its stand-in for the
// extension registry's utility. It answers the same options as macOS's
// pluginkit ("-a <bundle>", "-m -i <identifier>"); while it is not installed
// the tool cannot start it and reports the extension state "unknown".
inline constexpr std::string_view kLinuxPluginkitPath = "/usr/local/libexec/orvik/pluginkit";

}  // namespace orvik
