// Taking an accepted change into the replica: the host's identifier and
// version for the item made or changed here, a conflict copy the host made
// of an upload, a name taken on the host, and a creation looked for after
// its answer was lost.
#include "fpd/replica/change_courier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "extension/calls/extension_calls.h"
#include "fpd/replica/change_courier_sent.h"
#include "fpd/replica/digest.h"
#include "fpd/replica/errors.h"
#include "fpd/replica/host_lookups.h"
#include "fpd/replica/names.h"
#include "fpd/replica/transfer_log.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/file_copy.h"

namespace orvik::replica {
namespace {

using Outcome = Outbox::Outcome;

// A name taken on the host gets a new free name this many times before the
// change is refused for good: a host that refuses every name would otherwise be sent
// the change for ever.
constexpr std::int64_t kRenamesForCollisions = 8;

// The host's answer names the item's folder by the identifier that folder
// had when the change went, and the folder may have another here since:
// the host's in place of a local one, or a local one again when the host
// lost the folder and it is being made again. Where the host kept the item
// in the folder it was sent to, the item stays in that folder here, under
// the identifier it has now; taking the answer's would put it in a folder
// no row has any more, from which it could never be sent again.
void keepFolderHere(ReplicaItem& remote, const ItemIdentifier& sentTo, const ReplicaItem& here) {
  if (remote.parent == sentTo) remote.parent = here.parent;
}

}  // namespace

Outcome ChangeCourier::acceptConflict(const PendingChange& change, Sent& sent, ReplicaItem item,
                                      const FileProviderItemRef& answer, bool more) {
  auto& store = replica_.store();
  const std::string before = logName(replica_.pathOf(item));
  ReplicaItem shown = item;
  if (sent.copy) {
    // The user's file is the host's copy of what was written here (later
    // changes go to it), and the item of that name is the host's version,
    // downloaded as any other.
    ReplicaItem copy = item;
    takeRemote(copy, *sent.copy);
    dropDuplicate(copy.id, item.ino);
    item.id = copy.id;
    item.parent = copy.parent;
    item.name = copy.name;
    item.version = copy.version;
    item.size = copy.size;
    item.mtime = copy.mtime;
    item.capabilities = copy.capabilities;
    item.localVersion = copy.version.contentVersion;
    if (!more) item.local = true;
    store.carried(store.update(item));
    replica_.settled(item.id);
    // The copy holds what an earlier attempt sent: what the cache holds now
    // goes to it, unless a later change of the item carries the contents
    // already. A later move or rename does not: the writes made while this
    // change was queued were left to this one, and would stay here alone.
    bool contentsLater = false;
    if (auto later = store.pendingFor(item.ino))
      for (const auto& q : *later)
        contentsLater = contentsLater || (q.fields & NSFileProviderItemContents) != 0;
    if (sent.copyOlder && !contentsLater) {
      PendingChange modify;
      modify.kind = ChangeKind::kModify;
      modify.ino = item.ino;
      modify.fields = NSFileProviderItemContents;
      store.carried(store.addPending(modify));
    }
    ReplicaItem theirs;
    takeRemote(theirs, *answer);
    if (auto clash = store.child(theirs.parent, theirs.name); clash && !*clash) {
      if (auto ino = store.insert(theirs)) {
        theirs.ino = *ino;
        replica_.tell(theirs);
      }
    }
    replica_.tell(shown);
    replica_.tell(item);
    replica_.log("sync: " + before + " was changed on the host meanwhile; what was written here is now " +
                 logName(replica_.pathOf(item)) + " beside it");
    return Outcome::accepted();
  }
  // The copy was not found (another client moved or deleted it at once, or
  // its folder could not be listed): the item is the host's, whose contents
  // the cache does not hold; the copy, if anywhere, comes with the host's
  // changes. It is where the host has it, as after any change the host
  // took, unless a move of it here is still to go: another client may have
  // moved it, and that report passed over it while this change was on its
  // way.
  ReplicaItem remote = item;
  takeRemote(remote, *answer);
  keepFolderHere(remote, sent.item.parent, item);
  item.version = remote.version;
  item.size = remote.size;
  item.mtime = remote.mtime;
  const bool moved = !more && (remote.parent != item.parent || remote.name != item.name);
  if (moved) {
    replica_.store().carried(reconciler_.makeRoomFor(remote.parent, remote.name, item.ino));
    item.parent = remote.parent;
    item.name = remote.name;
  }
  store.carried(store.update(item));
  replica_.settled(item.id);
  if (moved) {
    replica_.tell(shown);
    replica_.tell(item);
  }
  replica_.tellContents(item);
  replica_.log("sync: " + before + " was changed on the host meanwhile; what was written here is kept beside it there");
  (void)change;
  return Outcome::accepted();
}

// Another item has the name on the host where the item passes through:
// it passes under a free name there, which its next move starts from, and
// that move takes the user's name along. Nothing here is called by the
// free name.
Outcome ChangeCourier::settlePassingCollision(PendingChange change, Sent& sent, ReplicaItem item) {
  auto& store = replica_.store();
  auto passing = passingPlace(store, change, item);
  if (!passing || passing->name != sent.item.name || !sent.namesKnown || !sent.hostNames.contains(passing->name)) {
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  if (++renamed_[change.seq] > kRenamesForCollisions) {
    renamed_.erase(change.seq);
    return keepRefused(std::move(change), item);
  }
  std::string free =
      freeName(passing->name, [&](std::string_view name) { return sent.hostNames.contains(std::string(name)); });
  store.carried(store.setOrigin(passing->next.seq, passing->parent, free));
  passing->next.fields |= NSFileProviderItemFilename;
  store.carried(store.updatePending(passing->next));
  store.carried(store.updatePending(change));
  return {Outcome::Queue::kDone, false};
}

// rename() and mkdir() that a caller waits for fail with EEXIST, as on a
// disk where the name was taken: nothing the user wrote is in them.
Outcome ChangeCourier::refuseWaitedClash(const PendingChange& change, ReplicaItem item) {
  auto& store = replica_.store();
  store.carried(store.removePending(change.seq));
  replica_.uncertain.erase(change.seq);
  ReplicaItem shown = item;
  if (change.kind == ChangeKind::kCreate) {
    store.carried(store.remove(item.ino));
  } else {
    item.name = change.oldName;
    item.parent = change.oldParent;
    store.carried(store.update(item));
  }
  replica_.tell(shown);
  if (change.kind != ChangeKind::kCreate) replica_.tell(item);
  // The folder is listed again on its next look, so that the host's item
  // of that name shows.
  if (auto parent = store.byId(shown.parent); parent && *parent && (*parent)->state == ItemState::kSynced) {
    (*parent)->listed = false;
    store.carried(store.update(**parent));
  }
  return Outcome::refused();
}

Outcome ChangeCourier::keepUnderFreeName(PendingChange change, Sent& sent, ReplicaItem item,
                                         const std::vector<ReplicaItem>& siblings, bool waited) {
  auto& store = replica_.store();
  // Both are kept: the item made here goes under a free name.
  auto taken = [&](std::string_view name) {
    if (sent.hostNames.contains(std::string(name))) return true;
    for (const auto& sibling : siblings)
      if (sibling.ino != item.ino && sibling.name == name) return true;
    return false;
  };
  ReplicaItem shown = item;
  item.name = freeName(item.name, taken);
  store.carried(store.update(item));
  // A move sent without its name would go on clashing with the old one:
  // the free name goes with it.
  if (change.kind == ChangeKind::kModify) change.fields |= NSFileProviderItemFilename;
  replica_.settled(item.id);
  // The host's item of that name may have been left out of a listing for
  // this one's sake (Reconciler::makeRoomFor): the folder is listed again.
  if (auto parent = store.byId(item.parent); parent && *parent && (*parent)->state == ItemState::kSynced) {
    (*parent)->listed = false;
    store.carried(store.update(**parent));
  }
  store.carried(store.updatePending(change));
  replica_.tell(shown);
  replica_.tell(item);
  replica_.log("sync: the host has another item named " + logName(replica_.pathOf(shown)) +
               "; the one made here is kept as " + logName(replica_.pathOf(item)) + " and sent again");
  // A close that waits hears that its file is not where it was written.
  return {Outcome::Queue::kDone, waited && sent.contents.has_value()};
}

Outcome ChangeCourier::settleCollision(PendingChange change, Sent& sent, ReplicaItem item, bool waited) {
  auto& store = replica_.store();
  if (change.kind == ChangeKind::kCreate && sent.twin) {
    // A listing made while an earlier attempt's answer was lost may have
    // shown that item under a row of its own, which the user then wrote
    // to, moved or removed: the item is that file now, and dropped as a
    // duplicate, what the user did to it would be lost. This one is
    // another item, made beside it.
    if (auto other = store.byId(sent.twin->itemIdentifier()); other && *other && (*other)->ino != item.ino) {
      auto changes = store.pendingFor((*other)->ino);
      if (replica_.writers.contains((*other)->ino) || replica_.written.contains((*other)->ino) || !changes ||
          !changes->empty())
        sent.twin.reset();
    }
  }
  if (change.kind == ChangeKind::kCreate && sent.twin) {
    // The host has this very item already (an earlier creation whose answer
    // was lost, or the same bytes from elsewhere): it is taken as it is.
    replica_.log("sync: " + logName(replica_.pathOf(item)) + " was on the host already and is taken as it is there");
    return accept(change, sent, std::move(item), sent.twin);
  }
  if (sent.passing) return settlePassingCollision(std::move(change), sent, std::move(item));
  bool renameOnly = change.kind == ChangeKind::kModify &&
                    (change.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0 &&
                    (change.fields & NSFileProviderItemContents) == 0;
  if (change.kind == ChangeKind::kModify && (sent.fields & NSFileProviderItemParentItemIdentifier) != 0 &&
      (sent.fields & NSFileProviderItemFilename) == 0 && (!sent.namesKnown || !sent.hostNames.contains(item.name))) {
    // A move sent without its name keeps the name the host has for the
    // item, which another client may have changed: then it is that name
    // that clashes where it goes, not the one here, and the move would
    // clash for ever. It goes again at once with the name the user sees (a
    // caller waiting for the rename hears of no clash: there is none here).
    change.fields |= NSFileProviderItemFilename;
    store.carried(store.updatePending(change));
    return {Outcome::Queue::kDone, false};
  }
  auto siblings = store.children(item.parent);
  if (!siblings) return keepRefused(std::move(change), item);
  bool emptyFolder = false;
  if (item.folder) {
    auto inside = store.allChildren(item.id);
    emptyFolder = inside && inside->empty();
  }
  if (waited && (renameOnly || (change.kind == ChangeKind::kCreate && emptyFolder)))
    return refuseWaitedClash(change, std::move(item));
  // A change that names nothing cannot clash with a name; nor can a name
  // the host does not show (a host that answers so for a while). The item
  // keeps its name and goes again later, after a wait that doubles.
  bool names = change.kind == ChangeKind::kCreate ||
               (change.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0;
  if (!names || !sent.namesKnown || !sent.hostNames.contains(item.name)) {
    const bool first = change.attempts <= 1 || change.lastError != refusalText(*sent.error);
    store.carried(store.updatePending(change));
    if (first)
      replica_.log("sync: the host does not take " + logName(replica_.pathOf(item)) + " for now (" + change.lastError +
                   "); it is sent again later");
    return Outcome::held(waited && sent.contents.has_value());
  }
  if (++renamed_[change.seq] > kRenamesForCollisions) {
    renamed_.erase(change.seq);
    return keepRefused(std::move(change), item);
  }
  return keepUnderFreeName(std::move(change), sent, std::move(item), *siblings, waited);
}

Outcome ChangeCourier::settleOwnCreation(const PendingChange& change, Sent& sent, ReplicaItem item) {
  auto& store = replica_.store();
  if (sent.error && !isFileProvider(*sent.error, NSFileProviderErrorNoSuchItem)) {
    // Nothing can be told about the host's folder now: looked at again later.
    PendingChange kept = change;
    kept.attempts += 1;
    kept.lastError = refusalText(*sent.error);
    store.carried(store.updatePending(kept));
    return hostUnreachable(*sent.error) ? Outcome::stopped() : Outcome::held(false);
  }
  replica_.uncertain.erase(change.seq);
  store.carried(store.removePending(change.seq));
  if (sent.twin) {
    // A row the replica had before this item was made here (a lower ino),
    // or a folder that holds items here (this one was empty when the user
    // removed it), is another item, which the host happens to hold under
    // the same name (another client put a folder there, and the host took
    // the creation for that folder): the user still has it, maybe with
    // changes inside, and deleting it on the host would take it from them.
    if (auto known = store.byId(sent.twin->itemIdentifier()); known && *known && (*known)->ino != item.ino) {
      auto inside = (*known)->folder ? store.allChildren((*known)->id) : Result<std::vector<ReplicaItem>>{};
      if ((*known)->ino < item.ino || !inside || !inside->empty()) sent.twin = nullptr;
    }
  }
  if (sent.twin) {
    // A listing made while the creation's answer was lost may have shown
    // that item under a row of its own, which the user then wrote to,
    // moved or removed: the item is that file now, and what the user did
    // to it goes to the host with its own changes. Deleted on the host
    // here, and its row dropped as a duplicate, the user's later write
    // would be lost; this row goes here alone instead.
    if (auto other = store.byId(sent.twin->itemIdentifier()); other && *other && (*other)->ino != item.ino) {
      auto changes = store.pendingFor((*other)->ino);
      if (replica_.writers.contains((*other)->ino) || replica_.written.contains((*other)->ino) || !changes ||
          !changes->empty())
        sent.twin.reset();
    }
  }
  if (sent.twin) {
    // The earlier creation reached the host: the deletion queued behind
    // this goes to that item. A row that the host's changes made for it
    // meanwhile is the same item, deleted here.
    ItemIdentifier old = item.id;
    dropDuplicate(sent.twin->itemIdentifier(), item.ino);
    takeRemote(item, *sent.twin);
    item.state = ItemState::kDeletedLocally;
    store.carried(store.update(item));
    store.carried(store.reparent(old, item.id));
    return Outcome::accepted();
  }
  // The host never got it: the deletion has nothing to do.
  if (auto changes = store.pendingFor(item.ino))
    for (const auto& q : *changes) store.carried(store.removePending(q.seq));
  ::unlink(replica_.cachePath(item.ino).c_str());
  store.carried(store.remove(item.ino));
  return Outcome::accepted();
}

bool ChangeCourier::creationLostItsFolder(const PendingChange& change, const Sent& sent, const ReplicaItem& item,
                                          const FileProviderItemRef& answer) {
  if (change.kind != ChangeKind::kCreate || !answer || item.parent == sent.item.parent) return false;
  auto& store = replica_.store();
  // No folder here has the identifier the creation went to any more: the
  // host lost that folder while the creation was on its way, and it was
  // made again in its place under another. The host made the item in the
  // folder it lost, and it went with it (unless another client moved it
  // out first, which a look at it tells): taking its identifier would
  // leave the folder made here claiming an item the host no longer has,
  // never sent again. The creation goes again, to the folder made in its
  // place, as one refused for that folder would.
  if (auto went = store.byId(sent.item.parent); went && !*went) {
    replica_.lookAgainLater(answer->itemIdentifier());
    return true;
  }
  return false;
}

// The change and those it carried are done, and so are contents refused
// for good before, which these overtake.
void ChangeCourier::dropSettledChanges(const PendingChange& change, const Sent& sent, bool contents) {
  auto& store = replica_.store();
  replica_.uncertain.erase(change.seq);
  renamed_.erase(change.seq);
  store.carried(store.removePending(change.seq));
  // Later moves and renames that this one carried are done.
  for (auto seq : sent.carried) store.carried(store.removePending(seq));
  if (contents) {
    // Contents the host refused for good before are overtaken by these.
    if (auto older = store.pendingFor(change.ino))
      for (const auto& q : *older)
        if (q.refused && q.seq < change.seq && (q.fields & NSFileProviderItemContents) != 0)
          store.carried(store.removePending(q.seq));
  }
}

void ChangeCourier::queueMoveFromTwin(const PendingChange& change, const ReplicaItem& item,
                                      const FileProviderItem& twin) {
  if (change.oldParent.empty() || (change.oldParent == item.parent && change.oldName == item.name)) return;
  auto& store = replica_.store();
  // What an earlier attempt made is on the host where that attempt went,
  // and the user renamed or moved the file since: the item is that one,
  // and the rename goes after it.
  PendingChange move;
  move.kind = ChangeKind::kModify;
  move.ino = item.ino;
  if (twin.filename() != item.name) move.fields |= NSFileProviderItemFilename;
  if (twin.parentItemIdentifier() != item.parent) move.fields |= NSFileProviderItemParentItemIdentifier;
  move.oldParent = twin.parentItemIdentifier();
  move.oldName = twin.filename();
  if (move.fields != 0) store.carried(store.addPending(move));
}

// Whether a folder just made was on the host already, and is listed on
// its next look for what else is in it. A host takes the creation of a
// folder under a name it has one of as that folder, so the answer alone
// does not tell: it is
// the twin found after a collision, a folder a report named (and left
// out for this one) before the answer did, a folder the replica knew
// already under another row (one whose deletion the host refused, say,
// and that came back beside the user's new folder of its name), or any
// folder made in one not listed here yet, whose names nothing here knows.
// What the host's changes said was in such a folder was passed over, its
// folder unknown here then, and no later change names it again.
bool ChangeCourier::hostHadFolder(const Sent& sent, const ReplicaItem& item, const FileProviderItemRef& answer,
                                  bool knownBefore) {
  auto& store = replica_.store();
  bool had = answer == sent.twin || knownBefore || replica_.leftOutBefore(item.id);
  if (!had) {
    auto parent = store.byId(item.parent);
    had = parent && *parent && !(*parent)->listed;
  }
  return had;
}

// Creations refused because this folder was not on the host go now.
void ChangeCourier::releaseRefusedChildren(const ReplicaItem& folder) {
  auto& store = replica_.store();
  if (auto children = store.allChildren(folder.id))
    for (const auto& child : *children)
      if (auto queued = store.pendingFor(child.ino))
        for (auto q : *queued)
          if (q.refused && q.kind == ChangeKind::kCreate) {
            q.refused = false;
            store.carried(store.updatePending(q));
          }
}

// The host took the change: the item gets the host's identifier, version
// and place, and its cache the host's version when it holds what was sent.
// Kept whole past its parts: the order of those steps matters, each reading
// what the one before left in the row.
Outcome ChangeCourier::accept(const PendingChange& change, Sent& sent, ReplicaItem item,
                              const FileProviderItemRef& answer) {
  auto& store = replica_.store();
  if (creationLostItsFolder(change, sent, item, answer)) return Outcome::accepted();
  const bool contents = sent.contents || sent.hostHasContents;
  dropSettledChanges(change, sent, contents);
  if (change.kind == ChangeKind::kCreate && answer && answer == sent.twin) queueMoveFromTwin(change, item, *answer);
  auto later = store.pendingFor(change.ino);
  bool more = !later || !later->empty();
  if (change.kind == ChangeKind::kDelete) {
    replica_.settled(item.id);
    replica_.store().carried(reconciler_.removeTree(item));
    return Outcome::accepted();
  }
  if (!answer) return Outcome::accepted();
  if (sent.conflict && contents) return acceptConflict(change, sent, std::move(item), answer, more);
  ItemIdentifier oldId = item.id;
  ReplicaItem remote = item;
  takeRemote(remote, *answer);
  keepFolderHere(remote, sent.item.parent, item);
  bool knownBefore = false;  // the replica had the host's item under another row
  if (remote.id != oldId) {
    // The host's identifier replaces the local one; a row that a change
    // listing already made for it is the same item.
    if (auto other = store.byId(remote.id); other && *other && (*other)->ino != item.ino) knownBefore = true;
    dropDuplicate(remote.id, item.ino);
    store.carried(store.reparent(oldId, remote.id));
  }
  ReplicaItem shown = item;
  item.id = remote.id;
  item.version = remote.version;
  item.size = item.folder ? 0 : remote.size;
  item.mtime = remote.mtime;
  item.capabilities = remote.capabilities;
  // Made in a folder this replica no longer has: the host lost that folder
  // while the creation was on its way, and it was made again here with
  // this item in it, under an identifier of its own. Placed in the folder
  // the answer names, the item would be in none here, left for good with
  // its cache file; it stays where it is, and is settled below as any
  // item the host had in that folder.
  bool folderGone = false;
  if (!more && change.kind == ChangeKind::kCreate && remote.parent != item.parent) {
    auto there = store.byId(remote.parent);
    folderGone = there && !*there;
  }
  if (!more && !folderGone) {
    item.name = remote.name;
    item.parent = remote.parent;
  }
  // Deleted here while its creation was on its way: it stays deleted, and
  // the deletion queued behind goes to the host's item.
  if (change.kind == ChangeKind::kCreate && item.state == ItemState::kCreatedLocally) item.state = ItemState::kSynced;
  if (item.folder && change.kind == ChangeKind::kCreate && item.listed && hostHadFolder(sent, item, answer, knownBefore)) {
    item.listed = false;
    replica_.frontierStale = true;
  }
  // The cache holds what was sent, unless the item was deleted here since:
  // the deletion dropped whatever was written after, so that should the
  // host refuse it, the cache does not pass for this version.
  if (contents && item.state != ItemState::kDeletedLocally && !sent.unconfirmed)
    item.localVersion = remote.version.contentVersion;
  if (contents && !more) {
    // What was uploaded is what the cache holds, unless written since.
    item.local = true;
  }
  store.carried(store.update(item));
  replica_.settled(item.id);
  if (sent.twinOlder) {
    // The host had what an earlier attempt sent: what was written here
    // since goes after it, on its version.
    PendingChange modify;
    modify.kind = ChangeKind::kModify;
    modify.ino = item.ino;
    modify.fields = NSFileProviderItemContents;
    store.carried(store.addPending(modify));
  }
  if (folderGone) {
    // It goes with the folder the host lost, unless it is being written
    // here (then it is made again in the folder here, as what else was
    // kept there). Another client may have moved it out of that folder
    // first: its identifier is asked for again, and the host's item shows
    // where the host has it now.
    replica_.lookAgainLater(item.id);
    replica_.store().carried(reconciler_.dropRemote(item));
    return Outcome::accepted();
  }
  if (change.kind == ChangeKind::kCreate && item.folder) releaseRefusedChildren(item);
  // The host put it under another name (a collision it resolved).
  if (item.name != shown.name || item.parent != shown.parent) {
    replica_.tell(shown);
    replica_.tell(item);
  }
  return Outcome::accepted();
}

}  // namespace orvik::replica
