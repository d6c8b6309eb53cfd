// The platform's file-provider domains and their managers on macOS:
// NSFileProviderManager.
#pragma once

#include "platform/file_provider_manager.h"

namespace orvik::apple {

// The class side of NSFileProviderManager: managerForDomain:,
// getDomainsWithCompletionHandler:, addDomain:completionHandler: and
// removeDomain:mode:completionHandler:. Each completion is called once, on a
// thread of the platform's, with the platform's errors as they are.
class PlatformManagers final : public FileProviderManagers {
 public:
  std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain) override;
  void getDomains(DomainsCompletion completion) override;
  void addDomain(const FileProviderDomain& domain, ErrorCompletion completion) override;
  void removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) override;
};

}  // namespace orvik::apple
