// Opening a replica: its schema, made or brought up to this service's, and
// the errors of SQLite as the engine tells them.
#include "fpd/replica/replica_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "fpd/replica/errors.h"
#include "fpd/replica/replica_store_write.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::replica {
namespace {

using sqlite::Statement;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items(
  ino INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  folder INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER,
  contentVersion BLOB NOT NULL,
  metadataVersion BLOB NOT NULL,
  capabilities INTEGER NOT NULL,
  policy INTEGER NOT NULL,
  listed INTEGER NOT NULL,
  local INTEGER NOT NULL,
  localVersion BLOB NOT NULL,
  state INTEGER NOT NULL,
  residency INTEGER NOT NULL DEFAULT 0,
  madeHere INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS itemsByParent ON items(parent, name);
CREATE INDEX IF NOT EXISTS itemsStale ON items(ino)
  WHERE folder = 0 AND state = 0 AND (local = 0 OR localVersion != contentVersion);
CREATE INDEX IF NOT EXISTS itemsByResidency ON items(residency) WHERE residency != 0;
CREATE INDEX IF NOT EXISTS itemsCreatedHere ON items(parent) WHERE state = 1;
CREATE TABLE IF NOT EXISTS pending(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  ino INTEGER NOT NULL,
  fields INTEGER NOT NULL,
  oldParent TEXT NOT NULL,
  oldName TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  lastError TEXT NOT NULL,
  parked INTEGER NOT NULL,
  sent TEXT NOT NULL DEFAULT '',
  sentAfter INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS pendingByIno ON pending(ino);
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS written(ino INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS leftOut(seq INTEGER NOT NULL, id TEXT NOT NULL, PRIMARY KEY(seq, id)) WITHOUT ROWID;
)sql";

// The schema's version in the database's user_version: 0 for replicas made
// before items had a residency, 1 before changes kept what they sent, 2
// before they kept the replica's highest ino when they first went, 3 before
// items kept whether they were made here, 4 since.
constexpr int kSchemaVersion = 4;

// The errno of SQLite's last I/O error: its own record when it kept one,
// otherwise what the journal's file and then the database's say of their
// last failure (a write that failed at a commit is the journal's).
int systemErrno(sqlite3* db) {
  if (int recorded = sqlite3_system_errno(db); recorded != 0) return recorded;
  int last = 0;
  sqlite3_file* journal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal != nullptr &&
      journal->pMethods != nullptr &&
      journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &last) == SQLITE_OK && last != 0)
    return last;
  last = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &last) == SQLITE_OK) return last;
  return 0;
}

Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  // The extended code tells one I/O error from another (a write, a sync),
  // and the errno beside it whether the disk had no room.
  int code = rc;
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) code = sqlite3_extended_errcode(db);
  Error error{std::string(ReplicaStore::kSQLiteErrorDomain), code, {}};
  std::string text(what);
  text += ": ";
  text += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(text));
  if (db != nullptr && ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CANTOPEN))
    if (int system = systemErrno(db); system != 0)
      error.userInfo.emplace(std::string(ReplicaStore::kSystemErrnoKey), std::to_string(system));
  return error;
}

}  // namespace

Result<std::unique_ptr<ReplicaStore>> ReplicaStore::open(const std::string& path) {
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, sqliteError);
  if (!db) return std::unexpected(db.error());
  std::unique_ptr<ReplicaStore> store(new ReplicaStore(std::move(*db), path + "-reserve"));
  sqlite3_busy_timeout(store->db_->handle(), 5000);
  // A page cache of 4 MiB, and temporary b-trees (sorting a listing) in
  // memory. The cache holds the interior pages of the indexes of a replica
  // of a million items, so that a lookup costs at most one read of a leaf
  // from the system's file cache; a larger one bought no speed in listing
  // a folder of 100,000 items and stayed resident for good, filled by the
  // first large listing (16 MiB is 168 bytes an item of such a folder).
  // The service is the only one to open the replica while it runs (the
  // export of unsent changes opens it once the engine is gone): it keeps
  // the lock, so that a transaction costs no file locking and the journal
  // needs no shared index. None of this writes to a replica in WAL mode
  // already.
  if (auto s = store->db_->execute("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                   "PRAGMA cache_size=-4096; "
                                   "PRAGMA temp_store=MEMORY;",
                                   "configure " + path);
      !s)
    return std::unexpected(s.error());
  // A reserve that a crash cut short is made anew.
  struct stat reserve {};
  if (::stat(store->reservePath_.c_str(), &reserve) == 0 && S_ISREG(reserve.st_mode)) {
    struct statvfs disk {};
    const std::int64_t wanted =
        ::statvfs(store->reservePath_.c_str(), &disk) == 0
            ? std::clamp<std::int64_t>(static_cast<std::int64_t>(disk.f_blocks) * static_cast<std::int64_t>(disk.f_frsize) / 32,
                                       kSmallestReserve, kLargestReserve)
            : kSmallestReserve;
    if (static_cast<std::int64_t>(reserve.st_blocks) * 512 >= wanted)
      store->reserved_ = true;
    else
      ::unlink(store->reservePath_.c_str());
  }
  store->keepReserve();
  // Bringing an earlier replica up to date and making what is missing of
  // the schema, in one transaction that may give up the reserve: a replica
  // that cannot be opened cannot be freed through its folder. A replica up
  // to date writes nothing here.
  if (auto s = store->begin(); !s) return std::unexpected(s.error());
  store->useReserve();
  auto prepared = store->write(false, [&self = *store]() -> Status {
    if (auto s = self.migrate(); !s) return s;
    if (auto s = self.db_->execute(kSchema, "create the replica schema"); !s) return s;
    Statement root(*self.db_, "SELECT 1 FROM items WHERE id = ?");
    root.bind(1, NSFileProviderRootContainerItemIdentifier);
    auto found = root.step("read the root");
    if (!found) return std::unexpected(found.error());
    if (*found) return {};
    ReplicaItem item;
    item.id = std::string(NSFileProviderRootContainerItemIdentifier);
    item.parent = item.id;
    item.folder = true;
    item.capabilities = 47;
    item.policy = FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded;
    if (auto ino = self.insert(item); !ino) return std::unexpected(ino.error());
    return {};
  });
  if (!prepared) {
    store->rollback();
    return std::unexpected(prepared.error());
  }
  if (auto s = store->commit(); !s) {
    store->rollback();
    return std::unexpected(s.error());
  }
  store->countPending();
  return store;
}

ReplicaStore::ReplicaStore(std::unique_ptr<sqlite::Database> db, std::string reservePath)
    : db_(std::move(db)), reservePath_(std::move(reservePath)) {}

Status ReplicaStore::migrate() {
  {
    Statement version(*db_, "PRAGMA user_version");
    auto row = version.step("read the replica's schema version");
    if (!row) return std::unexpected(row.error());
    if (*row && version.integer(0) >= kSchemaVersion) return {};
  }
  // A replica of before: its items gain a residency, the default for all.
  // The columns are looked at rather than the version alone, so that a
  // migration cut short by a stop is finished the next time.
  bool hasItems = false;
  bool hasResidency = false;
  bool hasMadeHere = false;
  bool hasPending = false;
  bool hasSent = false;
  bool hasSentAfter = false;
  {
    Statement columns(*db_, "SELECT name FROM pragma_table_info('items')");
    for (;;) {
      auto column = columns.step("read the replica's columns");
      if (!column) return std::unexpected(column.error());
      if (!*column) break;
      hasItems = true;
      if (columns.text(0) == "residency") hasResidency = true;
      if (columns.text(0) == "madeHere") hasMadeHere = true;
    }
  }
  {
    // ...and its changes what they sent last, and when it first went.
    Statement columns(*db_, "SELECT name FROM pragma_table_info('pending')");
    for (;;) {
      auto column = columns.step("read the replica's columns");
      if (!column) return std::unexpected(column.error());
      if (!*column) break;
      hasPending = true;
      if (columns.text(0) == "sent") hasSent = true;
      if (columns.text(0) == "sentAfter") hasSentAfter = true;
    }
  }
  if (hasItems && !hasResidency)
    if (auto s = db_->execute("ALTER TABLE items ADD COLUMN residency INTEGER NOT NULL DEFAULT 0",
                              "add the residency of items");
        !s)
      return s;
  // ...and whether they were made here: not known of those made before,
  // which count as learnt from the host, as they did.
  if (hasItems && !hasMadeHere)
    if (auto s = db_->execute("ALTER TABLE items ADD COLUMN madeHere INTEGER NOT NULL DEFAULT 0",
                              "add whether items were made here");
        !s)
      return s;
  if (hasPending && !hasSent)
    if (auto s = db_->execute("ALTER TABLE pending ADD COLUMN sent TEXT NOT NULL DEFAULT ''", "add what changes sent");
        !s)
      return s;
  if (hasPending && !hasSentAfter)
    if (auto s = db_->execute("ALTER TABLE pending ADD COLUMN sentAfter INTEGER NOT NULL DEFAULT 0",
                              "add when changes first went");
        !s)
      return s;
  return db_->execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(),
                      "write the replica's schema version");
}

ReplicaStore::~ReplicaStore() = default;

}  // namespace orvik::replica
