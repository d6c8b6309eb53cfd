// The per-domain replica on disk: what the service knows of a domain's items
// and of the local changes that the extension has not accepted yet, in one
// SQLite database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/item.h"

namespace orvik::sqlite {
class Database;
}

namespace orvik::replica {

// Where an item stands between the replica and the extension.
enum class ItemState : int {
  kSynced = 0,          // the extension knows it as the replica does (apart from pending changes)
  kCreatedLocally = 1,  // made here; its identifier is a local one until the creation is accepted
  kDeletedLocally = 2,  // removed here; kept, hidden, until the deletion is accepted
};

// Whether the user asked for an item's contents to stay here or to go. Local
// to the replica: the host never hears of it, and its records never change it.
enum class Residency : int {
  kDefault = 0,  // as the domain's policy says
  kKept = 1,     // downloaded and kept current, with everything below it (also items that come later)
  kEvicted = 2,  // files: the local copy was dropped; downloaded again only when opened or kept
};

// One item of the replica. `ino` is the replica's own stable number for it:
// it never changes, also when a local identifier is replaced by the
// extension's, so it names the item's cache file and its inode.
struct ReplicaItem {
  std::int64_t ino = 0;
  ItemIdentifier id;
  ItemIdentifier parent;
  std::string name;
  bool folder = false;
  std::int64_t size = 0;
  std::optional<Date> mtime;
  FileProviderItemVersion version;
  FileProviderItemCapabilities capabilities = 0;
  FileProviderContentPolicy policy = FileProviderContentPolicy::inherited;
  bool listed = false;     // folders: the children have been enumerated
  bool local = false;      // files: the cache holds contents...
  ByteString localVersion;  // ...of this content version
  ItemState state = ItemState::kSynced;
  Residency residency = Residency::kDefault;
  // Made here by the user, not learnt from the host: the host item it has
  // (once its creation is taken) is the one its own creation made, never a
  // copy the host made of another change's upload.
  bool madeHere = false;

  // The cache holds the contents the extension last described.
  [[nodiscard]] bool contentsCurrent() const { return local && localVersion == version.contentVersion; }
};

enum class ChangeKind : int { kCreate = 1, kModify = 2, kDelete = 3 };

// A local change waiting for the extension. Changes are sent in the order of
// `seq`; a change names its item by `ino`, so that a creation accepted
// meanwhile (which replaces the local identifier) does not orphan it.
struct PendingChange {
  std::int64_t seq = 0;
  ChangeKind kind = ChangeKind::kModify;
  std::int64_t ino = 0;
  FileProviderItemFields fields = 0;  // modifications: what changed
  // Renames and moves: where the item was, to put it back when refused.
  // Creations: where the last attempt that sent contents went (the item
  // may be renamed here since).
  ItemIdentifier oldParent;
  std::string oldName;
  std::int64_t attempts = 0;
  std::string lastError;
  // Refused for good by the extension: kept, with the item, for the user to
  // see, and sent again on a signal or after a while.
  bool refused = false;
  // What the last attempt to send the change's contents sent
  // (contentDigest), so that the host's copy of it is recognised as ours
  // after its answer was lost, whatever was written since.
  std::string sent;
  // The highest ino of the replica when the first of those attempts went
  // (0 until one did): a copy the host made of what was sent is known here
  // only under a later one, if at all. An item known before holds the same
  // bytes by chance (an empty file, two files cut to the same first bytes).
  std::int64_t sentAfter = 0;
};

// The sentAfter of a change that goes in place of others, carrying what
// they sent: the earliest of their first attempts, since a copy of the
// bytes of that attempt is known here only under a later ino. Taking the
// latest (or none) would let a file made here meanwhile, holding the same
// bytes by chance, pass for that copy.
inline std::int64_t firstSentAfter(std::int64_t one, std::int64_t other) {
  if (one == 0 || other == 0) return one + other;
  return one < other ? one : other;
}

// The database of one domain's replica.
//
// Not thread-safe: the owner serialises every call (SyncEngine holds its
// mutex around them). Failures are errors of the domain kSQLiteErrorDomain
// with SQLite's extended result code and message, and for an I/O error the
// errno under kSystemErrnoKey (errnoFor reads a full disk from them).
//
// Room on a full disk. Deleting is how a user makes room, so a deletion must
// not need the room it makes, and neither may what the replica needs to
// open: a replica that cannot be shown cannot be freed through its folder.
// Beside the database lies its reserve, `<database>-reserve`, a file of
// spare space of a 32nd of its file system, between 64 KiB and 4 MiB. It is
// taken when the replica opens and, while it is missing, after any write
// that worked, but only out of plenty (four times its size free): the room
// a user has just freed is theirs first. It is given up, with a checkpoint
// that lets the journal start again over the space it has, when a write
// that must not wait for room finds none; the writes are then made again.
// Those are the deletions (an item deleted here, an item removed, a
// deletion queued; a transaction holding one, such as a rename over a file,
// counts as a whole) and what a transaction marked with useReserve() writes
// (bringing an earlier replica up to date when it opens, queueing what a
// stop cut short). Every other write on a full disk fails (errnoFor:
// ENOSPC, EDQUOT) and succeeds again once there is room; reading needs
// none, so a replica opens and is read on a full disk.
class ReplicaStore {
 public:
  static constexpr std::string_view kSQLiteErrorDomain = "SQLite";
  // The errno beside an I/O error of SQLite's, in decimal: what SQLite
  // recorded, or what the file that failed kept of its last failure.
  static constexpr std::string_view kSystemErrnoKey = "SQLiteSystemErrno";
  // The reserve's bounds.
  static constexpr std::int64_t kSmallestReserve = 64 << 10;
  static constexpr std::int64_t kLargestReserve = 4 << 20;

  // Opens or creates the database at path. The root container is its first
  // item. Every write is in the operating system's hands when the call
  // that made it returns (so a crash of the service loses nothing), and
  // the journal keeps the database whole through a crash of the machine;
  // what was written since the last syncToDisk() may then be lost, as on a
  // local disk for what nobody synced (WAL, synchronous=NORMAL). A replica
  // that is up to date opens without writing; an earlier one is brought up
  // to date with the reserve when the disk is full.
  [[nodiscard]] static Result<std::unique_ptr<ReplicaStore>> open(const std::string& path);
  ~ReplicaStore();
  ReplicaStore(const ReplicaStore&) = delete;
  ReplicaStore& operator=(const ReplicaStore&) = delete;

  // Whether the reserve is there now, and where it is.
  [[nodiscard]] bool reserved() const { return reserved_; }
  [[nodiscard]] const std::string& reservePath() const { return reservePath_; }

  [[nodiscard]] Result<std::optional<ReplicaItem>> byIno(std::int64_t ino);
  [[nodiscard]] Result<std::optional<ReplicaItem>> byId(std::string_view id);
  // The visible child of that name (a locally deleted one is not).
  [[nodiscard]] Result<std::optional<ReplicaItem>> child(std::string_view parent, std::string_view name);
  // Visible children, by name.
  [[nodiscard]] Result<std::vector<ReplicaItem>> children(std::string_view parent);
  // Children made here and not known to the host yet (kCreatedLocally),
  // from an index of their own, so that asking costs next to nothing in a
  // large folder (a listing asks once a page).
  [[nodiscard]] Result<std::vector<ReplicaItem>> createdHere(std::string_view parent);
  // Every child, the locally deleted ones too.
  [[nodiscard]] Result<std::vector<ReplicaItem>> allChildren(std::string_view parent);
  [[nodiscard]] Result<std::vector<ReplicaItem>> listedFolders();
  // Files known to the extension whose cache is missing or stale, that the
  // background downloads: every one but the evicted, or with keptOnly those
  // that are kept or lie below a kept folder. They have an index of their
  // own, so that asking costs next to nothing while none is (every poll
  // asks).
  [[nodiscard]] Result<std::vector<ReplicaItem>> staleFiles(bool keptOnly = false);
  // Whether any item is kept (Residency::kKept).
  [[nodiscard]] Result<bool> anyKept();
  // What the state of every item shown is made of, for a summary of the
  // domain, in one pass over the items (not the root, not those deleted
  // here). The callback must not use the store.
  struct Brief {
    std::int64_t ino = 0;
    bool folder = false;
    ItemState state = ItemState::kSynced;
    bool contentsCurrent = false;
    std::int64_t size = 0;
  };
  [[nodiscard]] Status forEachBrief(const std::function<void(const Brief&)>& each);
  // Items made here with no change queued for them (a creation whose open
  // or mkdir never got as far as queueing it).
  [[nodiscard]] Result<std::vector<ReplicaItem>> unqueuedCreations();

  // Adds the item and returns its new ino (item.ino is ignored).
  [[nodiscard]] Result<std::int64_t> insert(const ReplicaItem& item);
  // Writes every field of the item with item.ino.
  [[nodiscard]] Status update(const ReplicaItem& item);
  // Removes the item and the changes queued for it.
  [[nodiscard]] Status remove(std::int64_t ino);
  // Children of `from` become children of `to` (a local identifier replaced).
  [[nodiscard]] Status reparent(std::string_view from, std::string_view to);

  [[nodiscard]] Result<std::optional<ByteString>> meta(std::string_view key);
  [[nodiscard]] Status setMeta(std::string_view key, const ByteString& value);

  [[nodiscard]] Result<std::int64_t> addPending(const PendingChange& change);
  // The oldest change that is not refused for good.
  [[nodiscard]] Result<std::optional<PendingChange>> firstPending();
  // The oldest changes that are not refused for good, at most count of them.
  [[nodiscard]] Result<std::vector<PendingChange>> firstPending(std::int64_t count);
  [[nodiscard]] Result<std::vector<PendingChange>> pendingFor(std::int64_t ino);
  [[nodiscard]] Result<std::optional<PendingChange>> pendingChange(std::int64_t seq);
  [[nodiscard]] Result<std::vector<PendingChange>> allPending();
  // How many changes of other items than `ino` are queued between the two
  // (neither counted).
  [[nodiscard]] Result<std::int64_t> othersBetween(std::int64_t after, std::int64_t before, std::int64_t ino);
  // Writes what a change's attempts change of it (not what it sent).
  [[nodiscard]] Status updatePending(const PendingChange& change);
  // Records what the change's attempts sent (PendingChange::sent, and
  // sentAfter when it has none yet).
  [[nodiscard]] Status setSent(std::int64_t seq, const std::string& sent, std::int64_t sentAfter);
  // The highest ino of an item in the replica (0 when it has none).
  [[nodiscard]] Result<std::int64_t> highestIno();
  // Records where a move starts from (PendingChange::oldParent, oldName).
  [[nodiscard]] Status setOrigin(std::int64_t seq, const ItemIdentifier& parent, const std::string& name);
  // The same as setSent for a creation, with the place it is sent to.
  [[nodiscard]] Status setSentTo(std::int64_t seq, const std::string& sent, std::int64_t sentAfter,
                                 const ItemIdentifier& parent, const std::string& name);
  // Files written through the folder whose contents no change carries yet
  // (marked at the first write, cleared once a change is queued for them):
  // what a stop of the service leaves behind in the cache.
  [[nodiscard]] Status markWritten(std::int64_t ino);
  [[nodiscard]] Status clearWritten(std::int64_t ino);
  [[nodiscard]] Result<std::vector<std::int64_t>> writtenItems();
  // Host items a report named but did not take in, to be asked for again
  // later: left out for a creation queued here that may be them (seq, that
  // creation's change), or whose identifier the replica gave up while the
  // host may still have them (seq 0), or whose record waited for their
  // download (seq -1). Kept on disk: the anchor has passed the reports that
  // named them, and no later change may name them again.
  [[nodiscard]] Status addLeftOut(std::int64_t seq, std::string_view id);
  [[nodiscard]] Result<std::vector<std::pair<std::int64_t, ItemIdentifier>>> leftOut();
  // Whether any report left that host item out.
  [[nodiscard]] Result<bool> wasLeftOut(std::string_view id);
  [[nodiscard]] Status removeLeftOut(std::int64_t seq, std::string_view id);
  // Every change refused for good is queued again (keeping its last
  // error); how many were.
  [[nodiscard]] Result<std::int64_t> unrefuseAll();
  [[nodiscard]] Status removePending(std::int64_t seq);

  // Everything committed so far is on disk when this returns.
  [[nodiscard]] Status syncToDisk();

  // One transaction around many writes (a listing of thousands of items).
  // A commit that finds no room for a transaction that must not wait for
  // it (above) gives up the reserve and makes its writes again first. A
  // write that failed in the transaction fails its commit, which then
  // rolls everything back and gives that failure: no transaction is
  // committed with one of its writes missing.
  [[nodiscard]] Status begin();
  [[nodiscard]] Status commit();
  void rollback();
  // The transaction under way writes what must not wait for room: it may
  // give up the reserve, as a deletion may. Its first kMostRedone writes
  // are kept to be made again; a longer one fails on a full disk.
  void useReserve();
  static constexpr std::size_t kMostRedone = 256;
  [[nodiscard]] bool inTransaction() const;

  // A write made in the transaction under way by a caller that goes on
  // with the writes that follow either way: its failure is the
  // transaction's, whose commit then fails with it and rolls back (above).
  // Only for writes in a transaction (a Batch's): the caller of a write
  // alone handles its failure itself.
  template <class T>
  void carried(const Result<T>& written) {
    if (!written && !failedWrite_) failedWrite_ = written.error();
  }

  // The writes of one operation as one transaction: begun when made (unless
  // one is under way already, which then holds them), committed only by
  // commit(), and rolled back when it goes uncommitted (an early return on
  // a failure). Only commit() tells whether the writes are in the replica:
  // a commit fails on a full disk, where a transaction's writes all wait
  // for its commit, and when a write in it failed.
  class Batch {
   public:
    explicit Batch(ReplicaStore& store) : store_(store), begun_(store.begin().has_value()) {}
    ~Batch() {
      if (begun_) store_.rollback();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    [[nodiscard]] Status commit() {
      if (!begun_) return {};
      begun_ = false;
      return store_.commit();
    }

   private:
    ReplicaStore& store_;
    bool begun_;
  };

 private:
  ReplicaStore(std::unique_ptr<sqlite::Database> db, std::string reservePath);
  // Brings a replica made by an earlier version of the service up to the
  // schema of this one, in the transaction under way.
  Status migrate();
  void countPending();

  // One write: `run(args...)` now. In a transaction it is kept, with copies
  // of its arguments, to be made again if the commit gives up the reserve;
  // alone, a deletion that finds no room is made again at once with the
  // reserve given up. Writes made inside another (remove() clears the mark
  // of the item) are kept as part of it.
  template <class Run, class... Args>
  auto write(bool deletion, Run run, const Args&... args) -> decltype(run(args...));
  // Makes the kept writes again, in a transaction of their own.
  Status redo();
  void endTransaction();
  void keepReserve();
  void giveUpReserve();

  std::unique_ptr<sqlite::Database> db_;
  const std::string reservePath_;
  bool reserved_ = false;
  // The transaction under way (begin() to commit() or rollback()).
  std::vector<std::function<Status()>> redo_;  // its writes, in order
  bool redoable_ = true;   // all of them are kept
  bool mayGiveUp_ = false;  // it must not wait for room
  int writing_ = 0;         // writes under way, one inside another
  std::optional<Error> failedWrite_;  // the first write of the transaction under way that failed
  bool redoing_ = false;
  // Rows in the pending table, so that the common question "anything
  // queued for this item?" needs no query while nothing is queued at all.
  // Unknown (-1) after a failed write.
  std::int64_t pendingRows_ = -1;
};

}  // namespace orvik::replica
