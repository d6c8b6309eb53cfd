// Takes what the host reports into the replica: a folder's listing, the
// changes since the stored anchor, and a relisting of every known folder
// when the anchor expired, without ever losing a local change the host has
// not taken yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>
#include <string_view>
#include <utility>

#include "fpd/replica/outbox.h"
#include "fpd/replica/replica_store.h"
#include "fpd/replica/shared_replica.h"
#include "base/error.h"
#include "platform/item.h"

namespace orvik::replica {

// Every capability: what an item the host describes without any may do.
inline constexpr FileProviderItemCapabilities kAllCapabilities = 47;
// The key of the stored sync anchor in the replica's meta table.
inline constexpr std::string_view kAnchorKey = "anchor";

// Takes over the host's attributes of an item, keeping what is local (its
// ino, listing, cache and state).
void takeRemote(ReplicaItem& row, const FileProviderItem& remote);

// A folder's listing taken in page by page (Reconciler::takePage, then
// Reconciler::finishListing with the last page). Between the pages only
// this is kept: the folder, the report the listing belongs to, and the inos
// of the items the pages named so far (8 bytes an item), to tell at the end
// which of the folder's items are gone. Inos are never given twice, so an
// ino names one item for good, whatever its identifier becomes meanwhile.
struct PagedListing {
  PagedListing() = default;
  PagedListing(ReplicaItem listed, std::uint64_t begun) : folder(std::move(listed)), mark(begun) {}
  ReplicaItem folder;              // as it was when the listing began
  std::uint64_t mark = 0;          // SharedReplica::beginReport when the listing began
  std::vector<std::int64_t> seen;  // inos of the items named so far
  std::vector<ItemIdentifier> missing;  // at the end: known items no page named
  std::size_t items = 0;           // records taken in, also those left as they were
};

// The allocator keeps what a large listing freed (its pages, its records,
// the folder's rows handed to whoever asked) for the process's next
// allocations, so that a service that listed one large folder would hold
// its peak for good. A listing of at least kTrimAfterItems items owes
// kTrimsAfterListing trims: returnFreedMemory gives the freed memory back
// to the system, one owed trim a call, when the work that freed it is done
// (the engine's background thread each time it goes idle, the crawl after a
// large folder). More than one, because whoever asked for the listing may
// still hold its rows at the first (a folder open for reading keeps them
// until it is closed). Without the replica's lock: trimming a large heap
// takes a moment. Both are thread-safe.
inline constexpr std::size_t kTrimAfterItems = 5000;
inline constexpr int kTrimsAfterListing = 4;
void noteFreedMemory(std::size_t listedItems);
void returnFreedMemory();

// A local change wins until the host has taken it: the host's record of an
// item that is busy (SharedReplica::busy) waits. Items the host no longer
// has (deleted there, or gone from a listing) leave the replica and the
// cache, except those with a local change the host has not taken yet or
// open for writing: such an item stays where the user left it and becomes a
// local creation again, together with the folders above it that the host
// removed, so that the queue sends it anew.
//
// The functions marked "under the lock" need the replica's mutex held; the
// others take it themselves and call the extension without it.
class Reconciler {
 public:
  Reconciler(SharedReplica& replica, Outbox& outbox);

  // Lists the folder through the extension and takes the listing in; the
  // first listing of the root also stores the domain's policy and the
  // anchor taken before it. A folder the host no longer has is dropped.
  Status listFolder(const ReplicaItem& folder);
  // Asks for the changes since the stored anchor until none are coming, and
  // takes them in; an expired anchor lists every known folder again.
  Status syncChanges();
  Status relistAll();

  // Under the lock: one page of a listing that has more to come, in a
  // transaction of its own; its items are noted as seen. A folder that is
  // gone from the replica meanwhile takes nothing in.
  Status takePage(PagedListing& listing, const FileProviderItemList& items);
  // Under the lock: the last page, then the folder is listed; all in one
  // transaction. The folder's items no page named (but for those whose
  // local change the host took since the listing began) go to
  // listing.missing, for settleMissing. A failure rolls back this page alone: what the pages
  // before brought in are the host's records and stay.
  Status finishListing(PagedListing& listing, const FileProviderItemList& items);
  // Under the lock: the item and what is below it leave the replica and the
  // cache, except what holds a local change.
  Status removeTree(const ReplicaItem& item);
  // Without the lock: each item a listing did not name is looked up; one
  // the host still has (moved elsewhere by another client) takes its new
  // place, one it no longer has leaves the replica as dropRemote says.
  // Those the host could not be asked for are asked for again when the
  // folder is listed again, later.
  void settleMissing(const ItemIdentifier& folder, const std::vector<ItemIdentifier>& missing);
  // Under the lock: the host no longer has the item.
  Status dropRemote(const ReplicaItem& item);
  // Under the lock: the host's item takes this name in the folder: an item
  // made here and not sent yet that has it goes under a free name, so that
  // no folder shows one name twice (both are kept). False when that item's
  // creation may have reached the host: the host's item is likely this
  // very one, and is left out until the creation's answer names it (a
  // collision lists the folder again).
  // With movedHereToo, also a host's item whose move or rename to that name
  // is still to go: the move goes under the free name.
  Result<bool> makeRoomFor(const ItemIdentifier& parent, const std::string& name, std::int64_t exceptIno,
                           bool movedHereToo = false);

 private:
  // Before the root's listing: whether the first anchor is still to take,
  // that anchor, and the domain's policy from the root's record.
  Status prepareRootListing(ReplicatedExtension& ext, bool& first, std::optional<FileProviderSyncAnchor>& anchor);
  // Under the lock: the anchor taken before the first listing of the root
  // is stored, and the folders listed before it are to be listed again.
  Status takeFirstAnchor(const FileProviderSyncAnchor& anchor);
  // The change set as reported after mark; the identifiers of items whose
  // local change the host took since then go to raced, to be asked for
  // again.
  // A page of a listing, within the caller's transaction. False when the
  // folder is gone from the replica.
  Result<bool> applyPage(PagedListing& listing, const FileProviderItemList& items);
  Status applyChanges(const extension_calls::ChangeSet& changes, std::uint64_t mark,
                      std::vector<ItemIdentifier>& raced);
  Status applyRemote(const FileProviderItem& remote, std::uint64_t mark, std::vector<ItemIdentifier>& raced);
  // The host's record of each item now, for those a change set raced with.
  // False when the host could not tell of some.
  bool refresh(const std::vector<ItemIdentifier>& raced);
  // What the host's loss of an item means below it: the items that hold a
  // local change (kept, with the folders above them), and those of them
  // that were moved there from elsewhere on the host (they stay as they
  // are, their move waiting for the folder to come back).
  struct Orphans {
    std::int64_t top = 0;          // the item the host lost
    std::set<ItemIdentifier> ids;  // every item that goes with it
    std::set<std::int64_t> kept;
    std::set<std::int64_t> movedIn;
  };
  Result<bool> keepsLocalChange(const ReplicaItem& item, Orphans& orphans, bool top);
  Status settleOrphan(ReplicaItem item, const Orphans& orphans);
  Status makeLocalCreation(ReplicaItem& item);
  Status requeueCreation(const ReplicaItem& item);
  // The item and what is below it leave the replica, but for the spared
  // (and what is below them).
  Status forget(const ReplicaItem& item, const std::set<std::int64_t>* spared = nullptr);

  SharedReplica& replica_;
  Outbox& outbox_;
};

}  // namespace orvik::replica
