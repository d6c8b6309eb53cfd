/*
 * Sorts errno values, Error values and SQLite result codes into store answers: each translation
 * tests for a full disk first, and other failures become cannotSynchronize with the attempted
 * action in the message.
 */
#include "host/store/errors.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <sqlite3.h>

#include "host/wire/request.h"
#include "protocol/ops.h"

namespace orvik::host::store_internal {

Error cannotSynchronize(std::string_view message) { return hostError(protocol::kCannotSynchronize, message); }
Error noSuchItem() { return hostError(protocol::kNoSuchItem); }

bool isQuota(int err) { return err == ENOSPC || err == EDQUOT; }

Error diskError(int err, std::string_view what) {
  if (isQuota(err)) return hostError(protocol::kInsufficientQuota, "the store's disk is full: " + std::string(what));
  return cannotSynchronize(std::string(what) + ": " + std::error_code(err, std::generic_category()).message());
}

Error diskError(const Error& error, std::string_view what) {
  // Only in this domain is the code an errno; elsewhere a number equal to ENOSPC would mean
  // something else.
  if (error.domain == NSPOSIXErrorDomain) return diskError(static_cast<int>(error.code), what);
  return cannotSynchronize(std::string(what) + ": " + error.localizedDescription());
}

Error databaseError(sqlite3* db, int rc, std::string_view what) {
  // The low byte is the primary code: SQLITE_IOERR_WRITE, 778, becomes 10, SQLITE_IOERR, which
  // doesn't reveal a full disk, hence the errno test as well.
  const int code = rc & 0xff;
  const int err = sqlite3_system_errno(db);
  if (code == SQLITE_FULL || isQuota(err)) {
    return hostError(protocol::kInsufficientQuota, "the store database is full: " + std::string(what));
  }
  return cannotSynchronize("store database, " + std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace orvik::host::store_internal
