#include "tool/dispatch.h"

#include "tool/domain_commands.h"
#include "tool/peer.h"

namespace orvik::tool {
namespace {

// The commands in the order they are matched, each with its function.
constexpr Command kCommands[] = {
    {"status", statusCommand},
    {"add", addCommand},
    {"domain", domainCommand},
    {"path", pathCommand},
    {"signal", signalCommand},
    {"resolve", resolveCommand},
    {"remove", removeCommand},
    {"peer", peerCommand},
};

}  // namespace

Output runCommand(ToolContext& context) {
  for (const Command& command : kCommands) {
    if (command.word == context.cmd()) return command.run(context);
  }
  return errorOutput(std::string(kUsage));
}

}  // namespace orvik::tool
