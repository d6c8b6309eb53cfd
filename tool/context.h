// What every command of the tool works with: the platform services and the
// values fixed at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/clock.h"
#include "platform/code_signing.h"
#include "platform/file_provider_manager.h"
#include "platform/process.h"
#include "platform/semaphore.h"
#include "tool/wait.h"

namespace orvik::tool {

// The services a run uses. The entry point hands in the real ones; tests
// hand in fakes and may shorten the wait budget.
struct ToolPlatform {
  FileProviderManagers& managers;
  Applications& applications;
  Processes& processes;
  CodeSigning& codeSigning;
  Clock& clock;
  Semaphores& semaphores;
  std::string pluginkitPath;
  Clock::Duration waitBudget = kWaitBudget;
};

// The tool's file-provider domain: the only one it adds, inspects, signals or
// removes.
inline constexpr std::string_view kDomainIdentifier = "library";
inline constexpr std::string_view kDomainDisplayName = "Orvik";
// The identifier that stands in for the main bundle's when it has none.
inline constexpr std::string_view kFallbackBundleIdentifier = "com.zolvane.orvik";
// The extension bundle inside the host application.
inline constexpr std::string_view kAppexRelativePath = "Contents/PlugIns/OrvikFileProvider.appex";
// The descriptor on which "peer" finds the socket to check.
inline constexpr int kPeerDescriptor = 3;

// One run of the tool. Used by the main thread only.
class ToolContext {
 public:
  // Sets, in this order, domain, extensionId, appex and cmd. `arguments` is
  // the whole argument list, the program name first.
  ToolContext(const ToolPlatform& platform, std::vector<std::string> arguments);

  [[nodiscard]] const FileProviderDomain& domain() const { return domain_; }
  [[nodiscard]] const std::string& extensionId() const { return extensionId_; }
  // The path of the extension bundle; nothing when the main bundle is unknown.
  [[nodiscard]] const std::optional<std::string>& appex() const { return appex_; }
  [[nodiscard]] const std::string& cmd() const { return cmd_; }
  [[nodiscard]] const std::vector<std::string>& arguments() const { return arguments_; }

  [[nodiscard]] FileProviderManagers& managers() const { return platform_.managers; }
  [[nodiscard]] Processes& processes() const { return platform_.processes; }
  [[nodiscard]] CodeSigning& codeSigning() const { return platform_.codeSigning; }
  [[nodiscard]] const std::string& pluginkitPath() const { return platform_.pluginkitPath; }

  // Waiter::wait with this run's budget.
  [[nodiscard]] Waited<void> wait(const std::function<void(Done)>& body) { return waiter_.wait(body); }

 private:
  ToolPlatform platform_;
  Waiter waiter_;
  FileProviderDomain domain_;
  std::string extensionId_;
  std::optional<std::string> appex_;
  std::string cmd_;
  std::vector<std::string> arguments_;
};

}  // namespace orvik::tool
