#include "platform/apple/apple_process.h"

#include <Foundation/Foundation.h>

#include "platform/apple/apple_error.h"
#include "platform/apple/foundation_values.h"

namespace orvik::apple {

Result<std::string> TaskProcesses::run(const std::string& executable, const std::vector<std::string>& arguments,
                                       ChildOutput output) {
  NSTask* task = [[NSTask alloc] init];
  [task setExecutableURL:platformFileURL(executable)];
  [task setArguments:platformStrings(arguments)];
  [task setStandardInput:[NSFileHandle fileHandleWithNullDevice]];
  NSPipe* pipe = output == ChildOutput::kPipe ? [NSPipe pipe] : nil;
  if (pipe != nil) {
    [task setStandardOutput:pipe];
  } else {
    [task setStandardOutput:[NSFileHandle fileHandleWithNullDevice]];
  }
  [task setStandardError:[NSFileHandle fileHandleWithNullDevice]];

  NSError* error = nil;
  if (![task launchAndReturnError:&error]) {
    if (error != nil) return std::unexpected(coreError(error));
    return std::unexpected(Error{std::string(orvik::NSCocoaErrorDomain), 0, {}});
  }
  // Everything first, then the wait: a child that fills the pipe would
  // otherwise wait for us while we wait for it.
  std::string collected;
  if (pipe != nil) collected = coreBytes([pipe.fileHandleForReading readDataToEndOfFile]);
  [task waitUntilExit];
  return collected;
}

}  // namespace orvik::apple
