#include "fpd/replica/errors.h"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>

#include "fpd/replica/replica_store.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica {
namespace {

// NSPropertyListWriteInvalidError: what the JSON writer answers for text it
// cannot write.
constexpr std::int64_t kJsonWriteInvalid = 3851;

// The errno of a disk with no room that an error of the replica's SQLite
// stands for, or 0. SQLite says SQLITE_FULL for a write that found the disk
// full; a full quota, or a sync or truncation that found no room, comes as
// an I/O error with the errno beside it.
int roomErrno(const Error& error) {
  if (error.domain != ReplicaStore::kSQLiteErrorDomain) return 0;
  const auto primary = error.code & 0xff;
  if (primary == SQLITE_FULL) return ENOSPC;
  if (primary != SQLITE_IOERR) return 0;
  auto system = error.userInfo.find(ReplicaStore::kSystemErrnoKey);
  if (system == error.userInfo.end()) return 0;
  int value = 0;
  std::from_chars(system->second.data(), system->second.data() + system->second.size(), value);
  return value == ENOSPC || value == EDQUOT ? value : 0;
}

}  // namespace

bool noRoom(const Error& error) {
  if (error.domain == NSPOSIXErrorDomain) return error.code == ENOSPC || error.code == EDQUOT;
  return roomErrno(error) != 0;
}

int errnoFor(const Error& error) {
  if (error.domain == NSPOSIXErrorDomain && error.code > 0 && error.code < 4096) return static_cast<int>(error.code);
  // The replica's disk is full: the caller hears that, as from a local
  // disk, rather than an I/O error it could do nothing about.
  if (int room = roomErrno(error); room != 0) return room;
  if (error.domain == NSFileProviderErrorDomain) {
    switch (error.code) {
      case NSFileProviderErrorNoSuchItem: return ENOENT;
      case NSFileProviderErrorFilenameCollision: return EEXIST;
      case NSFileProviderErrorDeletionRejected: return EACCES;
      case NSFileProviderErrorDirectoryNotEmpty: return ENOTEMPTY;
      case NSFileProviderErrorNotAuthenticated: return EACCES;
      case NSFileProviderErrorInsufficientQuota: return EDQUOT;
      // Server unreachable: what an open gets for a file that cannot be
      // downloaded now. Not EAGAIN, which asks the program to try again at
      // once.
      case NSFileProviderErrorServerUnreachable: return EHOSTDOWN;
      default: return EIO;
    }
  }
  return EIO;
}

std::string refusalText(const Error& error) {
  if (auto reason = error.userInfo.find(NSLocalizedFailureReasonErrorKey);
      reason != error.userInfo.end() && !reason->second.empty())
    return reason->second;
  // The extension passes the host's refusals on without words of their
  // own: the user reads what each means.
  if (error.domain == NSFileProviderErrorDomain &&
      error.userInfo.find(NSLocalizedDescriptionKey) == error.userInfo.end()) {
    switch (error.code) {
      case NSFileProviderErrorNotAuthenticated: return "the host did not take the extension's authentication";
      case NSFileProviderErrorFilenameCollision: return "the host has another item of that name";
      case NSFileProviderErrorInsufficientQuota: return "the host has no room for it";
      case NSFileProviderErrorNoSuchItem: return "the host has no such item";
      case NSFileProviderErrorDeletionRejected: return "the host refused to delete it";
      case NSFileProviderErrorDirectoryNotEmpty: return "the host's folder holds items not seen here";
      case NSFileProviderErrorCannotSynchronize: return "the host cannot take it";
      default: break;
    }
  }
  return error.localizedDescription();
}

bool hostUnreachable(const Error& error) {
  if (error.domain == NSFileProviderErrorDomain)
    return error.code == NSFileProviderErrorServerUnreachable || error.code == NSFileProviderErrorProviderNotFound;
  // A request that cannot be written as JSON (a name that is not UTF-8)
  // fails the same way every time: sending it again would block the queue
  // for ever.
  if (error.domain == NSCocoaErrorDomain && error.code == kJsonWriteInvalid) return false;
  // The extension's process or the service channel broke: not the host's
  // refusal, so the change is worth sending again.
  return error.domain != NSPOSIXErrorDomain && error.domain != ReplicaStore::kSQLiteErrorDomain;
}

Refusal classify(const Error& error) {
  if (hostUnreachable(error)) return Refusal::kAway;
  if (noRoom(error)) return Refusal::kSpace;
  if (error.domain != NSFileProviderErrorDomain) return Refusal::kOther;
  switch (error.code) {
    case NSFileProviderErrorNotAuthenticated: return Refusal::kAuthentication;
    case NSFileProviderErrorInsufficientQuota: return Refusal::kSpace;
    case NSFileProviderErrorFilenameCollision: return Refusal::kCollision;
    case NSFileProviderErrorNoSuchItem: return Refusal::kGone;
    default: return Refusal::kOther;
  }
}

}  // namespace orvik::replica
