// The tool's command table and the dispatch of the command word.
#pragma once

#include <string_view>

#include "tool/context.h"
#include "tool/output.h"

namespace orvik::tool {

// A command word and the function that carries the command out.
struct Command {
  std::string_view word;
  Output (*run)(ToolContext& context);
};

// The "error" of a command word that matches none. The character before
// "|path" is U+2026 HORIZONTAL ELLIPSIS.
inline constexpr std::string_view kUsage =
    "usage: orvik-files status [--register]|add|domain|remove|signal|resolve <code>\u2026|path|peer";

// Runs the command that context.cmd() names (compared exactly, case
// included) and gives its output object; the usage text under "error" when
// none matches.
[[nodiscard]] Output runCommand(ToolContext& context);

}  // namespace orvik::tool
