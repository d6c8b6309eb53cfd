#include "platform/linux/linux_file_provider_manager.h"

namespace orvik {
namespace {

class UnreachableManager final : public FileProviderManager {
 public:
  void signalErrorResolved(const Error&, ErrorCompletion completion) override {
    completion(serviceNotRunningError());
  }
  void signalEnumerator(std::string_view, ErrorCompletion completion) override {
    completion(serviceNotRunningError());
  }
  void getUserVisibleURL(std::string_view, PathCompletion completion) override {
    completion(std::nullopt, serviceNotRunningError());
  }
};

}  // namespace

Error serviceNotRunningError() {
  // The code is the one macOS gives when its file-provider daemon cannot be
  // reached over its connection (NSXPCConnectionInvalid).
  Error error{std::string(NSCocoaErrorDomain), 4099, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "The file-provider service is not running.");
  return error;
}

std::shared_ptr<FileProviderManager> LinuxFileProviderManagers::managerForDomain(const FileProviderDomain&) {
  return std::make_shared<UnreachableManager>();
}

void LinuxFileProviderManagers::getDomains(DomainsCompletion completion) {
  completion({}, serviceNotRunningError());
}

void LinuxFileProviderManagers::addDomain(const FileProviderDomain&, ErrorCompletion completion) {
  completion(serviceNotRunningError());
}

void LinuxFileProviderManagers::removeDomain(const FileProviderDomain&, int, PathCompletion completion) {
  completion(std::nullopt, serviceNotRunningError());
}

}  // namespace orvik
