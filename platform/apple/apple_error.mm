#include "platform/apple/apple_error.h"

#include <FileProvider/FileProvider.h>

#include <memory>

#include "platform/apple/foundation_values.h"
#include "platform/file_provider_error_codes.h"

// The core names the platform's file-provider error codes by their platform
// names; these say that the values are the platform's. This file goes into
// the tool too, so it is compiled for macOS 12.0: a code that came later may
// not be named here outside an @available check, which a static_assert
// cannot sit in, so those are compared by value with our declarations of
// them (the SDK-metadata test compares those with Apple's).
static_assert(orvik::NSFileProviderErrorNotAuthenticated == ::NSFileProviderErrorNotAuthenticated);
static_assert(orvik::NSFileProviderErrorFilenameCollision == ::NSFileProviderErrorFilenameCollision);
static_assert(orvik::NSFileProviderErrorSyncAnchorExpired == ::NSFileProviderErrorSyncAnchorExpired);
static_assert(orvik::NSFileProviderErrorPageExpired == ::NSFileProviderErrorPageExpired);
static_assert(orvik::NSFileProviderErrorInsufficientQuota == ::NSFileProviderErrorInsufficientQuota);
static_assert(orvik::NSFileProviderErrorServerUnreachable == ::NSFileProviderErrorServerUnreachable);
static_assert(orvik::NSFileProviderErrorNoSuchItem == ::NSFileProviderErrorNoSuchItem);
static_assert(orvik::NSFileProviderErrorDeletionRejected == ::NSFileProviderErrorDeletionRejected);
static_assert(orvik::NSFileProviderErrorDirectoryNotEmpty == ::NSFileProviderErrorDirectoryNotEmpty);
static_assert(orvik::NSFileProviderErrorProviderNotFound == ::NSFileProviderErrorProviderNotFound);
static_assert(orvik::NSFileProviderErrorProviderTranslocated == ::NSFileProviderErrorProviderTranslocated);
static_assert(orvik::NSFileProviderErrorOlderExtensionVersionRunning == ::NSFileProviderErrorOlderExtensionVersionRunning);
static_assert(orvik::NSFileProviderErrorNewerExtensionVersionFound == ::NSFileProviderErrorNewerExtensionVersionFound);
static_assert(orvik::NSFileProviderErrorCannotSynchronize == ::NSFileProviderErrorCannotSynchronize);
// macOS 11.3.
static_assert(orvik::NSFileProviderErrorNonEvictableChildren == ::NSFileProviderErrorNonEvictableChildren);
static_assert(orvik::NSFileProviderErrorUnsyncedEdits == ::NSFileProviderErrorUnsyncedEdits);
static_assert(orvik::NSFileProviderErrorNonEvictable == ::NSFileProviderErrorNonEvictable);
// macOS 12.3, 13.0, 14.1, and the macOS 26 SDK's only.
static_assert(orvik::NSFileProviderErrorVersionNoLongerAvailable == -2009);
static_assert(orvik::NSFileProviderErrorExcludedFromSync == -2010);
static_assert(orvik::NSFileProviderErrorDomainDisabled == -2011);
static_assert(orvik::NSFileProviderErrorProviderDomainTemporarilyUnavailable == -2012);
static_assert(orvik::NSFileProviderErrorProviderDomainNotFound == -2013);
static_assert(orvik::NSFileProviderErrorApplicationExtensionNotFound == -2014);
static_assert(orvik::NSFileProviderErrorLocalVersionConflictingWithServer == -2015);

namespace orvik::apple {
namespace {

// Holds the platform's error object for as long as any copy of the Error
// that was read from it.
struct HeldError {
  NSError* error;
};

NSErrorDomain platformDomain(const std::string& domain) {
  if (domain == orvik::NSFileProviderErrorDomain) return ::NSFileProviderErrorDomain;
  if (domain == orvik::NSCocoaErrorDomain) return ::NSCocoaErrorDomain;
  if (domain == orvik::NSPOSIXErrorDomain) return ::NSPOSIXErrorDomain;
  return platformString(domain);
}

NSErrorUserInfoKey platformKey(const std::string& key) {
  if (key == orvik::NSLocalizedDescriptionKey) return ::NSLocalizedDescriptionKey;
  if (key == orvik::NSLocalizedFailureReasonErrorKey) return ::NSLocalizedFailureReasonErrorKey;
  return platformString(key);
}

}  // namespace

NSError* platformError(const Error& error) {
  if (const auto* held = static_cast<const HeldError*>(error.platformObject.object.get())) return held->error;
  NSMutableDictionary<NSErrorUserInfoKey, id>* userInfo = [NSMutableDictionary dictionary];
  for (const auto& [key, value] : error.userInfo) [userInfo setObject:platformString(value) forKey:platformKey(key)];
  return [[NSError alloc] initWithDomain:platformDomain(error.domain)
                                    code:static_cast<NSInteger>(error.code)
                                userInfo:userInfo];
}

NSError* _Nullable platformError(const std::optional<Error>& error) {
  if (!error) return nil;
  return platformError(*error);
}

Error coreError(NSError* error) {
  Error value;
  value.domain = coreString(error.domain);
  value.code = error.code;
  // The enumeration runs before it returns, so the entries may be filled in
  // through a plain pointer.
  auto* entries = &value.userInfo;
  [error.userInfo enumerateKeysAndObjectsUsingBlock:^(NSErrorUserInfoKey key, id object, BOOL*) {
    if ([key isKindOfClass:[NSString class]] && [object isKindOfClass:[NSString class]]) {
      (*entries)[coreString(key)] = coreString(static_cast<NSString*>(object));
    }
  }];
  value.userInfo[std::string(orvik::NSLocalizedDescriptionKey)] = coreString(error.localizedDescription);
  value.platformObject.object = std::make_shared<const HeldError>(HeldError{error});
  return value;
}

std::optional<Error> optionalCoreError(NSError* _Nullable error) {
  if (error == nil) return std::nullopt;
  return coreError(error);
}

}  // namespace orvik::apple
