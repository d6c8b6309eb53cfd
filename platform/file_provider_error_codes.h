// The platform's file-provider error codes (NSFileProviderErrorCode), by
// their platform names, for errors of NSFileProviderErrorDomain.
//
// The values are the platform's own, so that an Error made with one of them
// is the platform's error one to one; the macOS bridges check each of them
// against the platform's declaration at compile time.
#pragma once

#include <cstdint>

namespace orvik {

// The user must authenticate.
inline constexpr std::int64_t NSFileProviderErrorNotAuthenticated = -1000;
// An item of that name already exists in the folder.
inline constexpr std::int64_t NSFileProviderErrorFilenameCollision = -1001;
// The sync anchor is too old; the platform lists everything again.
inline constexpr std::int64_t NSFileProviderErrorSyncAnchorExpired = -1002;
// The page cursor is too old; the same code as an expired anchor.
inline constexpr std::int64_t NSFileProviderErrorPageExpired = NSFileProviderErrorSyncAnchorExpired;
// The quota is exhausted.
inline constexpr std::int64_t NSFileProviderErrorInsufficientQuota = -1003;
// The server cannot be reached.
inline constexpr std::int64_t NSFileProviderErrorServerUnreachable = -1004;
// The item does not exist.
inline constexpr std::int64_t NSFileProviderErrorNoSuchItem = -1005;
// The deletion was refused.
inline constexpr std::int64_t NSFileProviderErrorDeletionRejected = -1006;
// A folder to be deleted is not empty.
inline constexpr std::int64_t NSFileProviderErrorDirectoryNotEmpty = -1007;
// The platform knows no such provider.
inline constexpr std::int64_t NSFileProviderErrorProviderNotFound = -2001;
// The provider's application was moved where the platform will not run it.
inline constexpr std::int64_t NSFileProviderErrorProviderTranslocated = -2002;
// An older version of the extension is still running.
inline constexpr std::int64_t NSFileProviderErrorOlderExtensionVersionRunning = -2003;
// A newer version of the extension was found.
inline constexpr std::int64_t NSFileProviderErrorNewerExtensionVersionFound = -2004;
// The item cannot be synchronised (the catch-all).
inline constexpr std::int64_t NSFileProviderErrorCannotSynchronize = -2005;
// A folder has children that cannot be evicted.
inline constexpr std::int64_t NSFileProviderErrorNonEvictableChildren = -2006;
// The item has edits that were not synchronised yet.
inline constexpr std::int64_t NSFileProviderErrorUnsyncedEdits = -2007;
// The item cannot be evicted.
inline constexpr std::int64_t NSFileProviderErrorNonEvictable = -2008;
// The version asked for is no longer available.
inline constexpr std::int64_t NSFileProviderErrorVersionNoLongerAvailable = -2009;
// The item is excluded from synchronisation.
inline constexpr std::int64_t NSFileProviderErrorExcludedFromSync = -2010;
// The domain is disabled: the platform refuses to serve it.
inline constexpr std::int64_t NSFileProviderErrorDomainDisabled = -2011;
// The domain is unavailable for now.
inline constexpr std::int64_t NSFileProviderErrorProviderDomainTemporarilyUnavailable = -2012;
// The platform knows no such domain.
inline constexpr std::int64_t NSFileProviderErrorProviderDomainNotFound = -2013;
// The platform cannot find the application extension.
inline constexpr std::int64_t NSFileProviderErrorApplicationExtensionNotFound = -2014;
// The local version conflicts with the server's.
inline constexpr std::int64_t NSFileProviderErrorLocalVersionConflictingWithServer = -2015;

}  // namespace orvik
