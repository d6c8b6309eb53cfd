// The comparison of the store's tree on disk with its database: what the
// tree shows that the database does not know (files and folders added,
// changed, removed or renamed behind the store's back) becomes changes of
// one journal position. The store's scan on open, its reconcile and its
// taking in of what a watch of the tree saw are all made of it, and verify()
// reads the tree as it does.
//
// What it promises: an entry that cannot be looked at is never taken for a
// deletion; only files and folders with valid names are served (links,
// devices and sockets are not part of the store, nor is its hidden folder);
// an item renamed on disk keeps its id when the rename is told; paths where
// the store's own disk steps are still to do are left alone and given back
// as deferred.
//
// Internal to the host library. Not thread-safe: one comparison runs inside
// one write transaction of the database, with the store's mutex held
// throughout, and is used once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "host/store/store_db.h"
#include "host/store/store_disk.h"
#include "base/error.h"

namespace orvik::host::store_internal {

// A file or folder as the tree shows it.
struct DiskEntry {
  bool folder = false;
  std::int64_t size = 0;  // 0 for a folder
  std::int64_t mtime = 0;  // nanoseconds since 1970, as mtimeOf() gives it
};

// A file's modification time in nanoseconds since 1970, as the database
// records it and the comparison compares it.
[[nodiscard]] std::int64_t mtimeOf(const struct stat& info);

// The entry of what `info` describes when it is one the store serves: links,
// devices and sockets are not part of the store.
[[nodiscard]] std::optional<DiskEntry> servedEntry(const struct stat& info);

// The files and folders of the tree at relative; nothing when it cannot be
// read, which is not the same as empty.
[[nodiscard]] std::optional<std::map<std::string, DiskEntry>> readFolder(StoreDisk& disk, int root,
                                                                        const std::string& relative);

// One comparison of the tree with the database, inside the transaction of
// one journal position (seq): what the tree shows that the database does not
// know becomes that position's changes. Paths within `pending` (the targets
// and sources of the store's own steps still to do) are left alone and noted
// as deferred; paths within `leaveAlone` (files still being written) are left
// alone. The first failure of the database stops it and stays in status().
class TreeComparison {
 public:
  TreeComparison(Db& db, sqlite::Database& cache, StoreDisk& disk, int root, std::int64_t seq,
                 std::vector<std::string> pending, std::vector<std::string> leaveAlone)
      : db_(db), cache_(cache), disk_(disk), root_(root), seq_(seq), pending_(std::move(pending)),
        leaveAlone_(std::move(leaveAlone)) {}

  // Whether anything was written to the database.
  [[nodiscard]] bool changed() const { return changed_; }
  [[nodiscard]] const Status& status() const { return status_; }
  // The paths left alone for the store's own steps, once.
  [[nodiscard]] std::vector<std::string> takeDeferred() { return std::move(deferred_); }

  // The children of the folder item `top` at `topPath` and everything below
  // them.
  void below(std::int64_t top, const std::string& topPath);

  // The one path `relative`, and with `deep` everything below it when it is
  // a folder; a folder new to the database comes with everything it holds.
  // Where the database lacks a folder on the way, the comparison starts
  // there.
  void at(const std::string& relative, bool deep);

  // A rename that a watch saw: the item at `from` moves to `to`, keeping its
  // id, when the database holds it there, nothing is at `from` any more and
  // the tree shows an item of its kind at `to`; whatever the database had at
  // `to` is replaced. Otherwise nothing: the comparison of both paths takes
  // in what is there. A rename told late, once `from` was made again (the
  // next save through the store writes its temporary file under the same
  // name), is not this item's, and must not replace what it would land on.
  void move(const std::string& from, const std::string& to);

  // After the renames: the folders made in the database on their way, with
  // everything else they hold.
  void finishMoves();

 private:
  struct Known {
    std::int64_t row = 0;
    bool folder = false;
    std::int64_t size = 0, mtime = 0;
  };
  enum class Presence { kAbsent, kPresent, kUnknown };

  bool leftAlone(const std::string& path);
  std::optional<Known> knownChild(std::int64_t parent, std::string_view name);
  // The row of the item at `relative`, if the database has one.
  std::optional<std::int64_t> rowAt(std::string_view relative);
  // The folder item at `relative`, made (with the folders above it) where
  // the tree has a folder that the database does not know yet; those are
  // compared whole by finishMoves().
  std::optional<std::int64_t> folderAt(std::string_view relative);
  // What the tree has at `relative`: kUnknown when it cannot be looked at,
  // which is never taken for a deletion.
  Presence look(const std::string& relative, DiskEntry& entry);

  std::optional<std::int64_t> insert(std::int64_t parent, std::string_view name, const DiskEntry& entry);
  void update(std::int64_t row, const DiskEntry& entry);
  void remove(std::int64_t row);

  Db& db_;
  sqlite::Database& cache_;
  StoreDisk& disk_;
  int root_;
  std::int64_t seq_;
  std::vector<std::string> pending_;
  std::vector<std::string> leaveAlone_;
  bool changed_ = false;
  Status status_;
  std::vector<std::string> deferred_;
  std::vector<std::pair<std::int64_t, std::string>> made_;
};

}  // namespace orvik::host::store_internal
