// The entry of orvik-files: the real platform services, one command, one line
// of JSON on standard output, and the exit status that goes with it.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tool_services.h"
#include "tool/context.h"
#include "tool/dispatch.h"
#include "tool/output.h"

int main(int argc, char** argv) {
  using namespace orvik;
  std::vector<std::string> arguments(argv, argv + argc);

  ToolServices services = makeToolServices();
  tool::ToolPlatform platform{*services.managers,   *services.applications, *services.processes,
                              *services.codeSigning, *services.clock,        *services.semaphores,
                              services.pluginkitPath};
  tool::ToolContext context(platform, std::move(arguments));
  tool::Output output = tool::runCommand(context);

  services.standardOutput->write(tool::outputLine(output));
  // _Exit, not return: after a time-out the platform may still be about to
  // call a completion on another thread, and nothing here may be destroyed
  // under it. The output was handed on in full above.
  std::_Exit(tool::exitStatus(output));
}
