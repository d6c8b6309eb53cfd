#include "platform/apple/file_provider_values.h"

#include "platform/apple/foundation_values.h"
#include "platform/item_identifier.h"

namespace orvik::apple {

NSFileProviderItemIdentifier platformIdentifier(const ItemIdentifier& identifier) {
  if (identifier == orvik::NSFileProviderRootContainerItemIdentifier) return ::NSFileProviderRootContainerItemIdentifier;
  if (identifier == orvik::NSFileProviderWorkingSetContainerItemIdentifier) {
    return ::NSFileProviderWorkingSetContainerItemIdentifier;
  }
  if (identifier == orvik::NSFileProviderTrashContainerItemIdentifier) return ::NSFileProviderTrashContainerItemIdentifier;
  return platformString(identifier);
}

ItemIdentifier coreIdentifier(NSFileProviderItemIdentifier identifier) {
  if ([identifier isEqualToString: ::NSFileProviderRootContainerItemIdentifier]) {
    return ItemIdentifier(orvik::NSFileProviderRootContainerItemIdentifier);
  }
  if ([identifier isEqualToString: ::NSFileProviderWorkingSetContainerItemIdentifier]) {
    return ItemIdentifier(orvik::NSFileProviderWorkingSetContainerItemIdentifier);
  }
  if ([identifier isEqualToString: ::NSFileProviderTrashContainerItemIdentifier]) {
    return ItemIdentifier(orvik::NSFileProviderTrashContainerItemIdentifier);
  }
  return coreString(identifier);
}

NSFileProviderDomain* platformDomain(const FileProviderDomain& domain) {
  return [[NSFileProviderDomain alloc] initWithIdentifier:platformString(domain.identifier)
                                              displayName:platformString(domain.displayName)];
}

FileProviderDomain coreDomain(NSFileProviderDomain* domain) {
  return FileProviderDomain{coreString(domain.identifier), coreString(domain.displayName),
                            domain.userEnabled ? true : false};
}

NSFileProviderItemVersion* platformVersion(const FileProviderItemVersion& version) {
  return [[NSFileProviderItemVersion alloc] initWithContentVersion:platformData(version.contentVersion)
                                                   metadataVersion:platformData(version.metadataVersion)];
}

FileProviderItemVersion coreVersion(NSFileProviderItemVersion* version) {
  return FileProviderItemVersion{coreBytes(version.contentVersion), coreBytes(version.metadataVersion)};
}

FileProviderRequest coreRequest(NSFileProviderRequest* request) {
  return FileProviderRequest{[request isSystemRequest] ? true : false, [request isFileViewerRequest] ? true : false};
}

NSFileProviderPage platformPage(const FileProviderPage& page) {
  if (page == orvik::NSFileProviderInitialPageSortedByName) return ::NSFileProviderInitialPageSortedByName;
  if (page == orvik::NSFileProviderInitialPageSortedByDate) return ::NSFileProviderInitialPageSortedByDate;
  return platformData(page);
}

FileProviderPage corePage(NSFileProviderPage page) {
  if ([page isEqualToData: ::NSFileProviderInitialPageSortedByName]) {
    return FileProviderPage(orvik::NSFileProviderInitialPageSortedByName);
  }
  if ([page isEqualToData: ::NSFileProviderInitialPageSortedByDate]) {
    return FileProviderPage(orvik::NSFileProviderInitialPageSortedByDate);
  }
  return coreBytes(page);
}

}  // namespace orvik::apple
