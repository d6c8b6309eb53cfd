// The Linux stand-in for the platform's file-provider domain manager.
#pragma once

#include "platform/file_provider_manager.h"

namespace orvik {

// Linux has no file-provider service of its own; ours runs as a separate
// per-user program (fpd, in linux/). Each call is one exchange with it over
// its control socket, started on demand, and completes on the caller's
// thread before the call returns. When the service can be neither reached
// nor started every call completes with the error serviceNotRunningError():
// an honest failure, never an invented success.
class LinuxFileProviderManagers final : public FileProviderManagers {
 public:
  std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain) override;
  void getDomains(DomainsCompletion completion) override;
  void addDomain(const FileProviderDomain& domain, ErrorCompletion completion) override;
  void removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) override;
};

// The error of a call that could not reach the file-provider service.
Error serviceNotRunningError();

}  // namespace orvik
