// Registering the extension with the system's extension registry and reading
// back its state, through the registry's pluginkit utility.
#pragma once

#include <string>

#include "tool/context.h"

namespace orvik::tool {

// Asks the registry to register the bundle at the appex path ("-a <appex>"),
// with the utility's output discarded, and waits for it to exit. Never
// reports a failure: a utility that cannot start is simply not run.
void registerExtension(ToolContext& context);

// The registry's view of the extension named by extensionId: "missing" when
// nothing exists at the appex path (the utility is not run), "unknown" when
// the utility cannot start, "unregistered" when it printed nothing but white
// space, "disabled" when its trimmed output begins with "-", else "enabled".
[[nodiscard]] std::string extensionState(ToolContext& context);

// Whether anything exists at the appex path: a file, a directory, or a link
// that leads to one.
[[nodiscard]] bool appexExists(const ToolContext& context);

}  // namespace orvik::tool
