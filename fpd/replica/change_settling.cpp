// Taking the host's answer to a sent change into the replica: what a
// refusal does to the change and the item, the item gone from the host,
// and a creation renamed while it was on its way.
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

}  // namespace

Outcome ChangeCourier::settle(const PendingChange& pending, Outbox::Parcel& parcel, bool waited) {
  auto& sent = static_cast<Sent&>(parcel);
  auto path = [&] {
    auto row = replica_.store().byIno(pending.ino);
    return row && *row ? logName(replica_.pathOf(**row)) : std::string("an item");
  };
  if (sent.unrecorded) {
    replica_.log("sync: what goes for " + path() + " could not be recorded (" + sent.unrecorded->localizedDescription() +
                 "); it waits");
    return Outcome::held(false);
  }
  // What the answer changes in the replica is one transaction: should any
  // of its writes fail, none is made, and the change goes again as one
  // that may have reached the host.
  ReplicaStore::Batch batch(replica_.store());
  Outcome outcome = settleAnswer(pending, sent, waited);
  if (auto committed = batch.commit(); !committed) {
    replica_.log("sync: the answer for " + path() + " could not be recorded (" + committed.error().localizedDescription() +
                 "); the change goes again");
    replica_.uncertain.insert(pending.seq);
    outcome = Outcome::held(false);
  }
  replica_.creationSettled(pending.seq);
  if (outcome.queue != Outcome::Queue::kDone && requeueRenamedCreation(pending, sent))
    return {Outcome::Queue::kDone, outcome.tell};
  return outcome;
}

bool ChangeCourier::requeueRenamedCreation(const PendingChange& pending, const Sent& sent) {
  // A file renamed while its creation was on its way (an editor's save:
  // the temporary file renamed over the file it replaces) is queued behind
  // whatever the rename freed its new name with, the deletion of the
  // replaced file, only once that creation is over (SyncEngine::rename).
  // Held or stopped instead, it would go again first, under the new name,
  // find the name still taken on the host and be kept under a free one
  // ("name (2)") beside the file it replaced. It goes to the back of the
  // queue now, as it would have then, with the item's later changes
  // after it; its moves are carried by it, as it goes with the item's name.
  if (pending.kind != ChangeKind::kCreate || sent.lookForOwn) return false;
  auto& store = replica_.store();
  auto row = store.byIno(pending.ino);
  if (!row || !*row || (*row)->folder || (*row)->state != ItemState::kCreatedLocally) return false;
  if ((*row)->parent == sent.item.parent && (*row)->name == sent.item.name) return false;
  auto queued = store.pendingFor(pending.ino);
  if (!queued) return false;
  auto creation = std::find_if(queued->begin(), queued->end(),
                               [&](const PendingChange& q) { return q.seq == pending.seq; });
  if (creation == queued->end() || creation->refused) return false;
  // One transaction: a store that cannot take the copies (a full disk)
  // leaves the changes where they were rather than lose one.
  ReplicaStore::Batch batch(store);
  std::vector<std::pair<std::int64_t, std::int64_t>> moved;  // old seq, new seq
  for (const auto& q : *queued) {
    if (q.seq < pending.seq || (q.seq != pending.seq && q.kind == ChangeKind::kModify && (q.fields & ~kPlace) == 0))
      continue;
    PendingChange again = q;
    again.seq = 0;
    auto added = store.addPending(again);
    if (!added) return false;
    moved.emplace_back(q.seq, *added);
  }
  for (const auto& q : *queued)
    if (q.seq >= pending.seq) store.carried(store.removePending(q.seq));
  if (auto committed = batch.commit(); !committed) {
    replica_.log("sync: a renamed creation could not be queued again (" + committed.error().localizedDescription() +
                 "); it goes as it is");
    return false;
  }
  for (const auto& [was, now] : moved) {
    if (replica_.uncertain.erase(was) == 0) continue;
    replica_.uncertain.insert(now);
    // What the attempt may have made is still this creation's, where that
    // attempt went: the host's changes that name it meanwhile leave it to
    // the creation, rather than show it here as another client's file (the
    // temporary file of a save back beside the file it replaced).
    if (was == pending.seq) replica_.creationSent(now, sent.item.parent, sent.item.name);
  }
  renamed_.erase(pending.seq);
  return true;
}

// What an answer does to the change and the item: accepted, or what its
// refusal comes to. Kept whole: it is the one table of the refusals, read in
// the order they are decided.
Outcome ChangeCourier::settleAnswer(const PendingChange& pending, Sent& sent, bool waited) {
  auto& store = replica_.store();
  PendingChange change = pending;
  ReplicaItem item = sent.item;
  // The replica as it is now: the item may have been renamed meanwhile.
  if (auto now = store.byIno(change.ino); now && *now) item = std::move(**now);
  if (sent.lookForOwn) return settleOwnCreation(change, sent, std::move(item));
  if (!sent.error && sent.copyUnknown) {
    // The host put the upload beside its own version, and where that copy
    // is could not be told. Taken now, the item would be the host's, and a
    // later change of it would go over the other client's version (with
    // the same bytes as the copy, unless written since). It goes again as
    // one that may have reached the host, which first looks for the copy.
    replica_.uncertain.insert(change.seq);
    change.attempts += 1;
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  if (!sent.error) return accept(change, sent, std::move(item), sent.answer);
  if (sent.ownBase && item.version.contentVersion == sent.baseBefore.contentVersion) {
    // The host's version is one of ours (what an earlier attempt sent, its
    // answer never come, or what the cache holds): the item's base from
    // now on, as that attempt's answer would have made it. Left at the old
    // base, the next attempt would send the contents beside themselves as
    // a conflict copy whenever the host cannot be
    // asked for its version first, and so would a later change of the
    // item, which knows nothing of what this one sent.
    if (item.localVersion == item.version.contentVersion) item.localVersion = sent.ownBase->contentVersion;
    item.version = *sent.ownBase;
    store.carried(store.update(item));
  }
  const Error error = *sent.error;
  const std::string before = change.lastError;
  change.attempts += 1;
  change.lastError = refusalText(error);
  if (change.kind == ChangeKind::kCreate && item.state == ItemState::kDeletedLocally &&
      classify(error) != Refusal::kAway && classify(error) != Refusal::kCollision) {
    // Deleted here while its creation was on its way, which the host then
    // refused: only a look at the host tells whether an earlier attempt got
    // there after all. The creation goes again as that look (the item is
    // deleted here), which deletes it here alone when it is not there: a
    // deletion of an identifier the host never gave would be refused, and
    // bring the item back.
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  const bool contents = sent.contents.has_value();
  const std::string path = logName(replica_.pathOf(item));
  switch (classify(error)) {
    case Refusal::kAway:
      replica_.uncertain.insert(change.seq);
      store.carried(store.updatePending(change));
      return Outcome::stopped();
    case Refusal::kAuthentication:
      store.carried(store.updatePending(change));
      if (before != change.lastError)
        replica_.log("sync: " + path + " waits: the host did not take the extension's authentication: " +
                     change.lastError);
      return Outcome::stopped(waited && contents);
    case Refusal::kSpace:
      store.carried(store.updatePending(change));
      if (before != change.lastError)
        replica_.log("sync: " + path + " waits for room: " + change.lastError);
      return Outcome::held(waited && contents);
    case Refusal::kCollision:
      if (change.kind != ChangeKind::kDelete) return settleCollision(std::move(change), sent, std::move(item), waited);
      break;
    case Refusal::kGone:
    case Refusal::kOther:
      break;
  }
  if (change.kind == ChangeKind::kDelete && sent.hostRecordUnknown) {
    // Where it would come back is not known now: the deletion is asked for
    // again later.
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  replica_.uncertain.erase(change.seq);
  if (change.kind == ChangeKind::kDelete) return settleRefusedDeletion(std::move(change), sent, std::move(item), path);
  if (isFileProvider(error, NSFileProviderErrorNoSuchItem)) return settleGone(std::move(change), sent, std::move(item));
  return settleRefusedForGood(std::move(change), std::move(item), waited, path);
}

// A deletion the host refused, or found already made: the item comes
// back as the host still has it, or goes.
Outcome ChangeCourier::settleRefusedDeletion(PendingChange change, Sent& sent, ReplicaItem item,
                                             const std::string& path) {
  auto& store = replica_.store();
  store.carried(store.removePending(change.seq));
  // Already gone on the host: the deletion has happened.
  if (isFileProvider(*sent.error, NSFileProviderErrorNoSuchItem)) {
    replica_.store().carried(reconciler_.removeTree(item));
    return Outcome::accepted();
  }
  // Refused: the item comes back as the host still has it (where it is
  // there, as changed there), as the platform brings a refused deletion
  // back.
  ReplicaItem shown = item;
  item.state = ItemState::kSynced;
  if (sent.hostRecord) takeRemote(item, *sent.hostRecord);
  // Its place may have been taken here since (a file moved over it, the
  // move still to go): what comes back keeps the host's name.
  replica_.store().carried(reconciler_.makeRoomFor(item.parent, item.name, item.ino, true));
  // What was written here and dropped with the deletion is not the
  // host's version (removeLocked): that version is downloaded again.
  // A file still open for writing, or with contents still on their way
  // (sent before the deletion, without an answer yet), keeps its cache:
  // what it holds goes to the host.
  if (!replica_.busy(item)) replica_.dropStaleContents(item);
  store.carried(store.update(item));
  replica_.tell(shown);
  replica_.tell(item);
  replica_.log("sync: the host refused to delete " + path + ", which is back" +
               (item.parent != shown.parent || item.name != shown.name ? " as " + logName(replica_.pathOf(item))
                                                                       : std::string()) +
               ": " + change.lastError);
  return Outcome::refused();
}

// A change the host refused for good: a rename or an empty folder's
// creation that a caller waits for leaves nothing made, a move is put back
// where it was, and anything else is kept refused, holding what the user
// made here.
Outcome ChangeCourier::settleRefusedForGood(PendingChange change, ReplicaItem item, bool waited,
                                            const std::string& path) {
  auto& store = replica_.store();
  bool renameOnly = change.kind == ChangeKind::kModify && (change.fields & NSFileProviderItemContents) == 0 &&
                    (change.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0;
  auto children = item.folder ? store.allChildren(item.id) : Result<std::vector<ReplicaItem>>{};
  bool emptyFolder = item.folder && children && children->empty();
  if (waited && (renameOnly || (change.kind == ChangeKind::kCreate && emptyFolder))) {
    // A failed rename or mkdir that a caller waits for leaves nothing made:
    // neither holds a byte the user wrote.
    store.carried(store.removePending(change.seq));
    if (change.kind == ChangeKind::kCreate) {
      replica_.tell(item);
      store.carried(store.remove(item.ino));
      return Outcome::refused();
    }
    ReplicaItem shown = item;
    item.name = change.oldName;
    item.parent = change.oldParent;
    store.carried(store.update(item));
    // What the host reported of the item while the rename was on its way
    // was passed over for it, and no answer of the host's brings it now.
    replica_.askAgain(item.id);
    replica_.tell(shown);
    replica_.tell(item);
    return Outcome::refused();
  }
  if (renameOnly) {
    // A move the host refused for good is put back where it was, as the
    // platform does, when nothing else of the item waits and the place is
    // free: it held no byte of the user's.
    auto later = store.pendingFor(item.ino);
    auto there = store.child(change.oldParent, change.oldName);
    auto folder = store.byId(change.oldParent);
    if (later && later->size() == 1 && there && !*there && folder && *folder &&
        (*folder)->state != ItemState::kDeletedLocally) {
      ReplicaItem shown = item;
      item.name = change.oldName;
      item.parent = change.oldParent;
      store.carried(store.update(item));
      store.carried(store.removePending(change.seq));
      // What the host reported of the item (another client's new contents)
      // while the move was on its way was passed over for it, and the
      // refusal brings no record of the host's: the item is asked for
      // again, or it would pass for the host's version as it was.
      replica_.askAgain(item.id);
      replica_.tell(shown);
      replica_.tell(item);
      replica_.log("sync: the host refused to move " + path + ", which is back at " + logName(replica_.pathOf(item)) +
                   ": " + change.lastError);
      return Outcome::refused();
    }
  }
  return keepRefused(std::move(change), item);
}

Outcome ChangeCourier::settleGone(PendingChange change, Sent& sent, ReplicaItem item) {
  auto& store = replica_.store();
  // A modification whose item another client deleted: what was made or
  // written here is not undone. The item leaves the replica as the host's
  // deletion says, keeping what holds a local change, which becomes a
  // creation again (the one that carries this change).
  if (change.kind == ChangeKind::kModify && sent.itemGone.value_or(false)) {
    replica_.log("sync: " + logName(replica_.pathOf(item)) + " is gone from the host; what was changed here is kept");
    if (auto s = reconciler_.dropRemote(item); !s) return keepRefused(std::move(change), item);
    return Outcome::accepted();
  }
  if (change.kind == ChangeKind::kModify && item.state == ItemState::kDeletedLocally) {
    // Removed here since it went: the deletion queued behind it is the
    // user's last word on the item, and a move or new contents of it have
    // nothing left to carry. Held for the folder it went into, which the
    // host lost and the replica forgot, it waited for a folder that never
    // comes back, and kept the deletion from going for ever.
    store.carried(store.removePending(change.seq));
    return Outcome::accepted();
  }
  if (change.kind == ChangeKind::kModify && !sent.itemGone) {
    // Nothing could be told of the item: looked at again later.
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  if (change.kind == ChangeKind::kModify && item.state == ItemState::kDeletedLocally) {
    // Moved into a folder the host lost, then deleted here: nothing of the
    // move is left to do, and the deletion queued behind it goes to the
    // item where the host has it. The folder left the replica without it
    // (it held nothing else of the user's), so it cannot be made again,
    // and the move would go again at once, for ever.
    (void)store.removePending(change.seq);
    return Outcome::accepted();
  }
  // The folder it goes into is gone from the host: the folder comes back,
  // with what was made or moved into it here, and this change goes again
  // once the folder is there (it waits for the folder's creation).
  auto parent = store.byId(item.parent);
  if (!parent) return keepRefused(std::move(change), item);
  store.carried(store.updatePending(change));
  // Only the folder the change went into: one put in its place since (made
  // again, or the item moved) is sent to as it is.
  if (*parent && (*parent)->state == ItemState::kSynced && !isRoot((*parent)->id) && (*parent)->id == sent.item.parent) {
    replica_.log("sync: the folder of " + logName(replica_.pathOf(item)) +
                 " is gone from the host; it is made again with what was put in it here");
    if (auto s = reconciler_.dropRemote(**parent); !s) return keepRefused(std::move(change), item);
    return Outcome::accepted();
  }
  if (*parent && (*parent)->id != sent.item.parent) return Outcome::accepted();
  // Nothing here changed where it goes (the folder has no row, or is
  // changed here itself): sent again at once it would be refused the same
  // way, for ever, and keep the queue from ending. It waits a while, for
  // the host's changes to say where the folder went.
  return Outcome::held(false);
}

void ChangeCourier::dropDuplicate(const ItemIdentifier& id, std::int64_t ino) {
  auto& store = replica_.store();
  auto other = store.byId(id);
  if (!other || !*other || (*other)->ino == ino) return;
  replica_.tell(**other);
  ::unlink(replica_.cachePath((*other)->ino).c_str());
  store.carried(store.remove((*other)->ino));
}

Outcome ChangeCourier::keepRefused(PendingChange change, const ReplicaItem& item) {
  change.refused = true;
  replica_.uncertain.erase(change.seq);
  renamed_.erase(change.seq);
  replica_.store().carried(replica_.store().updatePending(change));
  replica_.log("sync: " + logName(replica_.pathOf(item)) + " was not accepted by the host and is kept here: " +
               change.lastError);
  return Outcome::refused();
}

}  // namespace orvik::replica
