/*
 * Brings the database's items into line with the tree on disk, writing the differences under the
 * single journal position seq_. The walk of whole folders is below(); at() settles one path and
 * hands a new folder to below(), while move() re-parents an existing row. Renames have to be told
 * before their paths are compared, or the comparison would turn each into a deletion and an
 * insertion under a new id; finishMoves() then fills in the folders that folderAt() made on the
 * way. A failed write lands in status_, which below(), at() and move() test before they start.
 */
#include "host/store/tree_comparison.h"

#include <cerrno>
#include <fcntl.h>

#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

using sqlite::Statement;

namespace {

// The character after the root must be a slash, so root "a/b" covers "a/b" and "a/b/c" but not
// "a/bc".
bool withinAny(std::string_view path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

// Seconds are widened before the multiplication so that the product is computed in 64 bits: 2 s
// and 5 ns give 2000000005.
std::int64_t mtimeOf(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// A folder's size is fixed at 0 because what a file system reports there says nothing of its
// contents. Its mtime is recorded, but below() and at() compare size and mtime for files only.
std::optional<DiskEntry> servedEntry(const struct stat& info) {
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return std::nullopt;
  return DiskEntry{S_ISDIR(info.st_mode), S_ISDIR(info.st_mode) ? 0 : info.st_size, mtimeOf(info)};
}

std::optional<std::map<std::string, DiskEntry>> readFolder(StoreDisk& disk, int root, const std::string& relative) {
  Descriptor folder;
  if (openFolderPath(disk, root, relative, folder) != 0) return std::nullopt;
  std::map<std::string, DiskEntry> entries;
  for (const auto& name : namesIn(folder.get())) {
    // The hidden folder is skipped by name only at the top of the tree; deeper down isValidName()
    // alone decides.
    if ((relative.empty() && name == kMetaDir) || !isValidName(name)) continue;
    struct stat info {};
    // Without AT_SYMLINK_NOFOLLOW a link would be described as its target, pass servedEntry() and
    // could lead the walk out of the tree.
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (auto entry = servedEntry(info)) entries.emplace(name, *entry);
  }
  return entries;
}

void TreeComparison::below(std::int64_t top, const std::string& topPath) {
  std::vector<std::pair<std::int64_t, std::string>> folders{{top, topPath}};
  while (!folders.empty() && status_) {
    // This copies the pair; a reference into the vector would dangle after pop_back().
    auto [row, relative] = folders.back();
    folders.pop_back();
    auto read = readFolder(disk_, root_, relative);
    // Rows below a folder that cannot be read stay as they are; taking it for empty would delete
    // them all.
    if (!read) continue;
    auto& disk = *read;
    std::map<std::string, Known> known;
    {
      // The rows are gathered and the statement closed before anything is written, so the loops
      // below never change the table while it is being stepped through.
      Statement s(cache_, "SELECT row, name, folder, size, mtime FROM items WHERE parent = ?");
      s.bind(1, row);
      while (s.step("query").value_or(false)) {
        known.emplace(s.text(1), Known{s.integer(0), s.integer(2) != 0, s.integer(3), s.integer(4)});
      }
    }
    // Removals come before insertions so that a name which changed kind never has two rows. If "x"
    // was a file and is now a folder, its row goes here; the next loop still finds it in `known`,
    // sees the kinds differ and inserts a new one.
    for (const auto& [name, child] : known) {
      auto it = disk.find(name);
      if (it != disk.end() && it->second.folder == child.folder) continue;
      if (leftAlone(join(relative, name))) continue;
      remove(child.row);
    }
    for (const auto& [name, entry] : disk) {
      std::string childPath = join(relative, name);
      if (leftAlone(childPath)) continue;
      auto it = known.find(name);
      if (it != known.end() && it->second.folder == entry.folder) {
        if (entry.folder) {
          folders.emplace_back(it->second.row, childPath);
        } else if (it->second.size != entry.size || it->second.mtime != entry.mtime) {
          update(it->second.row, entry);
        }
        continue;
      }
      auto inserted = insert(row, name, entry);
      // The new row has no children yet, so its turn on the stack inserts everything the folder
      // holds.
      if (inserted && entry.folder) folders.emplace_back(*inserted, childPath);
    }
  }
}

void TreeComparison::at(const std::string& relative, bool deep) {
  if (!status_) return;
  if (relative.empty()) {
    below(kRootRow, "");
    return;
  }
  if (leftAlone(relative)) return;
  auto [parentPath, name] = splitParent(relative);
  std::int64_t parent = kRootRow;
  std::string walked;
  for (std::string_view rest = parentPath; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    walked = join(walked, component);
    auto child = knownChild(parent, component);
    if (!child || !child->folder) {
      // For "a/b/c" with "a" known and "b" not, this compares "a/b" whole, which takes in "c" too.
      // The recursion ends because `walked` is always shorter than `relative`.
      at(walked, true);
      return;
    }
    parent = child->row;
  }
  if (!isValidName(name) || (parent == kRootRow && name == kMetaDir)) return;
  DiskEntry entry;
  const Presence presence = look(relative, entry);
  if (presence == Presence::kUnknown) return;
  auto known = knownChild(parent, name);
  if (known && (presence == Presence::kAbsent || known->folder != entry.folder)) {
    remove(known->row);
    // A changed kind is handled as a deletion plus a new item, so the code below must no longer
    // see the old row.
    known.reset();
  }
  if (presence == Presence::kAbsent) return;
  if (!known) {
    auto inserted = insert(parent, name, entry);
    if (inserted && entry.folder) below(*inserted, relative);
  } else if (entry.folder) {
    if (deep) below(known->row, relative);
  } else if (known->size != entry.size || known->mtime != entry.mtime) {
    update(known->row, entry);
  }
}

void TreeComparison::move(const std::string& from, const std::string& to) {
  if (!status_ || from.empty() || to.empty() || from == to) return;
  if (withinAny(from, pending_) || withinAny(to, pending_)) return;
  auto row = rowAt(from);
  if (!row) return;
  auto record = db_.record(*row);
  auto [toParentPath, toName] = splitParent(to);
  if (!record || !isValidName(toName)) return;
  DiskEntry entry;
  if (look(from, entry) != Presence::kAbsent) return;
  if (look(to, entry) != Presence::kPresent || entry.folder != record->folder) return;
  // This comes after the checks of both paths because folderAt() may insert rows. The isWithin()
  // test then keeps a folder from becoming its own descendant, which would cut the subtree off
  // from the root.
  auto toParent = folderAt(toParentPath);
  if (!toParent || (*toParent == kRootRow && toName == kMetaDir) || db_.isWithin(*toParent, *row)) return;
  if (auto there = knownChild(*toParent, toName)) {
    if (there->row == *row) return;
    remove(there->row);
  }
  // One row is enough for a whole folder, since its children refer to it by row. Size, mtime and
  // version stay, leaving changed contents for the later comparison to find.
  Statement s(cache_, "UPDATE items SET parent = ?, name = ?, seq = ? WHERE row = ?");
  s.bind(1, *toParent).bind(2, toName).bind(3, seq_).bind(4, *row);
  if (auto done = s.run("move"); !done) {
    status_ = std::unexpected(done.error());
    return;
  }
  changed_ = true;
}

// With a -> new/a and b -> new/b, filling "new" after the first rename would insert new/b as a new
// item that the second would have to delete again.
void TreeComparison::finishMoves() {
  auto made = std::move(made_);
  made_.clear();
  for (const auto& [row, path] : made) below(row, path);
}

bool TreeComparison::leftAlone(const std::string& path) {
  if (withinAny(path, pending_)) {
    // A path may be noted twice, since both loops of below() can ask about the same name.
    deferred_.push_back(path);
    return true;
  }
  return withinAny(path, leaveAlone_);
}

std::optional<TreeComparison::Known> TreeComparison::knownChild(std::int64_t parent, std::string_view name) {
  Statement s(cache_, "SELECT row, folder, size, mtime FROM items WHERE parent = ? AND name = ?");
  s.bind(1, parent).bind(2, name);
  if (!s.step("query").value_or(false)) return std::nullopt;
  return Known{s.integer(0), s.integer(1) != 0, s.integer(2), s.integer(3)};
}

std::optional<std::int64_t> TreeComparison::rowAt(std::string_view relative) {
  std::int64_t row = kRootRow;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    auto child = knownChild(row, relative.substr(0, slash));
    if (!child) return std::nullopt;
    row = child->row;
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return row;
}

std::optional<std::int64_t> TreeComparison::folderAt(std::string_view relative) {
  std::int64_t row = kRootRow;
  std::string walked;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    walked = join(walked, name);
    if (auto child = knownChild(row, name)) {
      if (!child->folder) return std::nullopt;
      row = child->row;
      continue;
    }
    DiskEntry entry;
    // withinAny() is used rather than leftAlone(), so a refused rename defers nothing. Folders
    // already made higher up stay in made_ and are still filled in.
    if (!isValidName(name) || (row == kRootRow && name == kMetaDir) || withinAny(walked, pending_) ||
        look(walked, entry) != Presence::kPresent || !entry.folder) {
      return std::nullopt;
    }
    auto inserted = insert(row, name, entry);
    if (!inserted) return std::nullopt;
    made_.emplace_back(*inserted, walked);
    row = *inserted;
  }
  return row;
}

TreeComparison::Presence TreeComparison::look(const std::string& relative, DiskEntry& entry) {
  auto [parent, name] = splitParent(relative);
  Descriptor folder;
  // ENOTDIR means that something on the way is no longer a folder. Errors outside these three,
  // such as EACCES, prove nothing about the entry and give kUnknown.
  const auto gone = [](int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; };
  if (int err = openFolderPath(disk_, root_, parent, folder); err != 0) {
    return gone(err) ? Presence::kAbsent : Presence::kUnknown;
  }
  struct stat info {};
  if (::fstatat(folder.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return gone(errno) ? Presence::kAbsent : Presence::kUnknown;
  }
  auto served = servedEntry(info);
  // A file replaced by a link or socket counts as absent, so at() removes its row.
  if (!served) return Presence::kAbsent;
  entry = *served;
  return Presence::kPresent;
}

std::optional<std::int64_t> TreeComparison::insert(std::int64_t parent, std::string_view name, const DiskEntry& entry) {
  auto row = db_.insert(parent, name, entry.folder, entry.size, entry.mtime, seq_);
  if (!row) {
    status_ = std::unexpected(row.error());
    return std::nullopt;
  }
  changed_ = true;
  return *row;
}

void TreeComparison::update(std::int64_t row, const DiskEntry& entry) {
  // Version and seq both advance here, whereas move() advances seq alone: version follows a file's
  // contents, seq any change to its row.
  Statement s(cache_, "UPDATE items SET size = ?, mtime = ?, version = ?, seq = ? WHERE row = ?");
  s.bind(1, entry.size).bind(2, entry.mtime).bind(3, seq_).bind(4, seq_).bind(5, row);
  if (auto done = s.run("update"); !done) status_ = std::unexpected(done.error());
  changed_ = true;
}

void TreeComparison::remove(std::int64_t row) {
  // The whole subtree goes at once, as children left behind would have no parent folder.
  if (auto st = db_.deleteRows(db_.subtree(row), seq_); !st) status_ = st;
  changed_ = true;
}

}  // namespace orvik::host::store_internal
