// The reference host's store: files and folders on disk under one
// directory, their metadata and a change journal in SQLite.
//
// This header is the store as its callers (the request handler, the watch,
// the tests and the benchmark) see it: Store, what it answers and how it is
// opened. Store owns its parts and nothing else; each of its jobs (opening,
// the disk steps, group commit, the maintenance thread, the space reserve,
// the scan and taking in, reads, mutations, the check of its consistency) is
// a part with a header of its own in this folder, so that a change to one
// job reads against that job's contract alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/names.h"
#include "host/store/store_disk.h"
#include "host/store/tree_watch.h"
#include "base/error.h"

namespace orvik::host {

// One item as the store describes it. The root has the id "".
struct Record {
  std::string id;
  std::string parent;
  std::string name;
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;  // nanoseconds since 1970, UTC
  std::string version;
};

struct StoreOptions {
  std::string directory;  // the tree; the database lives in <directory>/.orvik
  bool lazy = false;      // the root's download policy: "lazy", else "eager"
  int pageSize = 500;     // records per "list" page
  // Deletions kept in the journal; anchors older than the oldest kept one
  // are expired.
  std::int64_t journalKeep = 100000;
  // Finding what to drop walks the kept deletions, so it is done only every
  // trimEvery journal positions; the journal may keep that many mutations'
  // deletions beyond journalKeep.
  std::int64_t trimEvery = 64;
  // A change query that would report more than this asks for a new listing
  // ("syncAnchorExpired") instead of one enormous answer.
  std::int64_t maxChanges = 200000;
  // Called after each mutation's commit, before its disk steps. When it gives
  // false the steps are left undone, as a host killed at that moment leaves
  // them, the call fails, and the store runs no further steps until it is
  // opened again. For tests of the recovery on open.
  std::function<bool()> beforeSteps;
  // The file system of the disk steps; null for the real one. For tests that
  // make steps fail.
  StoreDisk* disk = nullptr;
  // The database's size limit in pages (0: none), so that a full database can
  // be shown without filling a disk. For tests.
  std::int64_t databasePageLimit = 0;
  // Concurrent mutations share one sync of the database's log: each commit
  // is written at once, under the store's lock, and its answer waits until
  // a sync that began after it has ended; no answer (of a read either)
  // shows a state that is not yet on disk. Off: every commit syncs on its
  // own, under the store's lock.
  bool groupCommit = true;
  // Whether open() also takes in changes made to the tree while no host ran.
  // A host that must listen quickly opens without and calls scan() once it
  // listens; requests wait for the scan meanwhile.
  bool scanOnOpen = true;
};

// The store. The directory holds the user's files and folders under their
// own names; a hidden folder ".orvik" in it holds the database (items, the
// journal position, the pending disk steps), a folder for contents on their
// way in, and one for deleted trees on their way out.
//
// Ids are the database's row numbers as decimal text, never reused within
// one store; the epoch, a random text made with the database, tells stores
// apart. An item's version is the journal position at which its contents
// last changed (a folder's: at which it was made); renames and moves leave
// it alone.
//
// Every mutation is one transaction that writes the new metadata, one new
// journal position and the disk steps still to do; the steps (renames,
// mkdir, moving a tree to the trash) run after the commit, relative to
// directory descriptors, and are forgotten once their folders are synced. A
// host killed at any point leaves the committed state plus steps that the
// next open repeats, or the old state and nothing to do. A step that fails
// (a full disk) does not fail the mutation, which is committed: it stays,
// is retried in the background with a growing pause, and holds back only
// later steps on its own paths. On open the tree is also compared with the
// database, so files put into or taken out of the directory while no host
// ran become changes (this is also how an existing tree is imported on first
// start); paths with steps still to do are left alone. While the host runs,
// takeIn() does the same for the paths that a watch of the tree saw change,
// and follows renames so that a moved item keeps its id.
//
// A full disk or database gives "insufficientQuota"; a path longer than the
// store's file system allows is refused before anything is committed.
//
// Thread-safe: one mutex serialises every call on the database; contents
// are copied and compared without it. One background thread retries failed
// steps, syncs the folders of done ones and empties the trash.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (or makes) the store, repeats unfinished disk steps and, with
  // scanOnOpen, takes in changes made to the tree while it was closed.
  [[nodiscard]] static Result<std::unique_ptr<Store>> open(const StoreOptions& options);

  // Compares the tree with the database and journals the differences: files
  // and folders added, changed or removed behind the store's back (and on
  // first start, the whole existing tree).
  [[nodiscard]] Status scan();

  // Takes in what other programs did to the tree while the store was open,
  // as a watch of the tree gathered it: first each rename whose source the
  // database holds and whose target is still there, moving the item (and
  // its tree) so that it keeps its id; then every path and tree named,
  // compared with the database as scan() compares the whole tree, files
  // still being written left alone. A rename or path where steps of the
  // store's own are still to do is left alone and given back under
  // `deferred`, to be tried again once they are done: what those steps are
  // doing is not a change made behind the store's back, and once they are
  // done the tree shows what the database holds. Everything changed is one
  // journal position, on disk before this returns.
  struct TakenIn {
    bool changed = false;
    std::vector<std::string> deferred;
  };
  [[nodiscard]] Result<TakenIn> takeIn(const TreeBatch& batch);

  [[nodiscard]] const StoreOptions& options() const;
  [[nodiscard]] bool lazy() const;

  [[nodiscard]] Result<Record> item(std::string_view id);

  struct Page {
    std::vector<Record> items;
    std::optional<std::int64_t> next;
  };
  // One page of a folder's children, or with "*" of every item but the root.
  // Pages are keyset positions: page 0 starts, a later page lists the items
  // made after the last one of the page before, so items made or removed
  // between pages never shift others across a page boundary.
  [[nodiscard]] Result<Page> list(std::string_view id, std::int64_t page);

  // The query plan of a page of a folder (or, with everything, of the whole
  // domain), as SQLite's EXPLAIN QUERY PLAN gives it. For tests: paging
  // stays linear only while no page sorts ("TEMP B-TREE").
  [[nodiscard]] std::string listPlan(bool everything);

  // The anchor of the present state.
  [[nodiscard]] std::string anchor();

  struct Changes {
    std::vector<Record> updated;
    std::vector<std::string> deleted;
    std::string anchor;
  };
  // Everything changed since anchor, domain-wide, and the anchor of the state
  // reported. "syncAnchorExpired" for an anchor of another store, one older
  // than the journal keeps, one from the future, or one that is not ours.
  [[nodiscard]] Result<Changes> changes(std::string_view anchor);

  struct Fetched {
    std::string path;
    Record record;
  };
  // Copies a file's contents to a new file in directory (a clone where the
  // file system shares blocks) and gives its path with the record of exactly
  // those contents.
  [[nodiscard]] Result<Fetched> fetch(std::string_view id, const std::string& directory);

  // Makes a folder, or a file whose contents are the file at stagedPath,
  // which the store takes over (moves, or copies and removes). A creation
  // identical to the item of that name already there (both folders, or both
  // files with the same bytes) gives that item, so that a creation sent again
  // after a lost answer does no harm; anything else under a taken name is
  // "filenameCollision".
  [[nodiscard]] Result<Record> create(std::string_view parent, std::string_view name, bool folder,
                                      const std::optional<std::string>& stagedPath);

  // Renames, moves and replaces the contents in one step. When new contents
  // come with a baseVersion that is not the item's version, nothing is lost:
  // the item keeps its contents and the new contents become a conflict copy
  // beside it ("name (conflict N).ext"); a rename or move still applies to
  // the item. Gives the item's record after the change.
  [[nodiscard]] Result<Record> modify(std::string_view id, std::string_view baseVersion,
                                      const std::optional<std::string>& name, const std::optional<std::string>& parent,
                                      const std::optional<std::string>& stagedPath);

  // Deletes an item, a folder with everything in it. The root, and a
  // baseVersion that is not the item's, give "deletionRejected".
  [[nodiscard]] Status remove(std::string_view id, std::string_view baseVersion);

  // The root's record.
  [[nodiscard]] Record root();

  // Differences between the database and the tree, and broken journal
  // invariants (steps still to do among them); empty when the store is
  // consistent. For tests.
  [[nodiscard]] std::vector<std::string> verify();

  // Disk steps committed and not yet done. For tests and diagnostics.
  [[nodiscard]] std::size_t unfinishedSteps();

  // The path in the tree of an item (for tests and diagnostics).
  [[nodiscard]] Result<std::string> pathOf(std::string_view id);

 private:
  explicit Store(StoreOptions options);
  Status initialise();

  // The store's jobs, each a part of its own in host/store (see
  // shared_store.h), built in the order they depend on each other.
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvik::host
