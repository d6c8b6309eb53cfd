/*
 * Runs the SQL on the items, tombstones, pending and meta tables and turns rows into records and
 * paths. An item's path is not stored: pathOf() climbs the parent links and joins the names it
 * meets. For a deletion, subtree() yields the rows that deleteRows() replaces with tombstones at
 * one journal position, and trimJournal() drops old tombstones and raises the floor to match.
 */
#include "host/store/store_db.h"

#include <algorithm>

#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

using sqlite::Statement;

const char kListFolder[] =
    "SELECT row, parent, name, folder, size, mtime, version FROM items WHERE parent = ? AND row > ? ORDER BY row "
    "LIMIT ?";
const char kListEverything[] =
    "SELECT row, parent, name, folder, size, mtime, version FROM items WHERE row > ? ORDER BY row LIMIT ?";

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

std::optional<std::int64_t> parseId(std::string_view id) {
  if (id.empty()) return kRootRow;
  // Eighteen digits stay below 10^18, inside 64 bits, so the sum below cannot overflow. Refusing a
  // leading zero gives each row a single text ("7", not "07") and turns away "0", as the root is
  // named by "" alone.
  if (id.size() > 18 || id[0] == '0') return std::nullopt;
  std::int64_t value = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string idOf(std::int64_t row) { return row == kRootRow ? std::string() : std::to_string(row); }

Record recordFrom(const Statement& s) {
  Record record;
  record.id = idOf(s.integer(0));
  record.parent = idOf(s.integer(1));
  record.name = s.text(2);
  record.folder = s.integer(3) != 0;
  record.size = s.integer(4);
  record.mtimeNs = s.integer(5);
  record.version = std::to_string(s.integer(6));
  return record;
}

std::int64_t Db::meta(const char* key) {
  Statement s(db_, "SELECT value FROM meta WHERE key = ?");
  s.bind(1, std::string_view(key));
  return s.step("query").value_or(false) ? s.integer(0) : 0;
}

Status Db::setMeta(const char* key, std::int64_t value) {
  Statement s(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  s.bind(1, std::string_view(key)).bind(2, value);
  if (auto done = s.run("meta"); !done) return std::unexpected(done.error());
  return {};
}

std::optional<Record> Db::record(std::int64_t row) {
  Statement s(db_, "SELECT row, parent, name, folder, size, mtime, version FROM items WHERE row = ?");
  s.bind(1, row);
  if (!s.step("query").value_or(false)) return std::nullopt;
  return recordFrom(s);
}

bool Db::isFolder(std::int64_t row) {
  // The items table has no row for the root, so record() would find nothing for it.
  if (row == kRootRow) return true;
  auto r = record(row);
  return r && r->folder;
}

std::optional<std::int64_t> Db::childNamed(std::int64_t parent, std::string_view name) {
  Statement s(db_, "SELECT row FROM items WHERE parent = ? AND name = ?");
  s.bind(1, parent).bind(2, name);
  if (!s.step("query").value_or(false)) return std::nullopt;
  return s.integer(0);
}

std::optional<std::string> Db::pathOf(std::int64_t row) {
  std::vector<std::string> names;
  Statement s(db_, "SELECT parent, name FROM items WHERE row = ?");
  // Names are gathered from the item upwards, so the join below runs in reverse: c, b, a becomes
  // "a/b/c". The bound ends the climb should the parent links form a loop.
  for (int depth = 0; row != kRootRow; ++depth) {
    if (depth > 100000) return std::nullopt;
    s.reset();
    s.bind(1, row);
    if (!s.step("query").value_or(false)) return std::nullopt;
    names.push_back(s.text(1));
    row = s.integer(0);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path = join(path, *it);
  return path;
}

bool Db::isWithin(std::int64_t row, std::int64_t ancestor) {
  Statement s(db_, "SELECT parent FROM items WHERE row = ?");
  for (int depth = 0; depth < 100000; ++depth) {
    // Tested before the root check, so that with the root as ancestor every chain that reaches it
    // counts as within.
    if (row == ancestor) return true;
    if (row == kRootRow) return false;
    s.reset();
    s.bind(1, row);
    if (!s.step("query").value_or(false)) return false;
    row = s.integer(0);
  }
  return true;
}

Status Db::addStep(std::string_view kind, std::string_view source, std::string_view target) {
  Statement s(db_, "INSERT INTO pending(kind, source, target) VALUES(?, ?, ?)");
  s.bind(1, kind).bind(2, source).bind(3, target);
  if (auto done = s.run("pending"); !done) return std::unexpected(done.error());
  lastStep_ = db_.lastInsertRow();
  return {};
}

std::vector<DiskStep> Db::steps() {
  std::vector<DiskStep> steps;
  Statement s(db_, "SELECT n, kind, source, target FROM pending ORDER BY n");
  while (s.step("query").value_or(false)) steps.push_back({s.integer(0), s.text(1), s.text(2), s.text(3)});
  return steps;
}

// Each level adds one byte for the slash and the name's length; the cast to BLOB makes length()
// count bytes, not characters. For a folder holding "ab", which holds "é.txt", that is 1 + 2 = 3,
// then 3 + 1 + 6 = 10.
std::int64_t Db::deepestBelow(std::int64_t row) {
  Statement s(db_,
              "WITH RECURSIVE sub(row, len) AS (SELECT ?, 0 UNION ALL SELECT items.row, sub.len + 1 + "
              "length(CAST(items.name AS BLOB)) FROM items JOIN sub ON items.parent = sub.row) SELECT max(len) FROM sub");
  s.bind(1, row);
  return s.step("query").value_or(false) ? s.integer(0) : 0;
}

std::vector<std::int64_t> Db::subtree(std::int64_t row) {
  std::vector<std::int64_t> rows;
  Statement s(db_,
              "WITH RECURSIVE sub(row) AS (SELECT ? UNION ALL SELECT items.row FROM items JOIN sub ON "
              "items.parent = sub.row) SELECT row FROM sub");
  s.bind(1, row);
  while (s.step("query").value_or(false)) rows.push_back(s.integer(0));
  return rows;
}

// An error returns at once with earlier rows already deleted, so the caller's transaction must be
// rolled back to keep items and tombstones in step.
Status Db::deleteRows(const std::vector<std::int64_t>& rows, std::int64_t seq) {
  Statement del(db_, "DELETE FROM items WHERE row = ?");
  Statement tomb(db_, "INSERT OR REPLACE INTO tombstones(row, seq) VALUES(?, ?)");
  for (auto row : rows) {
    del.reset();
    del.bind(1, row);
    if (auto done = del.run("delete"); !done) return std::unexpected(done.error());
    tomb.reset();
    tomb.bind(1, row).bind(2, seq);
    if (auto done = tomb.run("journal"); !done) return std::unexpected(done.error());
  }
  return {};
}

Status Db::trimJournal(std::int64_t keep, std::int64_t seq, std::int64_t every) {
  if (every > 1 && seq % every != 0) return {};
  // The newest keep tombstones are skipped and the next one gives the cut. With keep 2 and
  // positions 5, 7, 9, 12 the cut is 7: 9 and 12 stay and the floor becomes 7. Tombstones that
  // share the cut's position go together, so fewer than keep may remain.
  Statement s(db_, "SELECT seq FROM tombstones ORDER BY seq DESC LIMIT 1 OFFSET ?");
  s.bind(1, keep);
  if (!s.step("query").value_or(false)) return {};
  std::int64_t cut = s.integer(0);
  Statement del(db_, "DELETE FROM tombstones WHERE seq <= ?");
  del.bind(1, cut);
  if (auto done = del.run("trim"); !done) return std::unexpected(done.error());
  return setMeta("floor", std::max(cut, meta("floor")));
}

Result<std::int64_t> Db::insert(std::int64_t parent, std::string_view name, bool folder, std::int64_t size,
                                std::int64_t mtime, std::int64_t seq) {
  Statement s(db_, "INSERT INTO items(parent, name, folder, size, mtime, version, seq) VALUES(?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, parent).bind(2, name).bind(3, std::int64_t{folder}).bind(4, size).bind(5, mtime).bind(6, seq).bind(7, seq);
  if (auto done = s.run("insert"); !done) return std::unexpected(done.error());
  // Must be read before any other insert on this connection, which would replace the number.
  return db_.lastInsertRow();
}

}  // namespace orvik::host::store_internal
