// The control tool's platform services on macOS.
#include <memory>

#include "platform/apple/apple_applications.h"
#include "platform/apple/apple_code_signing.h"
#include "platform/apple/apple_file_provider_manager.h"
#include "platform/apple/apple_process.h"
#include "platform/apple/apple_semaphore.h"
#include "platform/apple/apple_standard_output.h"
#include "platform/apple/bridge_values.h"
#include "platform/posix/posix_clock.h"
#include "platform/tool_services.h"

namespace orvik {

ToolServices makeToolServices() {
  ToolServices services;
  services.managers = std::make_unique<apple::PlatformManagers>();
  services.applications = std::make_unique<apple::PlatformApplications>();
  services.processes = std::make_unique<apple::TaskProcesses>();
  services.codeSigning = std::make_unique<apple::SecurityCodeSigning>();
  services.clock = std::make_unique<PosixClock>();
  services.semaphores = std::make_unique<apple::DispatchSemaphores>();
  services.standardOutput = std::make_unique<apple::FileHandleStandardOutput>();
  services.pluginkitPath = std::string(apple::kPluginkitPath);
  return services;
}

}  // namespace orvik
