#include "fpd/replica/reconciler.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "extension/calls/extension_calls.h"
#include "fpd/replica/digest.h"
#include "fpd/replica/errors.h"
#include "fpd/replica/names.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica {

void takeRemote(ReplicaItem& row, const FileProviderItem& remote) {
  row.id = remote.itemIdentifier();
  row.parent = remote.parentItemIdentifier();
  row.name = remote.filename();
  auto type = remote.contentType();
  row.folder = type && *type == UTType::folder();
  row.size = remote.documentSize().value_or(0);
  row.mtime = remote.contentModificationDate();
  row.version = remote.itemVersion().value_or(FileProviderItemVersion{});
  row.capabilities = remote.capabilities().value_or(kAllCapabilities);
  row.policy = remote.contentPolicy().value_or(FileProviderContentPolicy::inherited);
}

Reconciler::Reconciler(SharedReplica& replica, Outbox& outbox) : replica_(replica), outbox_(outbox) {}

// ---- asking the extension ----

// Before the root is listed: whether the replica has its first anchor
// yet, and if not the anchor, taken before the listing so that what
// changes while the listing runs comes with the next changes rather than
// never; and the root's record, which carries the domain's download
// policy.
Status Reconciler::prepareRootListing(ReplicatedExtension& ext, bool& first,
                                      std::optional<FileProviderSyncAnchor>& anchor) {
  auto& store = replica_.store();
  {
    std::lock_guard lock(replica_.mutex);
    auto stored = store.meta(kAnchorKey);
    if (!stored) return std::unexpected(stored.error());
    first = !*stored;
  }
  if (first) anchor = extension_calls::currentAnchor(replica_.runtime(), ext);
  auto root = extension_calls::lookUp(replica_.runtime(), ext, ItemIdentifier(NSFileProviderRootContainerItemIdentifier));
  if (root.item) {
    std::lock_guard lock(replica_.mutex);
    auto row = store.byIno(replica_.rootIno());
    if (row && *row) {
      (*row)->policy =
          root.item->contentPolicy().value_or(FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded);
      (*row)->version = root.item->itemVersion().value_or(FileProviderItemVersion{});
      if (auto s = store.update(**row); !s) return s;
    }
  }
  return {};
}

Status Reconciler::listFolder(const ReplicaItem& folder) {
  auto ext = replica_.extension();
  auto& store = replica_.store();
  std::optional<FileProviderSyncAnchor> anchor;
  bool first = false;
  if (isRoot(folder.id))
    if (auto s = prepareRootListing(*ext, first, anchor); !s) return s;
  // A folder the host no longer has is dropped; under the lock. Only while
  // its row still has the identifier that was listed: a folder made again
  // meanwhile (gone from the host with local changes in it) keeps its ino
  // under the new identifier, which the host has.
  auto failed = [&](const Error& error) -> Status {
    if (isFileProvider(error, NSFileProviderErrorNoSuchItem)) {
      auto row = store.byIno(folder.ino);
      if (row && *row && (*row)->id == folder.id && !replica_.busy(**row))
        replica_.logIfFailed(dropRemote(**row), "drop a folder the host no longer has");
    }
    return std::unexpected(error);
  };
  for (int attempt = 0;; ++attempt) {
    std::uint64_t before;
    std::uint64_t mark;
    {
      std::lock_guard lock(replica_.mutex);
      before = replica_.changesApplied;
      mark = replica_.beginReport();
    }
    auto enumerator = ext->enumerator(folder.id, {});
    if (!enumerator) {
      std::lock_guard lock(replica_.mutex);
      EndsReport ended(replica_, mark);
      return failed(enumerator.error());
    }
    // Each page is taken in as it comes, so that a large folder is never
    // held whole in memory beside its rows.
    PagedListing listing{folder, mark};
    FileProviderPage page(NSFileProviderInitialPageSortedByName);
    bool again = false;
    Status status;
    for (int pages = 0;; ++pages) {
      Result<extension_calls::Page> result =
          pages == extension_calls::kMaxPages ? std::unexpected(fileProviderError(NSFileProviderErrorCannotSynchronize))
                                              : extension_calls::listPage(replica_.runtime(), **enumerator, page);
      std::lock_guard lock(replica_.mutex);
      if (!result) {
        status = failed(result.error());
        break;
      }
      // Changes applied while the listing ran may be newer than this page,
      // and may have brought items to places the pages before had passed:
      // taken as it is, the listing would put older records back for good,
      // or take those items for gone. It is made again from its first page.
      if (replica_.changesApplied != before && attempt < 3) {
        again = true;
        break;
      }
      if (!result->next) {
        status = finishListing(listing, result->items);
        if (status && first && anchor) status = takeFirstAnchor(*anchor);
        break;
      }
      status = takePage(listing, result->items);
      if (!status) break;
      page = std::move(*result->next);
    }
    (*enumerator)->invalidate();
    {
      std::lock_guard lock(replica_.mutex);
      replica_.endReport(mark);
    }
    if (status) settleMissing(folder.id, listing.missing);
    noteFreedMemory(listing.items);
    if (!again) return status;
  }
}

Status Reconciler::takeFirstAnchor(const FileProviderSyncAnchor& anchor) {
  auto& store = replica_.store();
  auto folders = store.listedFolders();
  if (!folders) return std::unexpected(folders.error());
  if (auto s = store.begin(); !s) return s;
  auto body = [&]() -> Status {
    if (auto s = store.setMeta(kAnchorKey, anchor); !s) return s;
    // A folder made here before there was an anchor holds nothing here but
    // what was put in it here, while on the host another client may have
    // put something in it before the anchor was taken: the changes since
    // the anchor never name that. It is listed again.
    for (auto& folder : *folders) {
      if (folder.ino == replica_.rootIno() || folder.state != ItemState::kSynced) continue;
      folder.listed = false;
      if (auto s = store.update(folder); !s) return s;
      replica_.frontierStale = true;
    }
    return {};
  };
  if (auto s = body(); !s) {
    store.rollback();
    return s;
  }
  return store.commit();
}

Status Reconciler::syncChanges() {
  auto& store = replica_.store();
  // Host items left out for an item made here whose creation did not turn
  // out to be them, or whose identifier the replica gave up: the changes
  // since the anchor will not name them again. Each stays noted until the
  // host could tell of it.
  std::vector<ItemIdentifier> again;
  {
    std::lock_guard lock(replica_.mutex);
    again = replica_.takeLookAgain();
  }
  for (const auto& id : again) {
    if (!refresh({id})) continue;
    std::lock_guard lock(replica_.mutex);
    replica_.lookedAgain(id);
  }
  for (;;) {
    FileProviderSyncAnchor anchor;
    bool relist = false;
    {
      std::lock_guard lock(replica_.mutex);
      auto stored = store.meta(kAnchorKey);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) {
        // Nothing has been listed yet: the first look at the root does it.
        // Listed without an anchor (the host gave none that time): every
        // listed folder is listed again from a new one, as when it expired.
        auto root = store.byIno(replica_.rootIno());
        if (!root) return std::unexpected(root.error());
        if (!*root || !(*root)->listed) return {};
        relist = true;
      } else {
        anchor = **stored;
      }
    }
    if (relist) return relistAll();
    std::uint64_t mark;
    {
      std::lock_guard lock(replica_.mutex);
      mark = replica_.beginReport();
    }
    auto result = extension_calls::changesSince(replica_.runtime(), *replica_.extension(), anchor);
    std::vector<ItemIdentifier> raced;
    {
      std::lock_guard lock(replica_.mutex);
      EndsReport ended(replica_, mark);
      if (!result) {
        if (!isFileProvider(result.error(), NSFileProviderErrorSyncAnchorExpired)) return std::unexpected(result.error());
      } else {
        if (auto s = store.begin(); !s) return s;
        if (auto s = applyChanges(*result, mark, raced); !s) {
          store.rollback();
          return s;
        }
        if (auto s = store.commit(); !s) return s;
      }
    }
    if (!result) return relistAll();
    refresh(raced);
    if (!result->moreComing) return {};
  }
}

void Reconciler::settleMissing(const ItemIdentifier& folder, const std::vector<ItemIdentifier>& missing) {
  if (refresh(missing)) return;
  // Some could not be asked for: the folder is listed again later, which
  // asks again for what it still does not name.
  std::lock_guard lock(replica_.mutex);
  auto row = replica_.store().byId(folder);
  if (row && *row && (*row)->listed) {
    (*row)->listed = false;
    replica_.logIfFailed(replica_.store().update(**row), "mark a folder to be listed again");
    replica_.frontierStale = true;
  }
}

bool Reconciler::refresh(const std::vector<ItemIdentifier>& raced) {
  auto& store = replica_.store();
  bool told = true;
  for (const auto& id : raced) {
    std::uint64_t mark;
    {
      std::lock_guard lock(replica_.mutex);
      mark = replica_.beginReport();
    }
    // Asked for after the local change was taken: what the host says now
    // is at least as new as the replica.
    auto now = extension_calls::lookUp(replica_.runtime(), *replica_.extension(), id);
    std::lock_guard lock(replica_.mutex);
    std::vector<ItemIdentifier> again;
    if (now.item) {
      replica_.logIfFailed(applyRemote(*now.item, mark, again), "take in the host's item");
    } else if (now.error && isFileProvider(*now.error, NSFileProviderErrorNoSuchItem)) {
      auto row = store.byId(id);
      if (row && *row && !replica_.busy(**row) && !replica_.settledSince((*row)->id, mark))
        replica_.logIfFailed(dropRemote(**row), "drop an item the host no longer has");
    } else {
      told = false;
    }
    replica_.endReport(mark);
  }
  return told;
}

Status Reconciler::relistAll() {
  auto anchor = extension_calls::currentAnchor(replica_.runtime(), *replica_.extension());
  std::vector<ReplicaItem> folders;
  {
    std::lock_guard lock(replica_.mutex);
    auto listed = replica_.store().listedFolders();
    if (!listed) return std::unexpected(listed.error());
    folders = std::move(*listed);
  }
  for (const auto& folder : folders) {
    auto s = listFolder(folder);
    if (!s && !isFileProvider(s.error(), NSFileProviderErrorNoSuchItem)) return s;
  }
  std::lock_guard lock(replica_.mutex);
  if (!anchor) return failure(EAGAIN, "no sync anchor");
  return replica_.store().setMeta(kAnchorKey, *anchor);
}

// ---- taking it in, under the lock ----

Result<bool> Reconciler::makeRoomFor(const ItemIdentifier& parent, const std::string& name, std::int64_t exceptIno,
                                      bool movedHereToo) {
  auto& store = replica_.store();
  auto clash = store.child(parent, name);
  if (!clash) return std::unexpected(clash.error());
  if (!*clash || (*clash)->ino == exceptIno) return true;
  auto queued = store.pendingFor((*clash)->ino);
  if (!queued) return std::unexpected(queued.error());
  // A host's item moved here whose move is still to go: the move goes
  // under the free name.
  std::optional<PendingChange> move;
  if ((*clash)->state != ItemState::kCreatedLocally) {
    if (!movedHereToo || (*clash)->state != ItemState::kSynced) return true;
    for (const auto& q : *queued)
      if (q.kind == ChangeKind::kModify && !q.refused &&
          (q.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0)
        move = q;
    if (!move) return true;
  } else if (replica_.creationMayBeThere(**clash)) {
    return false;
  }
  // On its way: its answer settles the name.
  for (const auto& q : *queued)
    if (outbox_.sending(q.seq)) return false;
  auto siblings = store.children(parent);
  if (!siblings) return std::unexpected(siblings.error());
  ReplicaItem mine = **clash;
  ReplicaItem shown = mine;
  mine.name = freeName(name, [&](std::string_view candidate) {
    return candidate == name ||
           std::any_of(siblings->begin(), siblings->end(), [&](const ReplicaItem& s) { return s.name == candidate; });
  });
  if (auto s = store.update(mine); !s) return std::unexpected(s.error());
  if (move) {
    move->fields |= NSFileProviderItemFilename;
    if (auto s = store.updatePending(*move); !s) return std::unexpected(s.error());
  }
  replica_.tell(shown);
  replica_.tell(mine);
  replica_.log("sync: the host has another item named " + logName(replica_.pathOf(shown)) + "; the one " +
               (move ? "moved" : "made") + " here is kept as " + logName(replica_.pathOf(mine)));
  return true;
}

Status Reconciler::applyChanges(const extension_calls::ChangeSet& changes, std::uint64_t mark,
                                std::vector<ItemIdentifier>& raced) {
  auto& store = replica_.store();
  for (const auto& remote : changes.updated)
    if (auto s = applyRemote(*remote, mark, raced); !s) return s;
  // A host may name only a deleted folder, or the folder and everything in
  // it, in any order: each deleted tree is taken from its top, so that what
  // is kept of it is brought back parents first.
  std::map<std::int64_t, ReplicaItem> gone;
  for (const auto& id : changes.deleted) {
    if (isRoot(id)) continue;
    auto row = store.byId(id);
    if (!row) return std::unexpected(row.error());
    if (*row && replica_.settledSince((*row)->id, mark)) {
      raced.push_back(id);
      continue;
    }
    if (*row) gone.emplace((*row)->ino, std::move(**row));
  }
  std::set<ItemIdentifier> goneIds;
  for (const auto& [ino, row] : gone) goneIds.insert(row.id);
  // A tree keeps what was moved into it here with its move still to go, as
  // it is (dropRemote): what the host deleted below that is taken on its
  // own, but only once the tree's top is gone, whichever of them comes
  // first here; so the tops are looked for again until none is left.
  std::set<std::int64_t> taken;
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (const auto& [ino, row] : gone) {
      if (taken.contains(ino)) continue;
      // Taken with its tree already, or brought back meanwhile.
      auto now = store.byIno(ino);
      if (!now) return std::unexpected(now.error());
      if (!*now || (*now)->id != row.id) continue;
      bool below = false;
      ItemIdentifier up = (*now)->parent;
      for (int depth = 0; depth < 4096 && !isRoot(up) && !below; ++depth) {
        if (goneIds.contains(up)) below = true;
        auto parent = store.byId(up);
        if (!parent) return std::unexpected(parent.error());
        if (!*parent) break;
        up = (*parent)->parent;
      }
      if (below) continue;
      if (auto s = dropRemote(**now); !s) return s;
      taken.insert(ino);
      dropped = true;
    }
  }
  if (!changes.updated.empty() || !changes.deleted.empty()) ++replica_.changesApplied;
  return store.setMeta(kAnchorKey, changes.anchor);
}

Status Reconciler::applyRemote(const FileProviderItem& remote, std::uint64_t mark, std::vector<ItemIdentifier>& raced) {
  auto& store = replica_.store();
  ItemIdentifier id = remote.itemIdentifier();
  if (isRoot(id)) return {};
  auto row = store.byId(id);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    ReplicaItem& item = **row;
    // A local change wins until the host has taken it; the host compares
    // the base version then.
    if (replica_.busy(item)) {
      replica_.passedWhileDownloading(item);
      return {};
    }
    // Taken by the host after this record was made: the record is older.
    if (replica_.settledSince(item.id, mark)) {
      raced.push_back(id);
      return {};
    }
    ReplicaItem before = item;
    takeRemote(item, remote);
    replica_.dropStaleContents(item);
    if (before.parent != item.parent || before.name != item.name)
      if (auto room = makeRoomFor(item.parent, item.name, item.ino); !room) return std::unexpected(room.error());
    auto updated = store.update(item);
    if (before.parent != item.parent || before.name != item.name) replica_.tell(before);
    replica_.tell(item);
    return updated;
  }
  // Deleted here and taken by the host after this record was made.
  if (replica_.settledSince(id, mark)) {
    raced.push_back(id);
    return {};
  }
  ReplicaItem item;
  takeRemote(item, remote);
  // Made here, its answer still on its way: the answer settles it.
  if (replica_.creationOnItsWay(item.parent, item.name, id)) return {};
  // Only items of folders already looked at are kept; the others come with
  // their folder's first listing.
  auto parent = store.byId(item.parent);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent || !(*parent)->listed) return {};
  auto room = makeRoomFor(item.parent, item.name, 0);
  if (!room) return std::unexpected(room.error());
  if (!*room) {
    replica_.passOver(item.parent, item.name, id);
    return {};
  }
  auto ino = store.insert(item);
  if (!ino) return std::unexpected(ino.error());
  item.ino = *ino;
  replica_.tell(item);
  if (item.folder) replica_.frontierStale = true;
  return {};
}

namespace {

// What the host took of a local change after the listing was made is newer
// than the listing: such an item stays as it is, and is not taken for gone
// when the listing does not name it yet.
bool newerHere(SharedReplica& replica, const ReplicaItem& row, std::uint64_t mark) {
  return replica.busy(row) || replica.settledSince(row.id, mark);
}

}  // namespace

namespace {
std::atomic<int> trimsOwed{0};
}  // namespace

void noteFreedMemory(std::size_t listedItems) {
  if (listedItems >= kTrimAfterItems) trimsOwed = kTrimsAfterListing;
}

void returnFreedMemory() {
  int owed = trimsOwed.load();
  while (owed > 0 && !trimsOwed.compare_exchange_weak(owed, owed - 1)) {
  }
  if (owed > 0) ::malloc_trim(0);
}

Result<bool> Reconciler::applyPage(PagedListing& listing, const FileProviderItemList& items) {
  auto& store = replica_.store();
  const ReplicaItem& folder = listing.folder;
  // Removed, or replaced under its ino, while earlier pages came: what
  // follows would have no folder to go in.
  auto now = store.byIno(folder.ino);
  if (!now) return std::unexpected(now.error());
  if (!*now || (*now)->id != folder.id || !(*now)->folder) return false;
  // The names of items made here and not sent yet: only a host's item of
  // one of those needs room made for it (one query a page, over an index of
  // their own, rather than one per item of a large listing).
  std::set<std::string, std::less<>> madeHere;
  auto made = store.createdHere(folder.id);
  if (!made) return std::unexpected(made.error());
  for (const auto& child : *made) madeHere.insert(child.name);
  auto roomFor = [&](const std::string& name, std::int64_t ino) -> Result<bool> {
    if (!madeHere.contains(name)) return true;
    return makeRoomFor(folder.id, name, ino);
  };
  for (const auto& remote : items) {
    ItemIdentifier id = remote->itemIdentifier();
    if (isRoot(id)) continue;
    ++listing.items;
    auto row = store.byId(id);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      listing.seen.push_back((*row)->ino);
      if (newerHere(replica_, **row, listing.mark)) {
        replica_.passedWhileDownloading(**row);
        continue;
      }
      // A folder listed again: what the kernel was told before may be stale.
      if (folder.listed) replica_.tell(**row);
      takeRemote(**row, *remote);
      replica_.dropStaleContents(**row);
      // The listing says where the item is, whatever its record claims.
      (*row)->parent = folder.id;
      if (auto room = roomFor((*row)->name, (*row)->ino); !room) return std::unexpected(room.error());
      if (auto s = store.update(**row); !s) return std::unexpected(s.error());
      if (folder.listed) replica_.tell(**row);
    } else {
      // Deleted here, and the deletion taken after the listing was made.
      // (An item of this identifier that appears later is settled since
      // the listing began, so it is not taken for gone either.)
      if (replica_.settledSince(id, listing.mark)) continue;
      ReplicaItem item;
      takeRemote(item, *remote);
      item.parent = folder.id;
      // Made here, its answer still on its way: the answer settles it.
      if (replica_.creationOnItsWay(item.parent, item.name, id)) continue;
      auto room = roomFor(item.name, 0);
      if (!room) return std::unexpected(room.error());
      if (!*room) {
        replica_.passOver(item.parent, item.name, id);
        continue;
      }
      auto ino = store.insert(item);
      if (!ino) return std::unexpected(ino.error());
      item.ino = *ino;
      listing.seen.push_back(item.ino);
      if (folder.listed) replica_.tell(item);
    }
  }
  return true;
}

Status Reconciler::takePage(PagedListing& listing, const FileProviderItemList& items) {
  auto& store = replica_.store();
  std::size_t seen = listing.seen.size();
  if (auto s = store.begin(); !s) return s;
  if (auto taken = applyPage(listing, items); !taken) {
    store.rollback();
    listing.seen.resize(seen);
    return std::unexpected(taken.error());
  }
  return store.commit();
}

Status Reconciler::finishListing(PagedListing& listing, const FileProviderItemList& items) {
  auto& store = replica_.store();
  const ReplicaItem& folder = listing.folder;
  if (auto s = store.begin(); !s) return s;
  auto body = [&]() -> Status {
    auto taken = applyPage(listing, items);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return {};
    std::sort(listing.seen.begin(), listing.seen.end());
    auto children = store.allChildren(folder.id);
    if (!children) return std::unexpected(children.error());
    // An item the listing does not name may be gone, or moved by another
    // client to a folder that was not listed meanwhile: which, only a look
    // at it tells (Reconciler::settleMissing, without the lock).
    for (const auto& child : *children) {
      if (std::binary_search(listing.seen.begin(), listing.seen.end(), child.ino)) continue;
      if (newerHere(replica_, child, listing.mark))
        replica_.passedWhileDownloading(child);
      else
        listing.missing.push_back(child.id);
    }
    replica_.frontierStale = true;
    replica_.tellListing(folder.ino);
    auto row = store.byIno(folder.ino);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      (*row)->listed = true;
      if (auto s = store.update(**row); !s) return s;
    }
    return {};
  };
  auto s = body();
  // Nothing of the listing is needed any more.
  std::vector<std::int64_t>().swap(listing.seen);
  if (!s) {
    store.rollback();
    return s;
  }
  return store.commit();
}

}  // namespace orvik::replica
