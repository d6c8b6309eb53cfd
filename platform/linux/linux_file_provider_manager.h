// The Linux stand-in for the platform's file-provider domain manager.
#pragma once

#include <memory>

#include "fpd/wire/fpd_client.h"
#include "platform/file_provider_manager.h"
#include "platform/linux/service_calls.h"

namespace orvik {

// Linux has no file-provider service of its own; ours runs as a separate
// per-user program (fpd, in linux/). Each call is one exchange with it over
// its control socket, started on demand. As on macOS a call returns at once
// and completes on another thread, after the calls made before it (so the
// service sees them in the order they were made); its exchange takes at
// most 10 seconds for what only reads the registries
// (fpd_client::kQueryAnswerSeconds) and 20 for what changes them
// (fpd_client::kRegistryAnswerSeconds), whatever the service does, so that a
// caller's own bound (the tool's 25 seconds) always applies. When the
// service can be neither reached nor started a call completes with the
// error serviceNotRunningError(), and one that has not answered by then
// with serviceNotAnsweringError(): honest failures, never an invented
// success. While 16 calls of the process are under way or waiting, further
// calls complete at once with serviceNotAnsweringError() instead of piling
// up.
class LinuxFileProviderManagers final : public FileProviderManagers {
 public:
  LinuxFileProviderManagers();
  std::shared_ptr<FileProviderManager> managerForDomain(const FileProviderDomain& domain) override;
  void getDomains(DomainsCompletion completion) override;
  void addDomain(const FileProviderDomain& domain, ErrorCompletion completion) override;
  void removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) override;

 private:
  std::shared_ptr<ServiceCalls> calls_;
};

}  // namespace orvik
