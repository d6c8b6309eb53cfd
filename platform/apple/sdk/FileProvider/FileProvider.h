// FileProvider, as far as the bridges use it: item identifiers, the item
// protocol and its values, pages and sync anchors, the enumeration
// protocols, requests and option sets, the replicated extension protocol,
// domains and the domain manager, and the error domain with its codes.
//
// Written from Apple's reference pages for FileProvider
// (developer.apple.com/documentation/fileprovider/...), each declaration
// with the first macOS version its page gives. The selectors are the
// Objective-C names the pages give for each entry; parameter and block types
// follow the pages' declarations. Not copied from any header.
#pragma once

#include <Foundation/Foundation.h>
#include <UniformTypeIdentifiers/UniformTypeIdentifiers.h>
#include <sdk_availability.h>

ORVIK_SDK_ASSUME_NONNULL_BEGIN

// Item identifiers are strings; the platform reserves three. macOS 11.0.
typedef NSString* NSFileProviderItemIdentifier;

extern "C" {
extern NSFileProviderItemIdentifier const NSFileProviderRootContainerItemIdentifier ORVIK_SDK_MACOS(11.0);
extern NSFileProviderItemIdentifier const NSFileProviderWorkingSetContainerItemIdentifier ORVIK_SDK_MACOS(11.0);
extern NSFileProviderItemIdentifier const NSFileProviderTrashContainerItemIdentifier ORVIK_SDK_MACOS(11.0);
}

// What the user may do with an item. macOS 11.0.
typedef NSUInteger NSFileProviderItemCapabilities;
enum : NSFileProviderItemCapabilities {
  NSFileProviderItemCapabilitiesAllowsReading ORVIK_SDK_MACOS(11.0) = 1UL << 0,
  NSFileProviderItemCapabilitiesAllowsWriting ORVIK_SDK_MACOS(11.0) = 1UL << 1,
  NSFileProviderItemCapabilitiesAllowsReparenting ORVIK_SDK_MACOS(11.0) = 1UL << 2,
  NSFileProviderItemCapabilitiesAllowsRenaming ORVIK_SDK_MACOS(11.0) = 1UL << 3,
  NSFileProviderItemCapabilitiesAllowsTrashing ORVIK_SDK_MACOS(11.0) = 1UL << 4,
  NSFileProviderItemCapabilitiesAllowsDeleting ORVIK_SDK_MACOS(11.0) = 1UL << 5,
  NSFileProviderItemCapabilitiesAllowsEvicting
      ORVIK_SDK_MACOS_DEPRECATED(11.0, 13.0, "use NSFileProviderContentPolicy instead") = 1UL << 6,
  NSFileProviderItemCapabilitiesAllowsExcludingFromSync ORVIK_SDK_MACOS(11.3) = 1UL << 7,
  NSFileProviderItemCapabilitiesAllowsAddingSubItems ORVIK_SDK_MACOS(11.0) =
      NSFileProviderItemCapabilitiesAllowsWriting,
  NSFileProviderItemCapabilitiesAllowsContentEnumerating ORVIK_SDK_MACOS(11.0) =
      NSFileProviderItemCapabilitiesAllowsReading,
};

// The fields of an item, as a set. macOS 11.0.
typedef NSUInteger NSFileProviderItemFields;
enum : NSFileProviderItemFields {
  NSFileProviderItemContents ORVIK_SDK_MACOS(11.0) = 1UL << 0,
  NSFileProviderItemFilename ORVIK_SDK_MACOS(11.0) = 1UL << 1,
  NSFileProviderItemParentItemIdentifier ORVIK_SDK_MACOS(11.0) = 1UL << 2,
  NSFileProviderItemLastUsedDate ORVIK_SDK_MACOS(11.0) = 1UL << 3,
  NSFileProviderItemTagData ORVIK_SDK_MACOS(11.0) = 1UL << 4,
  NSFileProviderItemFavoriteRank ORVIK_SDK_MACOS(11.0) = 1UL << 5,
  NSFileProviderItemCreationDate ORVIK_SDK_MACOS(11.0) = 1UL << 6,
  NSFileProviderItemContentModificationDate ORVIK_SDK_MACOS(11.0) = 1UL << 7,
  NSFileProviderItemFileSystemFlags ORVIK_SDK_MACOS(11.0) = 1UL << 8,
  NSFileProviderItemExtendedAttributes ORVIK_SDK_MACOS(11.0) = 1UL << 9,
  NSFileProviderItemTypeAndCreator ORVIK_SDK_MACOS(12.0) = 1UL << 10,
};

// When the platform downloads an item's contents. macOS 13.0.
enum NSFileProviderContentPolicy : NSInteger {
  NSFileProviderContentPolicyInherited ORVIK_SDK_MACOS(13.0) = 0,
  NSFileProviderContentPolicyDownloadLazily ORVIK_SDK_MACOS(13.0) = 1,
  NSFileProviderContentPolicyDownloadLazilyAndEvictOnRemoteUpdate ORVIK_SDK_MACOS(13.0) = 2,
  NSFileProviderContentPolicyDownloadEagerlyAndKeepDownloaded ORVIK_SDK_MACOS(13.0) = 3,
};

// An item's version: opaque bytes for its contents and for its metadata.
// macOS 11.0.
ORVIK_SDK_MACOS(11.0)
@interface NSFileProviderItemVersion : NSObject
- (instancetype)initWithContentVersion:(NSData*)contentVersion
                       metadataVersion:(NSData*)metadataVersion ORVIK_SDK_MACOS(11.0);
@property(readonly) NSData* contentVersion ORVIK_SDK_MACOS(11.0);
@property(readonly) NSData* metadataVersion ORVIK_SDK_MACOS(11.0);
@end

// The item protocol (NSFileProviderItemProtocol in Swift). macOS 11.0.
@protocol NSFileProviderItem <NSObject>
@property(readonly, copy) NSFileProviderItemIdentifier itemIdentifier ORVIK_SDK_MACOS(11.0);
@property(readonly, copy) NSFileProviderItemIdentifier parentItemIdentifier ORVIK_SDK_MACOS(11.0);
@property(readonly, copy) NSString* filename ORVIK_SDK_MACOS(11.0);
@optional
@property(readonly, copy) UTType* contentType ORVIK_SDK_MACOS(11.0);
@property(readonly) NSFileProviderItemCapabilities capabilities ORVIK_SDK_MACOS(11.0);
@property(readonly, strong) NSFileProviderItemVersion* itemVersion ORVIK_SDK_MACOS(11.0);
@property(readonly, copy, nullable) NSNumber* documentSize ORVIK_SDK_MACOS(11.0);
@property(readonly, copy, nullable) NSDate* contentModificationDate ORVIK_SDK_MACOS(11.0);
@property(readonly) NSFileProviderContentPolicy contentPolicy ORVIK_SDK_MACOS(13.0);
@end

// Any object that adopts the item protocol. macOS 11.0.
typedef id<NSFileProviderItem> NSFileProviderItem;

// Where a listing stands, and a point in the history of the store: bytes.
// macOS 11.0.
typedef NSData* NSFileProviderPage;
typedef NSData* NSFileProviderSyncAnchor;

extern "C" {
// The platform's two pages for the start of a listing. macOS 11.0.
extern NSFileProviderPage const NSFileProviderInitialPageSortedByDate ORVIK_SDK_MACOS(11.0);
extern NSFileProviderPage const NSFileProviderInitialPageSortedByName ORVIK_SDK_MACOS(11.0);
}

// Receives one page of a listing. macOS 11.0.
@protocol NSFileProviderEnumerationObserver <NSObject>
- (void)didEnumerateItems:(NSArray<id<NSFileProviderItem>>*)updatedItems ORVIK_SDK_MACOS(11.0);
- (void)finishEnumeratingUpToPage:(nullable NSFileProviderPage)nextPage ORVIK_SDK_MACOS(11.0);
- (void)finishEnumeratingWithError:(NSError*)error ORVIK_SDK_MACOS(11.0);
@end

// Receives the changes since a sync anchor. macOS 11.0.
@protocol NSFileProviderChangeObserver <NSObject>
- (void)didUpdateItems:(NSArray<id<NSFileProviderItem>>*)updatedItems ORVIK_SDK_MACOS(11.0);
- (void)didDeleteItemsWithIdentifiers:(NSArray<NSFileProviderItemIdentifier>*)deletedItemIdentifiers
    ORVIK_SDK_MACOS(11.0);
- (void)finishEnumeratingChangesUpToSyncAnchor:(NSFileProviderSyncAnchor)anchor
                                    moreComing:(BOOL)moreComing ORVIK_SDK_MACOS(11.0);
- (void)finishEnumeratingWithError:(NSError*)error ORVIK_SDK_MACOS(11.0);
@end

// The enumerator of one container. macOS 11.0.
@protocol NSFileProviderEnumerator <NSObject>
- (void)invalidate ORVIK_SDK_MACOS(11.0);
- (void)enumerateItemsForObserver:(id<NSFileProviderEnumerationObserver>)observer
                   startingAtPage:(NSFileProviderPage)page ORVIK_SDK_MACOS(11.0);
@optional
- (void)enumerateChangesForObserver:(id<NSFileProviderChangeObserver>)observer
                     fromSyncAnchor:(NSFileProviderSyncAnchor)syncAnchor ORVIK_SDK_MACOS(11.0);
- (void)currentSyncAnchorWithCompletionHandler:(void (^)(_Nullable NSFileProviderSyncAnchor currentAnchor))
                                                   completionHandler ORVIK_SDK_MACOS(11.0);
@end

// Who asked for an operation. macOS 11.0.
ORVIK_SDK_MACOS(11.0)
@interface NSFileProviderRequest : NSObject
@property(readonly, getter=isSystemRequest) BOOL systemRequest ORVIK_SDK_MACOS(11.0);
@property(readonly, getter=isFileViewerRequest) BOOL fileViewerRequest ORVIK_SDK_MACOS(11.0);
@end

// Option sets of creation, modification and deletion. macOS 11.0.
typedef NSUInteger NSFileProviderCreateItemOptions;
enum : NSFileProviderCreateItemOptions {
  NSFileProviderCreateItemMayAlreadyExist ORVIK_SDK_MACOS(11.0) = 1UL << 0,
};
typedef NSUInteger NSFileProviderModifyItemOptions;
enum : NSFileProviderModifyItemOptions {
  NSFileProviderModifyItemMayAlreadyExist ORVIK_SDK_MACOS(11.0) = 1UL << 0,
};
typedef NSUInteger NSFileProviderDeleteItemOptions;
enum : NSFileProviderDeleteItemOptions {
  NSFileProviderDeleteItemRecursive ORVIK_SDK_MACOS(11.0) = 1UL << 0,
};

// A file-provider domain. macOS 11.0.
typedef NSString* NSFileProviderDomainIdentifier;

ORVIK_SDK_MACOS(11.0)
@interface NSFileProviderDomain : NSObject
- (instancetype)initWithIdentifier:(NSFileProviderDomainIdentifier)identifier
                       displayName:(NSString*)displayName ORVIK_SDK_MACOS(11.0);
@property(readonly, copy) NSFileProviderDomainIdentifier identifier ORVIK_SDK_MACOS(11.0);
@property(readonly, copy) NSString* displayName ORVIK_SDK_MACOS(11.0);
// Whether the user has left the domain switched on. macOS 11.0.
@property(readonly) BOOL userEnabled ORVIK_SDK_MACOS(11.0);
@end

// Giving out enumerators. macOS 11.0.
@protocol NSFileProviderEnumerating <NSObject>
- (nullable id<NSFileProviderEnumerator>)enumeratorForContainerItemIdentifier:
                                             (NSFileProviderItemIdentifier)containerItemIdentifier
                                                                      request:(NSFileProviderRequest*)request
                                                                        error:(NSError**)error
    ORVIK_SDK_MACOS(11.0);
@end

// The replicated extension protocol. macOS 11.0.
@protocol NSFileProviderReplicatedExtension <NSObject, NSFileProviderEnumerating>
- (instancetype)initWithDomain:(NSFileProviderDomain*)domain ORVIK_SDK_MACOS(11.0);
- (void)invalidate ORVIK_SDK_MACOS(11.0);
- (NSProgress*)itemForIdentifier:(NSFileProviderItemIdentifier)identifier
                         request:(NSFileProviderRequest*)request
               completionHandler:(void (^)(NSFileProviderItem _Nullable item,
                                           NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11.0);
- (NSProgress*)fetchContentsForItemWithIdentifier:(NSFileProviderItemIdentifier)itemIdentifier
                                          version:(nullable NSFileProviderItemVersion*)requestedVersion
                                          request:(NSFileProviderRequest*)request
                                completionHandler:(void (^)(NSURL* _Nullable fileContents,
                                                            NSFileProviderItem _Nullable item,
                                                            NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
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
- (NSProgress*)deleteItemWithIdentifier:(NSFileProviderItemIdentifier)identifier
                            baseVersion:(NSFileProviderItemVersion*)version
                                options:(NSFileProviderDeleteItemOptions)options
                                request:(NSFileProviderRequest*)request
                      completionHandler:(void (^)(NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
@end

// How a removed domain's data is treated. macOS 12.0.
enum NSFileProviderDomainRemovalMode : NSInteger {
  NSFileProviderDomainRemovalModeRemoveAll ORVIK_SDK_MACOS(12.0) = 0,
  NSFileProviderDomainRemovalModePreserveDirtyUserData ORVIK_SDK_MACOS(12.0) = 1,
  NSFileProviderDomainRemovalModePreserveDownloadedUserData ORVIK_SDK_MACOS(12.0) = 2,
};

// The domains of this provider and the manager of each. macOS 11.0.
ORVIK_SDK_MACOS(11.0)
@interface NSFileProviderManager : NSObject
+ (nullable instancetype)managerForDomain:(NSFileProviderDomain*)domain ORVIK_SDK_MACOS(11.0);
+ (void)addDomain:(NSFileProviderDomain*)domain
    completionHandler:(void (^)(NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11.0);
+ (void)getDomainsWithCompletionHandler:(void (^)(NSArray<NSFileProviderDomain*>* domains,
                                                  NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
// Removes the domain; the completion names where kept data went, if any.
// macOS 12.0.
+ (void)removeDomain:(NSFileProviderDomain*)domain
                 mode:(NSFileProviderDomainRemovalMode)mode
    completionHandler:(void (^)(NSURL* _Nullable preservedUserDataURL, NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(12.0);
- (void)signalEnumeratorForContainerItemIdentifier:(NSFileProviderItemIdentifier)containerItemIdentifier
                                 completionHandler:(void (^)(NSError* _Nullable error))completion
    ORVIK_SDK_MACOS(11.0);
- (void)getUserVisibleURLForItemIdentifier:(NSFileProviderItemIdentifier)itemIdentifier
                         completionHandler:(void (^)(NSURL* _Nullable userVisibleFile,
                                                     NSError* _Nullable error))completionHandler
    ORVIK_SDK_MACOS(11.0);
- (void)signalErrorResolved:(NSError*)error
          completionHandler:(void (^)(NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11.0);
@end

// The error domain and its codes. macOS 11.0.
extern "C" {
extern NSErrorDomain const NSFileProviderErrorDomain ORVIK_SDK_MACOS(11.0);
}

enum NSFileProviderErrorCode : NSInteger {
  NSFileProviderErrorNotAuthenticated ORVIK_SDK_MACOS(11.0) = -1000,
  NSFileProviderErrorFilenameCollision ORVIK_SDK_MACOS(11.0) = -1001,
  NSFileProviderErrorSyncAnchorExpired ORVIK_SDK_MACOS(11.0) = -1002,
  NSFileProviderErrorPageExpired ORVIK_SDK_MACOS(11.0) = NSFileProviderErrorSyncAnchorExpired,
  NSFileProviderErrorInsufficientQuota ORVIK_SDK_MACOS(11.0) = -1003,
  NSFileProviderErrorServerUnreachable ORVIK_SDK_MACOS(11.0) = -1004,
  NSFileProviderErrorNoSuchItem ORVIK_SDK_MACOS(11.0) = -1005,
  NSFileProviderErrorDeletionRejected ORVIK_SDK_MACOS(11.0) = -1006,
  NSFileProviderErrorDirectoryNotEmpty ORVIK_SDK_MACOS(11.0) = -1007,
  NSFileProviderErrorProviderNotFound ORVIK_SDK_MACOS(11.0) = -2001,
  NSFileProviderErrorProviderTranslocated ORVIK_SDK_MACOS(11.0) = -2002,
  NSFileProviderErrorOlderExtensionVersionRunning ORVIK_SDK_MACOS(11.0) = -2003,
  NSFileProviderErrorNewerExtensionVersionFound ORVIK_SDK_MACOS(11.0) = -2004,
  NSFileProviderErrorCannotSynchronize ORVIK_SDK_MACOS(11.0) = -2005,
  NSFileProviderErrorNonEvictableChildren ORVIK_SDK_MACOS(11.3) = -2006,
  NSFileProviderErrorUnsyncedEdits ORVIK_SDK_MACOS(11.3) = -2007,
  NSFileProviderErrorNonEvictable ORVIK_SDK_MACOS(11.3) = -2008,
  NSFileProviderErrorVersionNoLongerAvailable ORVIK_SDK_MACOS(12.3) = -2009,
  NSFileProviderErrorExcludedFromSync ORVIK_SDK_MACOS(13.0) = -2010,
  NSFileProviderErrorDomainDisabled ORVIK_SDK_MACOS(13.0) = -2011,
  NSFileProviderErrorProviderDomainTemporarilyUnavailable ORVIK_SDK_MACOS(14.1) = -2012,
  NSFileProviderErrorProviderDomainNotFound ORVIK_SDK_MACOS(14.1) = -2013,
  NSFileProviderErrorApplicationExtensionNotFound ORVIK_SDK_MACOS(14.1) = -2014,
  NSFileProviderErrorLocalVersionConflictingWithServer ORVIK_SDK_MACOS(26.0) ORVIK_SDK_SDK_ONLY(26.0) = -2015,
};

ORVIK_SDK_ASSUME_NONNULL_END
