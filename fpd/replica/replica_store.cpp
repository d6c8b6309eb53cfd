/*
 * Keeps the replica's items, queued changes, settings and marks in SQLite tables and translates
 * between their rows and the structs the rest of the replica works with. A read steps a SELECT and
 * fills structs by column position; a lookup that finds nothing gives an empty optional, while an
 * error means that SQLite failed. Writes between begin and commit stand or fall together, and a
 * commit that finds no room on the disk may give up a reserve file and run the transaction's
 * recorded writes again. The count of queued changes, pendingRows_, is held in memory: 0 lets
 * lookups skip the table, -1 means not known, so code that adds, removes or rolls back such rows
 * has to keep it right.
 */
#include "fpd/replica/replica_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "fpd/replica/errors.h"
#include "fpd/replica/replica_store_write.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::replica {
namespace {

// The order is a contract with readItem, which reads by position from 0 (ino) to 16 (madeHere). A
// new column goes at the end here, and into readItem, bindItem and the statements of insert and
// update.
constexpr const char* kItemColumns =
    "ino, id, parent, name, folder, size, mtime, contentVersion, metadataVersion, capabilities, policy, listed, "
    "local, localVersion, state, residency, madeHere";
// A change refused for good is marked in the column "parked", its name since
// the first replicas: renaming it would leave those unreadable.
constexpr const char* kPendingColumns =
    "seq, kind, ino, fields, oldParent, oldName, attempts, lastError, parked, sent, sentAfter";


// Statements are prepared once per text and kept by the connection (a
// lookup through the mount runs a few of them, thousands of times).
using sqlite::Statement;

// Expects a statement that selects kItemColumns and stands on a row.
ReplicaItem readItem(const Statement& s) {
  ReplicaItem item;
  item.ino = s.integer(0);
  item.id = s.text(1);
  item.parent = s.text(2);
  item.name = s.text(3);
  item.folder = s.integer(4) != 0;
  item.size = s.integer(5);
  // NULL stands for an item without a time; read as a number it would come back as the epoch.
  if (!s.isNull(6)) item.mtime = Date(std::chrono::microseconds(s.integer(6)));
  item.version.contentVersion = s.text(7);
  item.version.metadataVersion = s.text(8);
  item.capabilities = static_cast<FileProviderItemCapabilities>(s.integer(9));
  item.policy = static_cast<FileProviderContentPolicy>(s.integer(10));
  item.listed = s.integer(11) != 0;
  item.local = s.integer(12) != 0;
  item.localVersion = s.text(13);
  // Enums are stored as their numbers, and the queries below compare those numbers as literals
  // (state = 1, residency = 1), so renumbering an enum would change the meaning of replicas
  // already on disk.
  item.state = static_cast<ItemState>(s.integer(14));
  item.residency = static_cast<Residency>(s.integer(15));
  item.madeHere = s.integer(16) != 0;
  return item;
}

// Binds the fields after ino, from index 1 (insert) or 2 (update).
void bindItem(Statement& s, const ReplicaItem& item, int first) {
  s.bind(first, item.id);
  s.bind(first + 1, item.parent);
  s.bind(first + 2, item.name);
  s.bind(first + 3, std::int64_t{item.folder});
  s.bind(first + 4, item.size);
  // The count is stored in the Date's own unit and readItem takes it as microseconds, so both have
  // to stay the same unit.
  if (item.mtime)
    s.bind(first + 5, static_cast<std::int64_t>(item.mtime->time_since_epoch().count()));
  else
    s.bindNull(first + 5);
  s.bindBlob(first + 6, item.version.contentVersion);
  s.bindBlob(first + 7, item.version.metadataVersion);
  s.bind(first + 8, static_cast<std::int64_t>(item.capabilities));
  s.bind(first + 9, static_cast<std::int64_t>(item.policy));
  s.bind(first + 10, std::int64_t{item.listed});
  s.bind(first + 11, std::int64_t{item.local});
  // Bound as a blob like contentVersion. staleFiles and forEachBrief compare the two columns in
  // SQL, and SQLite never finds a blob equal to a text, even with the same bytes.
  s.bindBlob(first + 12, item.localVersion);
  s.bind(first + 13, static_cast<std::int64_t>(item.state));
  s.bind(first + 14, static_cast<std::int64_t>(item.residency));
  s.bind(first + 15, std::int64_t{item.madeHere});
}

// Reads kPendingColumns by position, 0 (seq) to 10 (sentAfter); the column "parked" becomes
// refused.
PendingChange readPending(const Statement& s) {
  PendingChange change;
  change.seq = s.integer(0);
  change.kind = static_cast<ChangeKind>(s.integer(1));
  change.ino = s.integer(2);
  change.fields = static_cast<FileProviderItemFields>(s.integer(3));
  change.oldParent = s.text(4);
  change.oldName = s.text(5);
  change.attempts = s.integer(6);
  change.lastError = s.text(7);
  change.refused = s.integer(8) != 0;
  change.sent = s.text(9);
  change.sentAfter = s.integer(10);
  return change;
}

// Every item a statement that selects kItemColumns yields.
Result<std::vector<ReplicaItem>> readItems(Statement& s, std::string_view what) {
  std::vector<ReplicaItem> items;
  for (;;) {
    auto row = s.step(what);
    // An error midway drops the rows read so far, so a caller never takes part of a folder for the
    // whole of it.
    if (!row) return std::unexpected(row.error());
    if (!*row) return items;
    items.push_back(readItem(s));
  }
}

Result<std::vector<ReplicaItem>> queryItems(sqlite::Database& db, std::string_view where, std::string_view bound,
                                            std::string_view what) {
  Statement s(db, std::string("SELECT ") + kItemColumns + " FROM items " + std::string(where));
  // Only a clause with a placeholder gets the value; callers without one pass an empty view, which
  // is ignored.
  if (where.find('?') != std::string_view::npos) s.bind(1, bound);
  return readItems(s, what);
}

// Passes an error on, turns an empty list into an empty optional and drops whatever follows the
// first row.
Result<std::optional<ReplicaItem>> firstOf(Result<std::vector<ReplicaItem>> items) {
  if (!items) return std::unexpected(items.error());
  if (items->empty()) return std::optional<ReplicaItem>();
  return std::optional<ReplicaItem>(std::move(items->front()));
}

Result<std::vector<PendingChange>> queryPending(sqlite::Database& db, std::string_view where, std::int64_t bound) {
  Statement s(db, std::string("SELECT ") + kPendingColumns + " FROM pending " + std::string(where));
  // As in queryItems, a clause without a placeholder ignores the number, which is why some callers
  // pass 0.
  if (where.find('?') != std::string_view::npos) s.bind(1, bound);
  std::vector<PendingChange> changes;
  for (;;) {
    auto row = s.step("read pending changes");
    if (!row) return std::unexpected(row.error());
    if (!*row) return changes;
    changes.push_back(readPending(s));
  }
}

}  // namespace

Result<std::optional<ReplicaItem>> ReplicaStore::byIno(std::int64_t ino) {
  Statement s(*db_, std::string("SELECT ") + kItemColumns + " FROM items WHERE ino = ?");
  s.bind(1, ino);
  auto row = s.step("read an item");
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ReplicaItem>();
  return std::optional<ReplicaItem>(readItem(s));
}

Result<std::optional<ReplicaItem>> ReplicaStore::byId(std::string_view id) {
  return firstOf(queryItems(*db_, "WHERE id = ?", id, "read an item"));
}

// Names are looked up as the user sees them: an item in state 2 no longer holds its name, so
// another item can take it. The test id != parent keeps a row that is its own parent from turning
// up as its own child.
Result<std::optional<ReplicaItem>> ReplicaStore::child(std::string_view parent, std::string_view name) {
  Statement s(*db_, std::string("SELECT ") + kItemColumns +
                        " FROM items WHERE parent = ? AND name = ? AND state != 2 AND id != parent");
  s.bind(1, parent);
  s.bind(2, name);
  auto row = s.step("look up a name");
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ReplicaItem>();
  return std::optional<ReplicaItem>(readItem(s));
}

// What a folder shows, by name and without items in state 2. Code that has to reach those too,
// such as the dropping of a whole tree, uses allChildren.
Result<std::vector<ReplicaItem>> ReplicaStore::children(std::string_view parent) {
  return queryItems(*db_, "WHERE parent = ? AND state != 2 AND id != parent ORDER BY name", parent, "list a folder");
}

// INDEXED BY makes SQLite refuse the statement, rather than scan the table, when that index is
// missing or cannot serve this WHERE clause. Changing the clause or the index therefore means
// checking the other.
Result<std::vector<ReplicaItem>> ReplicaStore::createdHere(std::string_view parent) {
  return queryItems(*db_, "INDEXED BY itemsCreatedHere WHERE parent = ? AND state = 1", parent,
                    "list the items made here in a folder");
}

// Items in state 2 are included and the order is left open. A walk that removes or re-creates a
// tree needs them, since their rows and queued deletions would otherwise be left behind.
Result<std::vector<ReplicaItem>> ReplicaStore::allChildren(std::string_view parent) {
  return queryItems(*db_, "WHERE parent = ? AND id != parent", parent, "list a folder");
}

// Not filtered by state, so a listed folder in state 2 comes back too.
Result<std::vector<ReplicaItem>> ReplicaStore::listedFolders() {
  return queryItems(*db_, "WHERE folder = 1 AND listed = 1 ORDER BY ino", {}, "list the listed folders");
}

// A file is stale when it has no local contents or those are of another version than the host's:
// with local = 1, localVersion "a" and contentVersion "b" it is returned, with "b" in both it is
// not. Files in state other than 0 or with residency 2 are left out, also when they lie in a kept
// folder.
Result<std::vector<ReplicaItem>> ReplicaStore::staleFiles(bool keptOnly) {
  constexpr std::string_view kStale =
      "folder = 0 AND state = 0 AND residency != 2 AND (local = 0 OR localVersion != contentVersion)";
  // In the kept query, take a kept folder A that holds folder B that holds file f: A starts the
  // set, B joins through its parent, and f is found because its parent is in the set, though f
  // itself is not marked. UNION rather than UNION ALL adds a folder only once, so a kept folder
  // inside another kept one is not walked twice.
  if (!keptOnly)
    return queryItems(*db_, "WHERE " + std::string(kStale) + " ORDER BY ino", {}, "list the files to download");
  // The kept folders and every folder below them, then the stale files in
  // them and the stale files kept by themselves: index lookups from the few
  // kept items rather than a walk over the whole replica.
  Statement s(*db_, std::string("WITH RECURSIVE kept(id) AS (SELECT id FROM items WHERE residency = 1 AND folder = 1 "
                                "UNION SELECT i.id FROM items i JOIN kept k ON i.parent = k.id "
                                "WHERE i.folder = 1 AND i.id != i.parent) "
                                "SELECT ") +
                        kItemColumns + " FROM items WHERE " + std::string(kStale) +
                        " AND (residency = 1 OR parent IN kept) ORDER BY ino");
  return readItems(s, "list the kept files to download");
}

// Whether the step yields a row is itself the answer. Only items marked themselves count, which is
// enough, as what is kept through a folder has that folder marked.
Result<bool> ReplicaStore::anyKept() {
  Statement s(*db_, "SELECT 1 FROM items WHERE residency = 1 LIMIT 1");
  return s.step("look for kept items");
}

// Reads only the few columns a Brief needs, one row at a time, instead of building a full
// ReplicaItem for everything in the replica. The callback runs while the statement is still open,
// and if a later step fails it has already been given the earlier rows, so the caller must discard
// what it gathered on an error.
Status ReplicaStore::forEachBrief(const std::function<void(const Brief&)>& each) {
  Statement s(*db_,
              "SELECT ino, folder, state, local = 1 AND localVersion = contentVersion, size FROM items "
              "WHERE state != 2 AND id != parent");
  for (;;) {
    auto row = s.step("read the states of the items");
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    Brief brief;
    brief.ino = s.integer(0);
    brief.folder = s.integer(1) != 0;
    brief.state = static_cast<ItemState>(s.integer(2));
    brief.contentsCurrent = s.integer(3) != 0;
    brief.size = s.integer(4);
    each(brief);
  }
}

// Finds items in state 1 with no queued change of any kind. One whose creation was refused still
// has its row in pending and is not returned.
Result<std::vector<ReplicaItem>> ReplicaStore::unqueuedCreations() {
  return queryItems(*db_, "WHERE state = 1 AND ino NOT IN (SELECT ino FROM pending) ORDER BY ino", {},
                    "list the unqueued creations");
}

// The item's own ino is not written: SQLite gives the new row one, and the caller has to take it
// from the result.
Result<std::int64_t> ReplicaStore::insert(const ReplicaItem& item) {
  return write(false, [this](const ReplicaItem& row) -> Result<std::int64_t> {
    Statement s(
        *db_,
        "INSERT INTO items(id, parent, name, folder, size, mtime, contentVersion, metadataVersion, "
        "capabilities, policy, listed, local, localVersion, state, residency, madeHere) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    bindItem(s, row, 1);
    if (auto r = s.run("add an item"); !r) return std::unexpected(r.error());
    return db_->lastInsertRow();
  }, item);
}

// Writes every column but ino, so the caller must pass a complete, current row; a field left at
// its default overwrites the stored one. An item set to kDeletedLocally passes true as write's
// first argument, as do remove and the queueing of a kDelete, while the other writes here pass
// false.
Status ReplicaStore::update(const ReplicaItem& item) {
  return write(item.state == ItemState::kDeletedLocally, [this](const ReplicaItem& row) -> Status {
    Statement s(*db_,
                "UPDATE items SET id=?2, parent=?3, name=?4, folder=?5, size=?6, mtime=?7, contentVersion=?8, "
                "metadataVersion=?9, capabilities=?10, policy=?11, listed=?12, local=?13, localVersion=?14, state=?15, "
                "residency=?16, madeHere=?17 WHERE ino=?1");
    s.bind(1, row.ino);
    // With ino at ?1 the fields start at 2, so id is ?2 and madeHere, the last of the sixteen, is
    // ?17.
    bindItem(s, row, 2);
    return s.run("update an item");
  }, item);
}

// Takes the item's row, its written mark and its queued changes. Children are not touched, so
// whoever removes a folder deals with them first, as forget and removeTree do.
Status ReplicaStore::remove(std::int64_t ino) {
  return write(true, [this](std::int64_t at) -> Status {
    Statement s(*db_, "DELETE FROM items WHERE ino = ?");
    s.bind(1, at);
    if (auto removed = s.run("remove an item"); !removed) return removed;
    if (auto cleared = clearWritten(at); !cleared) return cleared;
    // What was queued for the item has nothing left to send (a change on
    // its way settles against the missing item when it comes back).
    if (pendingRows_ == 0) return {};
    Statement queued(*db_, "DELETE FROM pending WHERE ino = ?");
    queued.bind(1, at);
    auto dropped = queued.run("remove an item's pending changes");
    // After a failure the count is not known, so lookups go to the table again. Otherwise it falls
    // by the rows just deleted (5 queued, 2 of them for this item, leaves 3); changes() tells of
    // the latest statement, so no other may run in between.
    if (!dropped)
      pendingRows_ = -1;
    else if (pendingRows_ > 0)
      pendingRows_ -= db_->changes();
    return dropped;
  }, ino);
}

// Follows a change of a folder's identifier, since children point to their parent by id and not by
// ino. Children in state 2 move along as well, and a row that is its own parent is left alone.
Status ReplicaStore::reparent(std::string_view from, std::string_view to) {
  return write(false, [this](const std::string& oldParent, const std::string& newParent) -> Status {
    Statement s(*db_, "UPDATE items SET parent = ?2 WHERE parent = ?1 AND id != parent");
    s.bind(1, oldParent);
    s.bind(2, newParent);
    // The identifiers are handed to write as strings of their own, not as views: a write may run
    // again at commit, when what the views pointed to may be gone.
    return s.run("move children");
  }, std::string(from), std::string(to));
}

// A key never stored gives an empty optional, which is not the same as a stored value without
// bytes.
Result<std::optional<ByteString>> ReplicaStore::meta(std::string_view key) {
  Statement s(*db_, "SELECT value FROM meta WHERE key = ?");
  s.bind(1, key);
  auto row = s.step("read a setting");
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ByteString>();
  return std::optional<ByteString>(s.text(0));
}

Status ReplicaStore::setMeta(std::string_view key, const ByteString& value) {
  return write(false, [this](const std::string& name, const ByteString& bytes) -> Status {
    Statement s(*db_, "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    s.bind(1, name);
    s.bindBlob(2, bytes);
    return s.run("write a setting");
  }, std::string(key), value);
}

// Returns the seq that SQLite gave the row; the seq in the struct passed in is ignored. Queue
// order is seq order.
Result<std::int64_t> ReplicaStore::addPending(const PendingChange& change) {
  return write(change.kind == ChangeKind::kDelete, [this](const PendingChange& queued) -> Result<std::int64_t> {
    Statement s(*db_,
                "INSERT INTO pending(kind, ino, fields, oldParent, oldName, attempts, lastError, parked, sent, sentAfter) "
                "VALUES(?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, static_cast<std::int64_t>(queued.kind));
    s.bind(2, queued.ino);
    s.bind(3, static_cast<std::int64_t>(queued.fields));
    s.bind(4, queued.oldParent);
    s.bind(5, queued.oldName);
    s.bind(6, queued.attempts);
    s.bind(7, queued.lastError);
    s.bind(8, std::int64_t{queued.refused});
    s.bind(9, queued.sent);
    s.bind(10, queued.sentAfter);
    if (auto r = s.run("add a pending change"); !r) {
      // A write that finds no room can end the whole transaction and take earlier queued rows with
      // it, so the old count cannot simply be kept.
      pendingRows_ = -1;
      return std::unexpected(r.error());
    }
    // An unknown count stays unknown: raising -1 would give 0, and lookups would then take the
    // queue for empty.
    if (pendingRows_ >= 0) ++pendingRows_;
    return db_->lastInsertRow();
  }, change);
}

// The oldest change that was not refused. Refused ones stay in the table but do not hold up those
// behind them.
Result<std::optional<PendingChange>> ReplicaStore::firstPending() {
  auto changes = queryPending(*db_, "WHERE parked = 0 ORDER BY seq LIMIT 1", 0);
  if (!changes) return std::unexpected(changes.error());
  if (changes->empty()) return std::optional<PendingChange>();
  return std::optional<PendingChange>(changes->front());
}

// SQLite takes a negative LIMIT as no limit, so a negative count returns the whole queue but for
// refused changes.
Result<std::vector<PendingChange>> ReplicaStore::firstPending(std::int64_t count) {
  if (pendingRows_ == 0) return std::vector<PendingChange>();
  return queryPending(*db_, "WHERE parked = 0 ORDER BY seq LIMIT ?", count);
}

// Oldest first, refused changes included. requeueCreation goes through them in this order to carry
// over what they sent.
Result<std::vector<PendingChange>> ReplicaStore::pendingFor(std::int64_t ino) {
  if (pendingRows_ == 0) return std::vector<PendingChange>();
  return queryPending(*db_, "WHERE ino = ? ORDER BY seq", ino);
}

Result<std::optional<PendingChange>> ReplicaStore::pendingChange(std::int64_t seq) {
  auto changes = queryPending(*db_, "WHERE seq = ?", seq);
  if (!changes) return std::unexpected(changes.error());
  if (changes->empty()) return std::optional<PendingChange>();
  return std::optional<PendingChange>(changes->front());
}

Result<std::vector<PendingChange>> ReplicaStore::allPending() { return queryPending(*db_, "ORDER BY seq", 0); }

// Writes only the fields, attempts, last error and refusal. What was sent and where a move started
// are left as stored, so that an older copy of the change cannot overwrite them; setSent,
// setOrigin and setSentTo write those. A seq that is no longer queued changes nothing and is no
// error.
Status ReplicaStore::updatePending(const PendingChange& change) {
  return write(false, [this](const PendingChange& queued) -> Status {
    Statement s(*db_, "UPDATE pending SET fields=?2, attempts=?3, lastError=?4, parked=?5 WHERE seq=?1");
    s.bind(1, queued.seq);
    s.bind(2, static_cast<std::int64_t>(queued.fields));
    s.bind(3, queued.attempts);
    s.bind(4, queued.lastError);
    s.bind(5, std::int64_t{queued.refused});
    return s.run("update a pending change");
  }, change);
}

// The digests replace the stored ones, so the caller passes the full text, but sentAfter keeps its
// first value other than 0: stored 0 and given 40 it becomes 40, and a later call with 55 leaves
// 40.
Status ReplicaStore::setSent(std::int64_t seq, const std::string& sent, std::int64_t sentAfter) {
  return write(false, [this](std::int64_t at, const std::string& digests, std::int64_t after) -> Status {
    Statement s(*db_,
                "UPDATE pending SET sent=?2, sentAfter=CASE WHEN sentAfter = 0 THEN ?3 ELSE sentAfter END WHERE seq=?1");
    s.bind(1, at);
    s.bind(2, digests);
    s.bind(3, after);
    return s.run("record what a change sent");
  }, seq, sent, sentAfter);
}

// Gives 0 for an empty table, where max alone would give NULL.
Result<std::int64_t> ReplicaStore::highestIno() {
  Statement s(*db_, "SELECT coalesce(max(ino), 0) FROM items");
  auto row = s.step("read the highest ino");
  if (!row) return std::unexpected(row.error());
  return *row ? s.integer(0) : 0;
}

Status ReplicaStore::setOrigin(std::int64_t seq, const ItemIdentifier& parent, const std::string& name) {
  return write(false, [this](std::int64_t at, const ItemIdentifier& folder, const std::string& called) -> Status {
    Statement s(*db_, "UPDATE pending SET oldParent=?2, oldName=?3 WHERE seq=?1");
    s.bind(1, at);
    s.bind(2, folder);
    s.bind(3, called);
    return s.run("record where a move starts");
  }, seq, parent, name);
}

// Does the work of setSent and setOrigin in one statement, so that the digests and the place they
// belong to cannot be stored one without the other.
Status ReplicaStore::setSentTo(std::int64_t seq, const std::string& sent, std::int64_t sentAfter,
                               const ItemIdentifier& parent, const std::string& name) {
  return write(false, [this](std::int64_t at, const std::string& digests, std::int64_t after, const ItemIdentifier& folder,
                             const std::string& called) -> Status {
    Statement s(*db_,
                "UPDATE pending SET sent=?2, sentAfter=CASE WHEN sentAfter = 0 THEN ?3 ELSE sentAfter END, "
                "oldParent=?4, oldName=?5 WHERE seq=?1");
    s.bind(1, at);
    s.bind(2, digests);
    s.bind(3, after);
    s.bind(4, folder);
    s.bind(5, called);
    return s.run("record what a change sent");
  }, seq, sent, sentAfter, parent, name);
}

// Both ends are left out, and refused changes count. With seq 3 and 5 queued for ino 7 and seq 4
// for ino 9, asking between 3 and 6 for ino 7 gives 1.
Result<std::int64_t> ReplicaStore::othersBetween(std::int64_t after, std::int64_t before, std::int64_t ino) {
  if (pendingRows_ == 0) return 0;
  Statement s(*db_, "SELECT count(*) FROM pending WHERE seq > ?1 AND seq < ?2 AND ino != ?3");
  s.bind(1, after).bind(2, before).bind(3, ino);
  auto row = s.step("count the changes between");
  if (!row) return std::unexpected(row.error());
  return *row ? s.integer(0) : 0;
}

// Marking an item again is harmless, as is clearing a mark it does not have.
Status ReplicaStore::markWritten(std::int64_t ino) {
  return write(false, [this](std::int64_t at) -> Status {
    Statement s(*db_, "INSERT OR IGNORE INTO written(ino) VALUES(?)");
    s.bind(1, at);
    return s.run("mark an item written");
  }, ino);
}

Status ReplicaStore::clearWritten(std::int64_t ino) {
  return write(false, [this](std::int64_t at) -> Status {
    Statement s(*db_, "DELETE FROM written WHERE ino = ?");
    s.bind(1, at);
    return s.run("clear an item's written mark");
  }, ino);
}

Result<std::vector<std::int64_t>> ReplicaStore::writtenItems() {
  Statement s(*db_, "SELECT ino FROM written ORDER BY ino");
  std::vector<std::int64_t> inos;
  for (;;) {
    auto row = s.step("list the written items");
    if (!row) return std::unexpected(row.error());
    if (!*row) return inos;
    inos.push_back(s.integer(0));
  }
}

// The pair is what is noted: one change can have several host items left out, and one host item
// can be noted for several changes.
Status ReplicaStore::addLeftOut(std::int64_t seq, std::string_view id) {
  Statement s(*db_, "INSERT OR IGNORE INTO leftOut(seq, id) VALUES(?, ?)");
  s.bind(1, seq);
  s.bind(2, id);
  return s.run("note a host item left out");
}

Result<std::vector<std::pair<std::int64_t, ItemIdentifier>>> ReplicaStore::leftOut() {
  Statement s(*db_, "SELECT seq, id FROM leftOut ORDER BY seq, id");
  std::vector<std::pair<std::int64_t, ItemIdentifier>> rows;
  for (;;) {
    auto row = s.step("list the host items left out");
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.emplace_back(s.integer(0), s.text(1));
  }
}

// True when the item is noted for at least one change, whichever that is; removeLeftOut drops only
// the note of the change it is given.
Result<bool> ReplicaStore::wasLeftOut(std::string_view id) {
  Statement s(*db_, "SELECT 1 FROM leftOut WHERE id = ? LIMIT 1");
  s.bind(1, id);
  auto row = s.step("look for a host item left out");
  if (!row) return std::unexpected(row.error());
  return *row;
}

Status ReplicaStore::removeLeftOut(std::int64_t seq, std::string_view id) {
  Statement s(*db_, "DELETE FROM leftOut WHERE seq = ? AND id = ?");
  s.bind(1, seq);
  s.bind(2, id);
  return s.run("forget a host item left out");
}

// Returns how many changes were refused until now. They keep their seq, and so go back to their
// old place in the queue, ahead of changes made later; their attempts and last error stay too.
Result<std::int64_t> ReplicaStore::unrefuseAll() {
  if (pendingRows_ == 0) return 0;
  return write(false, [this]() -> Result<std::int64_t> {
    Statement s(*db_, "UPDATE pending SET parked = 0 WHERE parked != 0");
    if (auto done = s.run("queue refused changes again"); !done) return std::unexpected(done.error());
    return static_cast<std::int64_t>(db_->changes());
  });
}

Status ReplicaStore::removePending(std::int64_t seq) {
  return write(false, [this](std::int64_t at) -> Status {
    Statement s(*db_, "DELETE FROM pending WHERE seq = ?");
    s.bind(1, at);
    auto removed = s.run("remove a pending change");
    if (!removed)
      pendingRows_ = -1;
    else if (pendingRows_ > 0)
      pendingRows_ -= db_->changes();
    return removed;
  }, seq);
}

// Has to run outside a transaction: SQLite answers a checkpoint within the connection's own open
// transaction with SQLITE_LOCKED, which is returned as an error.
Status ReplicaStore::syncToDisk() {
  // With synchronous=NORMAL a checkpoint syncs the journal before it copies
  // it into the database and the database afterwards, so whatever was
  // committed is on disk once it ran (passive: nobody else writes here).
  int rc = sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_->error(rc, "sync the replica"));
  return {};
}

Status ReplicaStore::begin() {
  // Autocommit is off exactly while a transaction is open. Transactions do not nest, so a second
  // begin is refused before it can clear the recorded writes of the first.
  if (sqlite3_get_autocommit(db_->handle()) == 0)
    return std::unexpected(db_->error(SQLITE_MISUSE, "begin a transaction"));
  endTransaction();
  failedWrite_.reset();
  // IMMEDIATE takes the write lock now, so a lock that cannot be had shows here and not at a write
  // halfway through.
  return db_->execute("BEGIN IMMEDIATE", "begin a transaction");
}

bool ReplicaStore::inTransaction() const { return sqlite3_get_autocommit(db_->handle()) == 0; }

// A failed write noted in failedWrite_ decides the outcome: the transaction is rolled back and
// that error returned, even if the caller went on after it, so half a change is never committed.
Status ReplicaStore::commit() {
  if (failedWrite_) {
    Error failed = std::move(*failedWrite_);
    failedWrite_.reset();
    if (inTransaction()) rollback();
    return std::unexpected(std::move(failed));
  }
  auto committed = db_->execute("COMMIT", "commit a transaction");
  if (!committed && mayGiveUp_ && redoable_ && noRoom(committed.error())) {
    // SQLite rolled the transaction back (a commit that fails for room
    // does); with the reserve's room it is made again.
    if (sqlite3_get_autocommit(db_->handle()) == 0) (void)db_->execute("ROLLBACK", "roll back a transaction");
    // Comes after the ROLLBACK, since the checkpoint in it cannot run in an open transaction, and
    // before redo, which needs the room.
    giveUpReserve();
    committed = redo();
  }
  // Only now may the recorded writes be cleared, as redo has just read them.
  endTransaction();
  if (!committed) {
    // The count moved with each write, but the rows are gone again; the table says what is left.
    countPending();
    return committed;
  }
  keepReserve();
  return committed;
}

void ReplicaStore::rollback() {
  // A transaction a failed write already ended (SQLite rolls back one
  // that finds no room) has nothing left to roll back.
  if (inTransaction()) (void)db_->execute("ROLLBACK", "roll back a transaction");
  failedWrite_.reset();
  endTransaction();
  countPending();
}

// Holds for the current transaction alone: begin and the end of a transaction both reset it, so it
// has to be called after begin and before commit.
void ReplicaStore::useReserve() { mayGiveUp_ = true; }

void ReplicaStore::endTransaction() {
  redo_.clear();
  redoable_ = true;
  mayGiveUp_ = false;
}


// Runs the recorded writes in their first order in a new transaction, stops at the first failure
// and then rolls back. redoing_ is set for as long as they run.
Status ReplicaStore::redo() {
  redoing_ = true;
  auto status = db_->execute("BEGIN IMMEDIATE", "begin a transaction");
  for (const auto& write : redo_) {
    if (!status) break;
    status = write();
  }
  if (status) status = db_->execute("COMMIT", "commit a transaction");
  if (!status && sqlite3_get_autocommit(db_->handle()) == 0) (void)db_->execute("ROLLBACK", "roll back a transaction");
  redoing_ = false;
  // The writes moved the count a second time: one change queued on an empty queue took it to 1 and
  // then to 2, while the table holds one row.
  countPending();
  return status;
}

void ReplicaStore::giveUpReserve() {
  if (reserved_) {
    ::unlink(reservePath_.c_str());
    reserved_ = false;
  }
  // A checkpoint lets the journal start again from its beginning, over
  // space it has already, and so makes room also when no reserve was left.
  // Passive is enough and never waits: nobody else reads here, so it copies
  // the whole journal, and the next transaction starts it anew.
  (void)sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// Does its best and reports nothing: on any failure there is simply no reserve, and the next
// successful commit tries again.
void ReplicaStore::keepReserve() {
  if (reserved_ || sqlite3_get_autocommit(db_->handle()) == 0) return;
  // Keeps the path up to and with its last slash. Without a slash, find_last_of gives npos, which
  // plus 1 wraps to 0, so the result is empty and the current folder is used.
  std::string folder = reservePath_.substr(0, reservePath_.find_last_of('/') + 1);
  if (folder.empty()) folder = ".";
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return;
  const std::int64_t total = static_cast<std::int64_t>(disk.f_blocks) * static_cast<std::int64_t>(disk.f_frsize);
  const std::int64_t free = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
  // One 32nd of the disk, held within the two limits, and below made only if four times that much
  // is free to ordinary users.
  const std::int64_t size = std::clamp<std::int64_t>(total / 32, kSmallestReserve, kLargestReserve);
  // Only out of plenty: the room a user just freed is theirs first.
  if (free < 4 * size) return;
  int fd = ::open(reservePath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Not synced: a reserve that a crash of the machine cut short is made
  // anew when the replica opens.
  int made = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  ::close(fd);
  // posix_fallocate returns its error instead of setting errno. It claims real blocks, where
  // merely setting the file's length could leave a hole that frees nothing when given up; a partly
  // filled file is removed so as not to take up room.
  if (made != 0) {
    ::unlink(reservePath_.c_str());
    return;
  }
  reserved_ = true;
}

// Set to unknown first, so that a failed count leaves -1 and lookups read the table rather than
// trust an old number.
void ReplicaStore::countPending() {
  pendingRows_ = -1;
  Statement s(*db_, "SELECT COUNT(*) FROM pending");
  if (auto row = s.step("count pending changes"); row && *row) pendingRows_ = s.integer(0);
}

}  // namespace orvik::replica
