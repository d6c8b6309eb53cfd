// Opening a store on disk: the folders it needs, the lock that keeps a
// second host away, the database in WAL mode with the tables the store's
// queries expect, and the store's identity, made with its database: the
// epoch that tells its anchors from any other store's, and the time it was
// made (the root's date).
//
// Owns the schema (the tables and indexes, made where they are missing, so
// that a store made by an earlier host opens as it is) and the settings of
// the connection; what the tables mean is in store_db.h. These run once,
// in this order, while the store opens and before any other thread exists;
// they fill in the members of SharedStore that are only read afterwards.
#pragma once

#include "host/store/shared_store.h"
#include "base/error.h"

namespace orvik::host::store_internal {

// Makes the tree's folder and the hidden ".orvik" with its "tmp" (contents
// on their way in) and "trash" (deleted trees on their way out), opens the
// tree's folder, reads its file system's limits and the mode new files get,
// and takes the store's lock ("cannotSynchronize" when another host holds
// it).
[[nodiscard]] Status openFolders(SharedStore& store);

// Opens (or makes) the database: WAL, with a sync of the log at every
// commit unless group commit syncs it (see group_commit.h), the schema, and
// the size limit of the options.
[[nodiscard]] Status openDatabase(SharedStore& store);

// Reads the store's epoch and time of making, making both (with the
// journal's first position) for a new database.
[[nodiscard]] Status readIdentity(SharedStore& store);

}  // namespace orvik::host::store_internal
