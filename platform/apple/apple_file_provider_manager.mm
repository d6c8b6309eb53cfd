#include "platform/apple/apple_file_provider_manager.h"

#include <FileProvider/FileProvider.h>

#include "platform/apple/apple_error.h"
#include "platform/apple/file_provider_values.h"
#include "platform/apple/foundation_values.h"

namespace orvik::apple {
namespace {

static_assert(kRemovalModePreserveDownloadedUserData == NSFileProviderDomainRemovalModePreserveDownloadedUserData);

// One NSFileProviderManager instance: signalErrorResolved:completionHandler:,
// signalEnumeratorForContainerItemIdentifier:completionHandler: and
// getUserVisibleURLForItemIdentifier:completionHandler:.
class PlatformManager final : public FileProviderManager {
 public:
  explicit PlatformManager(NSFileProviderManager* manager) : manager_(manager) {}

  void signalErrorResolved(const Error& error, ErrorCompletion completion) override {
    [manager_ signalErrorResolved:platformError(error)
                completionHandler:^(NSError* _Nullable failure) {
                  completion(optionalCoreError(failure));
                }];
  }

  void signalEnumerator(std::string_view containerIdentifier, ErrorCompletion completion) override {
    [manager_ signalEnumeratorForContainerItemIdentifier:platformIdentifier(ItemIdentifier(containerIdentifier))
                                       completionHandler:^(NSError* _Nullable failure) {
                                         completion(optionalCoreError(failure));
                                       }];
  }

  void getUserVisibleURL(std::string_view itemIdentifier, PathCompletion completion) override {
    [manager_ getUserVisibleURLForItemIdentifier:platformIdentifier(ItemIdentifier(itemIdentifier))
                               completionHandler:^(NSURL* _Nullable userVisibleFile, NSError* _Nullable failure) {
                                 completion(corePath(userVisibleFile), optionalCoreError(failure));
                               }];
  }

 private:
  NSFileProviderManager* manager_;
};

}  // namespace

std::shared_ptr<FileProviderManager> PlatformManagers::managerForDomain(const FileProviderDomain& domain) {
  NSFileProviderManager* manager = [NSFileProviderManager managerForDomain:platformDomain(domain)];
  if (manager == nil) return nullptr;
  return std::make_shared<PlatformManager>(manager);
}

void PlatformManagers::getDomains(DomainsCompletion completion) {
  [NSFileProviderManager getDomainsWithCompletionHandler:^(NSArray<NSFileProviderDomain*>* domains,
                                                           NSError* _Nullable failure) {
    std::vector<FileProviderDomain> listed;
    listed.reserve(domains.count);
    for (NSUInteger i = 0; i < domains.count; ++i) listed.push_back(coreDomain([domains objectAtIndex:i]));
    completion(std::move(listed), optionalCoreError(failure));
  }];
}

void PlatformManagers::addDomain(const FileProviderDomain& domain, ErrorCompletion completion) {
  [NSFileProviderManager addDomain:platformDomain(domain)
                 completionHandler:^(NSError* _Nullable failure) {
                   completion(optionalCoreError(failure));
                 }];
}

void PlatformManagers::removeDomain(const FileProviderDomain& domain, int mode, PathCompletion completion) {
  [NSFileProviderManager removeDomain:platformDomain(domain)
                                 mode:static_cast<NSFileProviderDomainRemovalMode>(mode)
                    completionHandler:^(NSURL* _Nullable preservedUserDataURL, NSError* _Nullable failure) {
                      completion(corePath(preservedUserDataURL), optionalCoreError(failure));
                    }];
}

}  // namespace orvik::apple
