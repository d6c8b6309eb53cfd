#include "linux/replica/errors.h"

#include <cerrno>

#include "linux/replica/replica_store.h"

namespace orvik::replica {

int errnoFor(const Error& error) {
  if (error.domain == NSPOSIXErrorDomain && error.code > 0 && error.code < 4096) return static_cast<int>(error.code);
  if (error.domain == NSFileProviderErrorDomain) {
    switch (error.code) {
      case -1005: return ENOENT;  // no such item
      case -1001: return EEXIST;  // filename collision
      case -1006: return EACCES;  // deletion rejected
      case -1000: return EACCES;  // not authenticated
      case -1003: return EDQUOT;  // insufficient quota
      case -1004: return EAGAIN;  // server unreachable
      default: return EIO;
    }
  }
  return EIO;
}

bool hostUnreachable(const Error& error) {
  if (error.domain == NSFileProviderErrorDomain) return error.code == -1004 || error.code == -2001;
  // The extension's process or the service channel broke: not the host's
  // refusal, so the change is worth sending again.
  return error.domain != NSPOSIXErrorDomain && error.domain != ReplicaStore::kSQLiteErrorDomain;
}

}  // namespace orvik::replica
