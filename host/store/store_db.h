// The store's database layer: the queries the store and the comparison of
// its tree make of its SQLite database, and the helpers that turn rows into
// ids, records and paths. The tables themselves are made by schema.cpp.
//
// The database holds one row per item (the root is row 0 and has none),
// parent and name unique together; a journal position ("seq" in the meta
// table) that every mutation advances; a tombstone per deleted row, with the
// position of its deletion; and the disk steps still to do, in the order
// they were committed. Paths are relative to the store's folder, names
// joined by "/", "" for the root.
//
// Internal to the host library. Nothing here takes a lock or begins a
// transaction: the caller holds the store's mutex around every call and
// brackets writes in the transaction of their journal position. Failures of
// a write come back as the database's Status; a failed read reads as
// nothing (no row, no path, zero).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/store/disk_steps.h"
#include "host/store/store.h"
#include "base/error.h"

namespace orvik::sqlite {
class Database;
class Statement;
}  // namespace orvik::sqlite

namespace orvik::host::store_internal {

// The store's hidden folder at the top of its tree: the database, contents
// on their way in ("tmp"), deleted trees on their way out ("trash").
inline constexpr std::string_view kMetaDir = ".orvik";
// The row of the root, which the items table does not hold.
inline constexpr std::int64_t kRootRow = 0;

// A page of a folder (parent, after row, limit) and of the whole domain
// (after row, limit), in row order. The folder's runs along the (parent,
// row) index, so that each page costs its own rows and the whole listing is
// linear in the folder, not a sort of the folder per page. Both select the
// columns recordFrom() reads.
extern const char kListFolder[];
extern const char kListEverything[];

// "a" and "b" as the path "a/b"; "" and "b" as "b".
[[nodiscard]] std::string join(std::string_view a, std::string_view b);

// "" is the root; other ids are the decimal text of a positive row number.
// Nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> parseId(std::string_view id);
// The id of a row: "" for the root.
[[nodiscard]] std::string idOf(std::int64_t row);

// The record of the row a statement stands on whose columns are row,
// parent, name, folder, size, mtime, version.
[[nodiscard]] Record recordFrom(const sqlite::Statement& s);

// The store's queries of one database. Cheap to make: it holds the
// connection and the store's folder, and the number of the last step it
// added.
class Db {
 public:
  Db(sqlite::Database& cache, std::string directory) : db_(cache), directory_(std::move(directory)) {}

  // The path of `relative` below the store's folder.
  [[nodiscard]] std::string absolute(std::string_view relative) const { return join(directory_, relative); }

  // A number of the meta table (0 when it has none), and setting one.
  std::int64_t meta(const char* key);
  Status setMeta(const char* key, std::int64_t value);

  // The row's record, or nothing.
  std::optional<Record> record(std::int64_t row);
  // Whether row is the root or a folder.
  bool isFolder(std::int64_t row);
  // The row of the child of parent named name, if there is one.
  std::optional<std::int64_t> childNamed(std::int64_t parent, std::string_view name);
  // The item's path relative to the store directory ("" for the root), or
  // nothing for a row that is not there (or a chain of parents too long to
  // be a tree).
  std::optional<std::string> pathOf(std::int64_t row);
  // Whether ancestor is row itself or one of the folders above it.
  bool isWithin(std::int64_t row, std::int64_t ancestor);

  // Records a disk step still to do.
  Status addStep(std::string_view kind, std::string_view source, std::string_view target);
  // The number of the last step this object added.
  [[nodiscard]] std::int64_t lastStep() const { return lastStep_; }
  // Every step still in the table, in order.
  std::vector<DiskStep> steps();

  // The longest path below row (the bytes after row's own path), 0 for a file.
  std::int64_t deepestBelow(std::int64_t row);
  // Every row in the subtree of row, row itself first.
  std::vector<std::int64_t> subtree(std::int64_t row);
  // Deletes the rows of a subtree from the database and journals each at seq.
  Status deleteRows(const std::vector<std::int64_t>& rows, std::int64_t seq);
  // Drops the oldest deletions past keep; anchors before them expire. Looks
  // only at every `every`-th position.
  Status trimJournal(std::int64_t keep, std::int64_t seq, std::int64_t every);
  // A new item made at journal position seq (its version too); gives its row.
  Result<std::int64_t> insert(std::int64_t parent, std::string_view name, bool folder, std::int64_t size,
                              std::int64_t mtime, std::int64_t seq);

 private:
  sqlite::Database& db_;
  std::int64_t lastStep_ = 0;
  std::string directory_;
};

}  // namespace orvik::host::store_internal
