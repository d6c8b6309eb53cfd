#include "tool/context.h"

namespace orvik::tool {

ToolContext::ToolContext(const ToolPlatform& platform, std::vector<std::string> arguments)
    : platform_(platform),
      waiter_(platform_.clock, platform_.semaphores, platform_.waitBudget),
      arguments_(std::move(arguments)) {
  domain_ = FileProviderDomain{std::string(kDomainIdentifier), std::string(kDomainDisplayName), true};

  std::optional<std::string> bundleIdentifier = platform_.applications.mainBundleIdentifier();
  extensionId_ = bundleIdentifier ? *bundleIdentifier : std::string(kFallbackBundleIdentifier);
  extensionId_ += ".fileprovider";

  if (std::optional<std::string> bundle = platform_.applications.mainBundlePath()) {
    std::string path = *bundle;
    if (!path.ends_with('/')) path += '/';
    appex_ = path + std::string(kAppexRelativePath);
  }

  cmd_ = arguments_.size() > 1 ? arguments_[1] : std::string("status");
}

}  // namespace orvik::tool
