/*
 * Checks the store without repairing it and returns one line of text per problem, so an empty
 * result means none was found. It first tests the database against its own rules, then walks the
 * tree and the items side by side from the root, reading folders with the same readFolder() as the
 * comparison so that both ignore the same entries. The mutex is held across both passes.
 */
#include "host/store/verify.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "host/store/tree_comparison.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

using sqlite::Statement;

namespace {

// The journal's invariants, as the database holds them.
void verifyJournal(SharedStore& store, std::vector<std::string>& problems) {
  const std::int64_t seq = store.queries().meta("seq");
  {
    Statement s(*store.db, "SELECT count(*) FROM pending");
    if (s.step("query").value_or(false) && s.integer(0) != 0) problems.push_back("unfinished disk steps");
  }
  {
    // ?1 stands for the same bound value in both places. At position 7, an item with seq or
    // version 8 is counted.
    Statement s(*store.db, "SELECT count(*) FROM items WHERE seq > ?1 OR version > ?1");
    s.bind(1, seq);
    if (s.step("query").value_or(false) && s.integer(0) != 0) problems.push_back("items beyond the journal position");
  }
  {
    Statement s(*store.db, "SELECT count(*) FROM tombstones WHERE seq > ?1 OR row IN (SELECT row FROM items)");
    s.bind(1, seq);
    if (s.step("query").value_or(false) && s.integer(0) != 0) {
      problems.push_back("deletions beyond the journal or of live items");
    }
  }
  {
    // Rows with parent 0 are exempt. Any other parent must exist and be a folder, so a child of a
    // file is counted as well as an orphan.
    Statement s(*store.db,
                "SELECT count(*) FROM items WHERE parent != 0 AND parent NOT IN (SELECT row FROM items WHERE folder = 1)");
    if (s.step("query").value_or(false) && s.integer(0) != 0) problems.push_back("items whose parent is no folder");
  }
}

// Database against disk, and disk against database.
void verifyTree(SharedStore& store, std::vector<std::string>& problems) {
  std::vector<std::pair<std::int64_t, std::string>> folders{{kRootRow, ""}};
  while (!folders.empty()) {
    auto [row, relative] = folders.back();
    folders.pop_back();
    auto read = readFolder(store.disk, store.root.get(), relative);
    if (!read) {
      problems.push_back("cannot read: " + relative);
      // An unreadable folder is reported once; its children are not listed as missing.
      continue;
    }
    auto& disk = *read;
    Statement s(*store.db, "SELECT row, name, folder, size, mtime FROM items WHERE parent = ?");
    s.bind(1, row);
    std::set<std::string> seen;
    while (s.step("query").value_or(false)) {
      std::string name = s.text(1);
      std::string childPath = join(relative, name);
      // Noted before the checks, so that a name whose kind differs is not reported again as absent
      // from the database.
      seen.insert(name);
      auto it = disk.find(name);
      if (it == disk.end()) {
        problems.push_back("missing on disk: " + childPath);
      } else if (it->second.folder != (s.integer(2) != 0)) {
        // The walk does not descend here, as the two sides have no common children to compare.
        problems.push_back("kind differs: " + childPath);
      } else if (it->second.folder) {
        folders.emplace_back(s.integer(0), childPath);
      } else if (it->second.size != s.integer(3) || it->second.mtime != s.integer(4)) {
        // Contents are judged by size and mtime alone; no file is read.
        problems.push_back("contents differ: " + childPath);
      }
    }
    for (const auto& [name, entry] : disk) {
      if (!seen.contains(name)) problems.push_back("not in the database: " + join(relative, name));
    }
  }
}

}  // namespace

std::vector<std::string> verify(SharedStore& store, StepRunner& steps) {
  // Done steps are forgotten first: only those still to do are a problem.
  steps.flushDone();
  std::lock_guard lock(store.mutex);
  std::vector<std::string> problems;
  verifyJournal(store, problems);
  verifyTree(store, problems);
  return problems;
}

}  // namespace orvik::host::store_internal
