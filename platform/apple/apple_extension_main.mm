// The extension process on macOS: its platform services, the platform's
// extension main routine, and the principal class OrvikFileProviderExtension
// that the routine makes for each domain and that forwards every operation
// of the replicated extension protocol to the core's extension.
#include <FileProvider/FileProvider.h>
#include <Foundation/Foundation.h>

#include <memory>
#include <utility>

#include "platform/apple/apple_applications.h"
#include "platform/apple/apple_enumeration.h"
#include "platform/apple/apple_error.h"
#include "platform/apple/apple_file_provider_manager.h"
#include "platform/apple/apple_group_container.h"
#include "platform/apple/apple_item.h"
#include "platform/apple/apple_progress.h"
#include "platform/apple/apple_work_queue.h"
#include "platform/apple/file_provider_values.h"
#include "platform/apple/foundation_values.h"
#include "platform/extension_main.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_socket.h"

// The platform's extension main routine. Foundation exports it as the entry
// of every app extension; it connects to the extension's host and makes the
// principal class that the bundle's property list names. No reference page
// declares it, so it is declared here, with the signature of main.
extern "C" int NSExtensionMain(int argc, char* _Nonnull argv[_Nonnull]);

static_assert(orvik::NSFileProviderCreateItemMayAlreadyExist == ::NSFileProviderCreateItemMayAlreadyExist);
static_assert(orvik::NSFileProviderModifyItemMayAlreadyExist == ::NSFileProviderModifyItemMayAlreadyExist);
static_assert(orvik::NSFileProviderDeleteItemRecursive == ::NSFileProviderDeleteItemRecursive);

namespace orvik {
namespace {

// The maker of the core's extension objects, set once by NSExtensionMain
// below before the platform's routine starts and makes any instance.
PrincipalClass& principalClass() {
  static PrincipalClass maker;
  return maker;
}

}  // namespace

ExtensionPlatform makeExtensionPlatform() {
  ExtensionPlatform platform;
  platform.containers = std::make_unique<apple::PlatformGroupContainers>();
  platform.sockets = std::make_unique<PosixUnixSockets>();
  platform.applications = std::make_unique<apple::PlatformApplications>();
  platform.clock = std::make_unique<PosixClock>();
  platform.managers = std::make_unique<apple::PlatformManagers>();
  platform.queue = std::make_unique<apple::GlobalQueue>();
  return platform;
}

int NSExtensionMain(int argc, char** argv, PrincipalClass make) {
  principalClass() = std::move(make);
  return ::NSExtensionMain(argc, argv);
}

}  // namespace orvik

// The principal class. It holds the core's extension object for its domain
// and nothing else; every operation converts the platform's arguments,
// forwards them, and hands the core's results and progress object back.
@interface OrvikFileProviderExtension : NSObject <NSFileProviderReplicatedExtension>
- (instancetype)init NS_UNAVAILABLE;
@end

@implementation OrvikFileProviderExtension {
  std::unique_ptr<orvik::ReplicatedExtension> _extension;
}

- (instancetype)initWithDomain:(NSFileProviderDomain*)domain {
  // The core's object records the domain as the one this process serves
  // before the base class is initialised.
  const orvik::PrincipalClass& make = orvik::principalClass();
  if (!make) return nil;
  std::unique_ptr<orvik::ReplicatedExtension> extension = make(orvik::apple::coreDomain(domain));
  self = [super init];
  if (self != nil) _extension = std::move(extension);
  return self;
}

- (void)invalidate {
  _extension->invalidate();
}

- (NSProgress*)itemForIdentifier:(NSFileProviderItemIdentifier)identifier
                         request:(NSFileProviderRequest*)request
               completionHandler:(void (^)(NSFileProviderItem _Nullable item,
                                           NSError* _Nullable error))completionHandler {
  return orvik::apple::platformProgress(_extension->item(
      orvik::apple::coreIdentifier(identifier), orvik::apple::coreRequest(request),
      [completionHandler](orvik::FileProviderItemRef item, std::optional<orvik::Error> error) {
        completionHandler(orvik::apple::platformItem(item), orvik::apple::platformError(error));
      }));
}

- (NSProgress*)fetchContentsForItemWithIdentifier:(NSFileProviderItemIdentifier)itemIdentifier
                                          version:(nullable NSFileProviderItemVersion*)requestedVersion
                                          request:(NSFileProviderRequest*)request
                                completionHandler:(void (^)(NSURL* _Nullable fileContents,
                                                            NSFileProviderItem _Nullable item,
                                                            NSError* _Nullable error))completionHandler {
  std::optional<orvik::FileProviderItemVersion> version;
  if (requestedVersion != nil) version = orvik::apple::coreVersion(requestedVersion);
  return orvik::apple::platformProgress(_extension->fetchContents(
      orvik::apple::coreIdentifier(itemIdentifier), version, orvik::apple::coreRequest(request),
      [completionHandler](std::optional<std::string> fileURL, orvik::FileProviderItemRef item,
                          std::optional<orvik::Error> error) {
        completionHandler(fileURL ? orvik::apple::platformFileURL(*fileURL) : nil, orvik::apple::platformItem(item),
                          orvik::apple::platformError(error));
      }));
}

- (NSProgress*)createItemBasedOnTemplate:(NSFileProviderItem)itemTemplate
                                  fields:(NSFileProviderItemFields)fields
                                contents:(nullable NSURL*)url
                                 options:(NSFileProviderCreateItemOptions)options
                                 request:(NSFileProviderRequest*)request
                       completionHandler:(void (^)(NSFileProviderItem _Nullable createdItem,
                                                   NSFileProviderItemFields stillPendingFields,
                                                   BOOL shouldFetchContent,
                                                   NSError* _Nullable error))completionHandler {
  return orvik::apple::platformProgress(_extension->createItem(
      orvik::apple::coreItem(itemTemplate), static_cast<orvik::FileProviderItemFields>(fields),
      orvik::apple::corePath(url), static_cast<orvik::FileProviderCreateItemOptions>(options),
      orvik::apple::coreRequest(request),
      [completionHandler](orvik::FileProviderItemRef item, orvik::FileProviderItemFields stillPending,
                          bool shouldFetchContent, std::optional<orvik::Error> error) {
        completionHandler(orvik::apple::platformItem(item), static_cast<NSFileProviderItemFields>(stillPending),
                          shouldFetchContent ? YES : NO, orvik::apple::platformError(error));
      }));
}

- (NSProgress*)modifyItem:(NSFileProviderItem)item
              baseVersion:(NSFileProviderItemVersion*)version
            changedFields:(NSFileProviderItemFields)changedFields
                 contents:(nullable NSURL*)newContents
                  options:(NSFileProviderModifyItemOptions)options
                  request:(NSFileProviderRequest*)request
        completionHandler:(void (^)(NSFileProviderItem _Nullable item,
                                    NSFileProviderItemFields stillPendingFields,
                                    BOOL shouldFetchContent,
                                    NSError* _Nullable error))completionHandler {
  return orvik::apple::platformProgress(_extension->modifyItem(
      orvik::apple::coreItem(item), orvik::apple::coreVersion(version),
      static_cast<orvik::FileProviderItemFields>(changedFields), orvik::apple::corePath(newContents),
      static_cast<orvik::FileProviderModifyItemOptions>(options), orvik::apple::coreRequest(request),
      [completionHandler](orvik::FileProviderItemRef changed, orvik::FileProviderItemFields stillPending,
                          bool shouldFetchContent, std::optional<orvik::Error> error) {
        completionHandler(orvik::apple::platformItem(changed), static_cast<NSFileProviderItemFields>(stillPending),
                          shouldFetchContent ? YES : NO, orvik::apple::platformError(error));
      }));
}

- (NSProgress*)deleteItemWithIdentifier:(NSFileProviderItemIdentifier)identifier
                            baseVersion:(NSFileProviderItemVersion*)version
                                options:(NSFileProviderDeleteItemOptions)options
                                request:(NSFileProviderRequest*)request
                      completionHandler:(void (^)(NSError* _Nullable error))completionHandler {
  return orvik::apple::platformProgress(_extension->deleteItem(
      orvik::apple::coreIdentifier(identifier), orvik::apple::coreVersion(version),
      static_cast<orvik::FileProviderDeleteItemOptions>(options), orvik::apple::coreRequest(request),
      [completionHandler](std::optional<orvik::Error> error) {
        completionHandler(orvik::apple::platformError(error));
      }));
}

- (nullable id<NSFileProviderEnumerator>)enumeratorForContainerItemIdentifier:
                                             (NSFileProviderItemIdentifier)containerItemIdentifier
                                                                      request:(NSFileProviderRequest*)request
                                                                        error:(NSError**)error {
  auto enumerator =
      _extension->enumerator(orvik::apple::coreIdentifier(containerItemIdentifier), orvik::apple::coreRequest(request));
  if (!enumerator) {
    if (error != nullptr) *error = orvik::apple::platformError(enumerator.error());
    return nil;
  }
  return orvik::apple::platformEnumerator(std::move(*enumerator));
}

@end
