// FileProvider, as far as the bridges use it: item identifiers, the item
// protocol and its values, pages and sync anchors, the enumeration
// protocols, requests and option sets, the replicated extension protocol,
// domains and the domain manager, and the error domain with its codes.
//
// Written from Apple's reference pages for FileProvider, each declaration
// with the page it comes from in the comment above it and the first macOS
// version that page gives (and the version that deprecated it, where the
// page gives one). The selectors are the Objective-C names the pages give
// for each entry; parameter and block types follow the pages' declarations,
// and where the SDK's metadata says otherwise (platform/apple/check/
// sdk_oracle.py), the metadata, which comes from the headers. Not copied from
// any header.
#pragma once

#include <Foundation/Foundation.h>
#include <UniformTypeIdentifiers/UniformTypeIdentifiers.h>
#include <sdk_availability.h>

ORVIK_SDK_ASSUME_NONNULL_BEGIN

// Item identifiers are strings; the platform reserves three.
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemidentifier
typedef NSString* NSFileProviderItemIdentifier;

extern "C" {
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemidentifier/rootcontainer
extern NSFileProviderItemIdentifier const NSFileProviderRootContainerItemIdentifier ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemidentifier/workingset
extern NSFileProviderItemIdentifier const NSFileProviderWorkingSetContainerItemIdentifier ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemidentifier/trashcontainer
extern NSFileProviderItemIdentifier const NSFileProviderTrashContainerItemIdentifier ORVIK_SDK_MACOS(11.0);
}

// What the user may do with an item.
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities
typedef NSUInteger NSFileProviderItemCapabilities;
enum : NSFileProviderItemCapabilities {
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowsreading
  NSFileProviderItemCapabilitiesAllowsReading ORVIK_SDK_MACOS(11.0) = 1UL << 0,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowswriting
  NSFileProviderItemCapabilitiesAllowsWriting ORVIK_SDK_MACOS(11.0) = 1UL << 1,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowsreparenting
  NSFileProviderItemCapabilitiesAllowsReparenting ORVIK_SDK_MACOS(11.0) = 1UL << 2,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowsrenaming
  NSFileProviderItemCapabilitiesAllowsRenaming ORVIK_SDK_MACOS(11.0) = 1UL << 3,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowstrashing
  NSFileProviderItemCapabilitiesAllowsTrashing ORVIK_SDK_MACOS(11.0) = 1UL << 4,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowsdeleting
  NSFileProviderItemCapabilitiesAllowsDeleting ORVIK_SDK_MACOS(11.0) = 1UL << 5,
  // Its page gives macOS 11.0 to 13.0: content policies replace it.
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowsevicting
  NSFileProviderItemCapabilitiesAllowsEvicting
      ORVIK_SDK_MACOS_DEPRECATED(11.0, 13.0, "use NSFileProviderContentPolicy instead") = 1UL << 6,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowsexcludingfromsync
  NSFileProviderItemCapabilitiesAllowsExcludingFromSync ORVIK_SDK_MACOS(11.3) = 1UL << 7,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowsaddingsubitems
  NSFileProviderItemCapabilitiesAllowsAddingSubItems ORVIK_SDK_MACOS(11.0) =
      NSFileProviderItemCapabilitiesAllowsWriting,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemcapabilities/allowscontentenumerating
  NSFileProviderItemCapabilitiesAllowsContentEnumerating ORVIK_SDK_MACOS(11.0) =
      NSFileProviderItemCapabilitiesAllowsReading,
};

// The fields of an item, as a set.
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields
typedef NSUInteger NSFileProviderItemFields;
enum : NSFileProviderItemFields {
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/contents
  NSFileProviderItemContents ORVIK_SDK_MACOS(11.0) = 1UL << 0,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/filename
  NSFileProviderItemFilename ORVIK_SDK_MACOS(11.0) = 1UL << 1,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/parentitemidentifier
  NSFileProviderItemParentItemIdentifier ORVIK_SDK_MACOS(11.0) = 1UL << 2,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/lastuseddate
  NSFileProviderItemLastUsedDate ORVIK_SDK_MACOS(11.0) = 1UL << 3,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/tagdata
  NSFileProviderItemTagData ORVIK_SDK_MACOS(11.0) = 1UL << 4,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/favoriterank
  NSFileProviderItemFavoriteRank ORVIK_SDK_MACOS(11.0) = 1UL << 5,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/creationdate
  NSFileProviderItemCreationDate ORVIK_SDK_MACOS(11.0) = 1UL << 6,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/contentmodificationdate
  NSFileProviderItemContentModificationDate ORVIK_SDK_MACOS(11.0) = 1UL << 7,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/filesystemflags
  NSFileProviderItemFileSystemFlags ORVIK_SDK_MACOS(11.0) = 1UL << 8,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/extendedattributes
  NSFileProviderItemExtendedAttributes ORVIK_SDK_MACOS(11.0) = 1UL << 9,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovideritemfields/typeandcreator
  NSFileProviderItemTypeAndCreator ORVIK_SDK_MACOS(12.0) = 1UL << 10,
};

// When the platform downloads an item's contents.
// https://developer.apple.com/documentation/fileprovider/nsfileprovidercontentpolicy
enum NSFileProviderContentPolicy : NSInteger {
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidercontentpolicy/inherited
  NSFileProviderContentPolicyInherited ORVIK_SDK_MACOS(13.0) = 0,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidercontentpolicy/downloadlazily
  NSFileProviderContentPolicyDownloadLazily ORVIK_SDK_MACOS(13.0) = 1,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidercontentpolicy/downloadlazilyandevictonremoteupdate
  NSFileProviderContentPolicyDownloadLazilyAndEvictOnRemoteUpdate ORVIK_SDK_MACOS(13.0) = 2,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidercontentpolicy/downloadeagerlyandkeepdownloaded
  NSFileProviderContentPolicyDownloadEagerlyAndKeepDownloaded ORVIK_SDK_MACOS(13.0) = 3,
};

// An item's version: opaque bytes for its contents and for its metadata.
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemversion
ORVIK_SDK_MACOS(11.0)
@interface NSFileProviderItemVersion : NSObject
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemversion/init(contentversion:metadataversion:)
- (instancetype)initWithContentVersion:(NSData*)contentVersion
                       metadataVersion:(NSData*)metadataVersion ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemversion/contentversion
@property(readonly) NSData* contentVersion ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemversion/metadataversion
@property(readonly) NSData* metadataVersion ORVIK_SDK_MACOS(11.0);
@end

// The item protocol (NSFileProviderItemProtocol in Swift).
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol
@protocol NSFileProviderItem <NSObject>
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/itemidentifier
@property(readonly, copy) NSFileProviderItemIdentifier itemIdentifier ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/parentitemidentifier
@property(readonly, copy) NSFileProviderItemIdentifier parentItemIdentifier ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/filename
@property(readonly, copy) NSString* filename ORVIK_SDK_MACOS(11.0);
@optional
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/contenttype
@property(readonly, copy) UTType* contentType ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/capabilities
@property(readonly) NSFileProviderItemCapabilities capabilities ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/itemversion
@property(readonly, strong) NSFileProviderItemVersion* itemVersion ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/documentsize
@property(readonly, copy, nullable) NSNumber* documentSize ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/contentmodificationdate
@property(readonly, copy, nullable) NSDate* contentModificationDate ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritemprotocol/contentpolicy
@property(readonly) NSFileProviderContentPolicy contentPolicy ORVIK_SDK_MACOS(13.0);
@end

// Any object that adopts the item protocol.
// https://developer.apple.com/documentation/fileprovider/nsfileprovideritem
typedef id<NSFileProviderItem> NSFileProviderItem;

// Where a listing stands, and a point in the history of the store: bytes.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderpage
typedef NSData* NSFileProviderPage;
// https://developer.apple.com/documentation/fileprovider/nsfileprovidersyncanchor
typedef NSData* NSFileProviderSyncAnchor;

extern "C" {
// The platform's two pages for the start of a listing.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderpage/initialpagesortedbydate
extern NSFileProviderPage const NSFileProviderInitialPageSortedByDate ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderpage/initialpagesortedbyname
extern NSFileProviderPage const NSFileProviderInitialPageSortedByName ORVIK_SDK_MACOS(11.0);
}

// Receives one page of a listing.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerationobserver
@protocol NSFileProviderEnumerationObserver <NSObject>
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerationobserver/didenumerate(_:)
- (void)didEnumerateItems:(NSArray<id<NSFileProviderItem>>*)updatedItems ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerationobserver/finishenumerating(upto:)
- (void)finishEnumeratingUpToPage:(nullable NSFileProviderPage)nextPage ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerationobserver/finishenumeratingwitherror(_:)
- (void)finishEnumeratingWithError:(NSError*)error ORVIK_SDK_MACOS(11.0);
@end

// Receives the changes since a sync anchor.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderchangeobserver
@protocol NSFileProviderChangeObserver <NSObject>
// https://developer.apple.com/documentation/fileprovider/nsfileproviderchangeobserver/didupdate(_:)
- (void)didUpdateItems:(NSArray<id<NSFileProviderItem>>*)updatedItems ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderchangeobserver/diddeleteitems(withidentifiers:)
- (void)didDeleteItemsWithIdentifiers:(NSArray<NSFileProviderItemIdentifier>*)deletedItemIdentifiers
    ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderchangeobserver/finishenumeratingchanges(upto:morecoming:)
- (void)finishEnumeratingChangesUpToSyncAnchor:(NSFileProviderSyncAnchor)anchor
                                    moreComing:(BOOL)moreComing ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderchangeobserver/finishenumeratingwitherror(_:)
- (void)finishEnumeratingWithError:(NSError*)error ORVIK_SDK_MACOS(11.0);
@end

// The enumerator of one container.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerator
@protocol NSFileProviderEnumerator <NSObject>
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerator/invalidate()
- (void)invalidate ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerator/enumerateitems(for:startingat:)
- (void)enumerateItemsForObserver:(id<NSFileProviderEnumerationObserver>)observer
                   startingAtPage:(NSFileProviderPage)page ORVIK_SDK_MACOS(11.0);
@optional
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerator/enumeratechanges(for:from:)
- (void)enumerateChangesForObserver:(id<NSFileProviderChangeObserver>)observer
                     fromSyncAnchor:(NSFileProviderSyncAnchor)syncAnchor ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerator/currentsyncanchor(completionhandler:)
- (void)currentSyncAnchorWithCompletionHandler:(void (^)(_Nullable NSFileProviderSyncAnchor currentAnchor))
                                                   completionHandler ORVIK_SDK_MACOS(11.0);
@end

// Who asked for an operation.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderrequest
ORVIK_SDK_MACOS(11.0)
@interface NSFileProviderRequest : NSObject
// https://developer.apple.com/documentation/fileprovider/nsfileproviderrequest/issystemrequest
@property(readonly) BOOL isSystemRequest ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderrequest/isfileviewerrequest
@property(readonly) BOOL isFileViewerRequest ORVIK_SDK_MACOS(11.0);
@end

// Option sets of creation, modification and deletion.
// https://developer.apple.com/documentation/fileprovider/nsfileprovidercreateitemoptions
typedef NSUInteger NSFileProviderCreateItemOptions;
enum : NSFileProviderCreateItemOptions {
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidercreateitemoptions/mayalreadyexist
  NSFileProviderCreateItemMayAlreadyExist ORVIK_SDK_MACOS(11.0) = 1UL << 0,
};
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermodifyitemoptions
typedef NSUInteger NSFileProviderModifyItemOptions;
enum : NSFileProviderModifyItemOptions {
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidermodifyitemoptions/mayalreadyexist
  NSFileProviderModifyItemMayAlreadyExist ORVIK_SDK_MACOS(11.0) = 1UL << 0,
};
// https://developer.apple.com/documentation/fileprovider/nsfileproviderdeleteitemoptions
typedef NSUInteger NSFileProviderDeleteItemOptions;
enum : NSFileProviderDeleteItemOptions {
  // https://developer.apple.com/documentation/fileprovider/nsfileproviderdeleteitemoptions/recursive
  NSFileProviderDeleteItemRecursive ORVIK_SDK_MACOS(11.0) = 1UL << 0,
};

// A file-provider domain.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderdomainidentifier
typedef NSString* NSFileProviderDomainIdentifier;

// https://developer.apple.com/documentation/fileprovider/nsfileproviderdomain
ORVIK_SDK_MACOS(11.0)
@interface NSFileProviderDomain : NSObject
// https://developer.apple.com/documentation/fileprovider/nsfileproviderdomain/init(identifier:displayname:)
- (instancetype)initWithIdentifier:(NSFileProviderDomainIdentifier)identifier
                       displayName:(NSString*)displayName ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderdomain/identifier
@property(readonly, copy) NSFileProviderDomainIdentifier identifier ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderdomain/displayname
@property(readonly, copy) NSString* displayName ORVIK_SDK_MACOS(11.0);
// Whether the user has left the domain switched on.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderdomain/userenabled
@property(readonly) BOOL userEnabled ORVIK_SDK_MACOS(11.0);
@end

// Giving out enumerators.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerating
@protocol NSFileProviderEnumerating <NSObject>
// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerating/enumerator(for:request:)
- (nullable id<NSFileProviderEnumerator>)enumeratorForContainerItemIdentifier:
                                             (NSFileProviderItemIdentifier)containerItemIdentifier
                                                                      request:(NSFileProviderRequest*)request
                                                                        error:(NSError**)error
    ORVIK_SDK_MACOS(11.0);
@end

// The replicated extension protocol.
// https://developer.apple.com/documentation/fileprovider/nsfileproviderreplicatedextension
@protocol NSFileProviderReplicatedExtension <NSObject, NSFileProviderEnumerating>
// https://developer.apple.com/documentation/fileprovider/nsfileproviderreplicatedextension/init(domain:)
- (instancetype)initWithDomain:(NSFileProviderDomain*)domain ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderreplicatedextension/invalidate()
- (void)invalidate ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderreplicatedextension/item(for:request:completionhandler:)
- (NSProgress*)itemForIdentifier:(NSFileProviderItemIdentifier)identifier
                         request:(NSFileProviderRequest*)request
               completionHandler:(void (^)(NSFileProviderItem _Nullable item,
                                           NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderreplicatedextension/fetchcontents(for:version:request:completionhandler:)
- (NSProgress*)fetchContentsForItemWithIdentifier:(NSFileProviderItemIdentifier)itemIdentifier
                                          version:(nullable NSFileProviderItemVersion*)requestedVersion
                                          request:(NSFileProviderRequest*)request
                                completionHandler:(void (^)(NSURL* _Nullable fileContents,
                                                            NSFileProviderItem _Nullable item,
                                                            NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderreplicatedextension/createitem(basedon:fields:contents:options:request:completionhandler:)
- (NSProgress*)createItemBasedOnTemplate:(NSFileProviderItem)itemTemplate
                                  fields:(NSFileProviderItemFields)fields
                                contents:(nullable NSURL*)url
                                 options:(NSFileProviderCreateItemOptions)options
                                 request:(NSFileProviderRequest*)request
                       completionHandler:(void (^)(NSFileProviderItem _Nullable createdItem,
                                                   NSFileProviderItemFields stillPendingFields,
                                                   BOOL shouldFetchContent,
                                                   NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderreplicatedextension/modifyitem(_:baseversion:changedfields:contents:options:request:completionhandler:)
- (NSProgress*)modifyItem:(NSFileProviderItem)item
              baseVersion:(NSFileProviderItemVersion*)version
            changedFields:(NSFileProviderItemFields)changedFields
                 contents:(nullable NSURL*)newContents
                  options:(NSFileProviderModifyItemOptions)options
                  request:(NSFileProviderRequest*)request
        completionHandler:(void (^)(NSFileProviderItem _Nullable item,
                                    NSFileProviderItemFields stillPendingFields,
                                    BOOL shouldFetchContent,
                                    NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileproviderreplicatedextension/deleteitem(identifier:baseversion:options:request:completionhandler:)
- (NSProgress*)deleteItemWithIdentifier:(NSFileProviderItemIdentifier)identifier
                            baseVersion:(NSFileProviderItemVersion*)version
                                options:(NSFileProviderDeleteItemOptions)options
                                request:(NSFileProviderRequest*)request
                      completionHandler:(void (^)(NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
@end

// How a removed domain's data is treated.
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/domainremovalmode
enum NSFileProviderDomainRemovalMode : NSInteger {
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/domainremovalmode/removeall
  NSFileProviderDomainRemovalModeRemoveAll ORVIK_SDK_MACOS(12.0) = 0,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/domainremovalmode/preservedirtyuserdata
  NSFileProviderDomainRemovalModePreserveDirtyUserData ORVIK_SDK_MACOS(12.0) = 1,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/domainremovalmode/preservedownloadeduserdata
  NSFileProviderDomainRemovalModePreserveDownloadedUserData ORVIK_SDK_MACOS(12.0) = 2,
};

// The domains of this provider and the manager of each.
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager
ORVIK_SDK_MACOS(11.0)
@interface NSFileProviderManager : NSObject
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/init(for:)
+ (nullable instancetype)managerForDomain:(NSFileProviderDomain*)domain ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/add(_:completionhandler:)
+ (void)addDomain:(NSFileProviderDomain*)domain
    completionHandler:(void (^)(NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/getdomains(completionhandler:)
+ (void)getDomainsWithCompletionHandler:(void (^)(NSArray<NSFileProviderDomain*>* domains,
                                                  NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
// Removes the domain; the completion names where kept data went. The SDK's
// metadata gives the URL without nullability, as here; the bridge takes it
// as possibly nil all the same.
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/remove(_:mode:completionhandler:)
+ (void)removeDomain:(NSFileProviderDomain*)domain
                 mode:(NSFileProviderDomainRemovalMode)mode
    completionHandler:(void (^)(NSURL* preservedUserDataURL, NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(12.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/signalenumerator(for:completionhandler:)
- (void)signalEnumeratorForContainerItemIdentifier:(NSFileProviderItemIdentifier)containerItemIdentifier
                                 completionHandler:(void (^)(NSError* _Nullable error))completion
    ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/getuservisibleurl(for:completionhandler:)
- (void)getUserVisibleURLForItemIdentifier:(NSFileProviderItemIdentifier)itemIdentifier
                         completionHandler:(void (^)(NSURL* _Nullable userVisibleFile,
                                                     NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
// https://developer.apple.com/documentation/fileprovider/nsfileprovidermanager/signalerrorresolved(_:completionhandler:)
- (void)signalErrorResolved:(NSError*)error
          completionHandler:(void (^)(NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11.0);
@end

// The error domain and its codes.
extern "C" {
// https://developer.apple.com/documentation/fileprovider/nsfileprovidererrordomain
extern NSErrorDomain const NSFileProviderErrorDomain ORVIK_SDK_MACOS(11.0);
}

// https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code
enum NSFileProviderErrorCode : NSInteger {
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/notauthenticated
  NSFileProviderErrorNotAuthenticated ORVIK_SDK_MACOS(11.0) = -1000,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/filenamecollision
  NSFileProviderErrorFilenameCollision ORVIK_SDK_MACOS(11.0) = -1001,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/syncanchorexpired
  NSFileProviderErrorSyncAnchorExpired ORVIK_SDK_MACOS(11.0) = -1002,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/pageexpired
  NSFileProviderErrorPageExpired ORVIK_SDK_MACOS(11.0) = NSFileProviderErrorSyncAnchorExpired,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/insufficientquota
  NSFileProviderErrorInsufficientQuota ORVIK_SDK_MACOS(11.0) = -1003,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/serverunreachable
  NSFileProviderErrorServerUnreachable ORVIK_SDK_MACOS(11.0) = -1004,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/nosuchitem
  NSFileProviderErrorNoSuchItem ORVIK_SDK_MACOS(11.0) = -1005,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/deletionrejected
  NSFileProviderErrorDeletionRejected ORVIK_SDK_MACOS(11.0) = -1006,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/directorynotempty
  NSFileProviderErrorDirectoryNotEmpty ORVIK_SDK_MACOS(11.0) = -1007,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/providernotfound
  NSFileProviderErrorProviderNotFound ORVIK_SDK_MACOS(11.0) = -2001,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/providertranslocated
  NSFileProviderErrorProviderTranslocated ORVIK_SDK_MACOS(11.0) = -2002,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/olderextensionversionrunning
  NSFileProviderErrorOlderExtensionVersionRunning ORVIK_SDK_MACOS(11.0) = -2003,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/newerextensionversionfound
  NSFileProviderErrorNewerExtensionVersionFound ORVIK_SDK_MACOS(11.0) = -2004,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/cannotsynchronize
  NSFileProviderErrorCannotSynchronize ORVIK_SDK_MACOS(11.0) = -2005,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/nonevictablechildren
  NSFileProviderErrorNonEvictableChildren ORVIK_SDK_MACOS(11.3) = -2006,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/unsyncededits
  NSFileProviderErrorUnsyncedEdits ORVIK_SDK_MACOS(11.3) = -2007,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/nonevictable
  NSFileProviderErrorNonEvictable ORVIK_SDK_MACOS(11.3) = -2008,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/versionnolongeravailable
  NSFileProviderErrorVersionNoLongerAvailable ORVIK_SDK_MACOS(12.3) = -2009,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/excludedfromsync
  NSFileProviderErrorExcludedFromSync ORVIK_SDK_MACOS(13.0) = -2010,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/domaindisabled
  NSFileProviderErrorDomainDisabled ORVIK_SDK_MACOS(13.0) = -2011,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/providerdomaintemporarilyunavailable
  NSFileProviderErrorProviderDomainTemporarilyUnavailable ORVIK_SDK_MACOS(14.1) = -2012,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/providerdomainnotfound
  NSFileProviderErrorProviderDomainNotFound ORVIK_SDK_MACOS(14.1) = -2013,
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/applicationextensionnotfound
  NSFileProviderErrorApplicationExtensionNotFound ORVIK_SDK_MACOS(14.1) = -2014,
  // macOS 26.0, and absent from every SDK before it.
  // https://developer.apple.com/documentation/fileprovider/nsfileprovidererror/code/localversionconflictingwithserver
  NSFileProviderErrorLocalVersionConflictingWithServer ORVIK_SDK_MACOS(26.0) ORVIK_SDK_SDK_ONLY(26.0) = -2015,
};

ORVIK_SDK_ASSUME_NONNULL_END
