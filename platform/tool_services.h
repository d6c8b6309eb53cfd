// The real platform services that the control tool runs on, as this build
// provides them: only the tool's entry point asks for them.
#pragma once

#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/code_signing.h"
#include "platform/file_provider_manager.h"
#include "platform/process.h"
#include "platform/semaphore.h"
#include "platform/standard_output.h"

namespace orvik {

struct ToolServices {
  std::unique_ptr<FileProviderManagers> managers;
  std::unique_ptr<Applications> applications;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<CodeSigning> codeSigning;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Semaphores> semaphores;
  std::unique_ptr<StandardOutput> standardOutput;
  // The extension registry's utility: "/usr/bin/pluginkit" on macOS.
  std::string pluginkitPath;
};

[[nodiscard]] ToolServices makeToolServices();

}  // namespace orvik
