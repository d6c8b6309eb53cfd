// The errors the store answers with, by the host's error names. One place
// decides which failures are the request's, which the disk's, and which
// are a full disk or database: those are "insufficientQuota", not a fault
// of the request, so that the platform holds the change and sends it again
// once there is room, where any other failure would be given up on.
#pragma once

#include <string_view>

#include "base/error.h"

struct sqlite3;

namespace orvik::host::store_internal {

[[nodiscard]] Error cannotSynchronize(std::string_view message);
[[nodiscard]] Error noSuchItem();

// Whether an errno value means that the disk (or the user's quota) is full.
[[nodiscard]] bool isQuota(int err);

// A failed call of the file system: a full disk is insufficientQuota, any
// other failure cannotSynchronize with what was being done.
[[nodiscard]] Error diskError(int err, std::string_view what);
// The same for a failure that already is an errno error value.
[[nodiscard]] Error diskError(const Error& error, std::string_view what);

// The error of a failed call of the database: a full database (or a full
// disk under it) is a quota too. The database layer's ErrorOf.
[[nodiscard]] Error databaseError(sqlite3* db, int rc, std::string_view what);

}  // namespace orvik::host::store_internal
