#include "platform/linux/linux_tool_services.h"

#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_code_signing.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_process.h"
#include "platform/posix/posix_semaphore.h"
#include "platform/posix/posix_standard_output.h"

namespace orvik {

ToolServices makeToolServices() {
  ToolServices services;
  services.managers = std::make_unique<LinuxFileProviderManagers>();
  services.applications = std::make_unique<LinuxApplications>();
  services.processes = std::make_unique<PosixProcesses>();
  services.codeSigning = std::make_unique<LinuxCodeSigning>();
  services.clock = std::make_unique<PosixClock>();
  services.semaphores = std::make_unique<PosixSemaphores>();
  services.standardOutput = std::make_unique<PosixStandardOutput>();
  services.pluginkitPath = std::string(kLinuxPluginkitPath);
  return services;
}

}  // namespace orvik
