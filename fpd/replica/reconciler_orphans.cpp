// What the replica does with items the host no longer has: a tree
// dropped, or kept where it holds changes made here, which are then made
// again on the host as local creations.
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

Status Reconciler::removeTree(const ReplicaItem& item) {
  auto& store = replica_.store();
  if (item.folder) {
    auto children = store.allChildren(item.id);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      // A local change below a folder deleted elsewhere keeps its item, so
      // that nothing not yet sent is lost.
      if (replica_.busy(child)) continue;
      if (auto s = removeTree(child); !s) return s;
    }
  }
  ::unlink(replica_.cachePath(item.ino).c_str());
  return store.remove(item.ino);
}

Result<bool> Reconciler::keepsLocalChange(const ReplicaItem& item, Orphans& orphans, bool top) {
  // Moved here from elsewhere on the host: it is still there, and only
  // its move waits (for the folder to come back). And deleted here with
  // its deletion still to go: wherever the host has it, the deletion goes
  // there (a host that no longer has it says so).
  if (!top && item.state != ItemState::kCreatedLocally && !item.id.starts_with("local-")) {
    auto changes = replica_.store().pendingFor(item.ino);
    if (!changes) return std::unexpected(changes.error());
    for (const auto& change : *changes) {
      bool movedHere = item.state == ItemState::kSynced && change.kind == ChangeKind::kModify &&
                       (change.fields & NSFileProviderItemParentItemIdentifier) != 0 &&
                       !orphans.ids.contains(change.oldParent);
      bool deletionToGo = item.state == ItemState::kDeletedLocally && change.kind == ChangeKind::kDelete;
      if (movedHere || deletionToGo) {
        orphans.movedIn.insert(item.ino);
        orphans.kept.insert(item.ino);
        return movedHere;
      }
    }
  }
  auto& kept = orphans.kept;
  bool keep = false;
  if (item.folder) {
    auto children = replica_.store().allChildren(item.id);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      auto below = keepsLocalChange(child, orphans, false);
      if (!below) return below;
      keep = keep || *below;
    }
  }
  if (!keep && item.state != ItemState::kDeletedLocally) {
    if (item.state == ItemState::kCreatedLocally || replica_.writers.contains(item.ino)) {
      keep = true;
    } else {
      auto changes = replica_.store().pendingFor(item.ino);
      if (!changes) return std::unexpected(changes.error());
      // A file can be sent again only with its contents at hand.
      for (const auto& change : *changes)
        if (change.kind != ChangeKind::kDelete && (item.folder || item.local)) keep = true;
    }
  }
  if (keep) kept.insert(item.ino);
  return keep;
}

Status Reconciler::dropRemote(const ReplicaItem& item) {
  replica_.tell(item);
  Orphans orphans;
  orphans.top = item.ino;
  // The identifiers of what goes with it, to tell what was moved in.
  std::vector<ReplicaItem> walk{item};
  for (std::size_t i = 0; i < walk.size(); ++i) {
    orphans.ids.insert(walk[i].id);
    if (!walk[i].folder) continue;
    auto children = replica_.store().allChildren(walk[i].id);
    if (!children) return std::unexpected(children.error());
    for (auto& child : *children) walk.push_back(std::move(child));
  }
  auto keep = keepsLocalChange(item, orphans, true);
  if (!keep) return std::unexpected(keep.error());
  return settleOrphan(item, orphans);
}

Status Reconciler::settleOrphan(ReplicaItem item, const Orphans& orphans) {
  const auto& kept = orphans.kept;
  if (orphans.movedIn.contains(item.ino)) return {};
  if (!kept.contains(item.ino)) return forget(item, &orphans.movedIn);
  // Only the item the host lost is known to be gone: what was below it may
  // have been moved out by another client first, and the report of that
  // move passed over here for the local change. Made a creation here all
  // the same, it gives up its identifier, which is asked for again, so that
  // the host's item shows where the host has it now.
  if (item.ino != orphans.top && item.state == ItemState::kSynced && !item.id.starts_with("local-"))
    replica_.lookAgainLater(item.id);
  // Top down, so that a folder's creation is queued before its children's.
  if (auto s = makeLocalCreation(item); !s) return s;
  if (!item.folder) return {};
  auto children = replica_.store().allChildren(item.id);
  if (!children) return std::unexpected(children.error());
  for (auto& child : *children)
    if (auto s = settleOrphan(std::move(child), orphans); !s) return s;
  return {};
}

Status Reconciler::forget(const ReplicaItem& item, const std::set<std::int64_t>* spared) {
  auto& store = replica_.store();
  if (item.folder) {
    auto children = store.allChildren(item.id);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      if (spared != nullptr && spared->contains(child.ino)) continue;
      if (auto s = forget(child, spared); !s) return s;
    }
  }
  auto changes = store.pendingFor(item.ino);
  if (!changes) return std::unexpected(changes.error());
  // A change on its way settles against the replica when it comes back.
  for (const auto& change : *changes)
    if (!outbox_.sending(change.seq))
      if (auto s = store.removePending(change.seq); !s) return s;
  ::unlink(replica_.cachePath(item.ino).c_str());
  return store.remove(item.ino);
}

Status Reconciler::makeLocalCreation(ReplicaItem& item) {
  auto& store = replica_.store();
  if (item.state != ItemState::kCreatedLocally) {
    ItemIdentifier old = item.id;
    item.id = "local-" + replica_.runtime().uniqueName();
    item.state = ItemState::kCreatedLocally;
    // Its next host item is the one its creation makes.
    item.madeHere = true;
    item.version = FileProviderItemVersion{};
    if (item.folder) item.listed = true;
    // The host may have put another item under that name meanwhile.
    auto siblings = store.children(item.parent);
    if (!siblings) return std::unexpected(siblings.error());
    auto taken = [&](const std::string& name) {
      return std::any_of(siblings->begin(), siblings->end(),
                         [&](const ReplicaItem& s) { return s.ino != item.ino && s.name == name; });
    };
    std::string name = item.name;
    for (int n = 1; taken(name); ++n)
      name = item.name + (n == 1 ? " (kept)" : " (kept " + std::to_string(n) + ")");
    item.name = std::move(name);
    if (auto s = store.update(item); !s) return s;
    if (auto s = store.reparent(old, item.id); !s) return s;
    replica_.log("sync: " + logName(replica_.pathOf(item)) +
                 " is gone from the host but has local changes; it is kept and sent again");
  }
  return requeueCreation(item);
}

Status Reconciler::requeueCreation(const ReplicaItem& item) {
  auto& store = replica_.store();
  auto changes = store.pendingFor(item.ino);
  if (!changes) return std::unexpected(changes.error());
  // A creation on its way holds the item as it was when it went, not what
  // the user did to it since (a rename, a move into a folder made here, a
  // write): those stay queued behind it, to go after its answer as they
  // would have. Refused for its folder, it is queued again behind that
  // folder and goes as the item is then.
  for (const auto& change : *changes)
    if (change.kind == ChangeKind::kCreate && outbox_.sending(change.seq)) return {};
  // What the changes it replaces sent: an upload whose answer was lost may
  // have landed beside the host's version as a copy before the host's item
  // went, and that copy is then the user's file, not one to make again.
  std::string sent;
  std::int64_t sentAfter = 0;
  for (const auto& change : *changes) {
    if (outbox_.sending(change.seq)) continue;
    sent = withDigests(sent, change.sent);
    sentAfter = firstSentAfter(sentAfter, change.sentAfter);
    if (auto s = store.removePending(change.seq); !s) return s;
    // Whoever waits for it hears that it is kept: the creation carries it.
    outbox_.release(change.seq);
  }
  PendingChange create;
  create.kind = ChangeKind::kCreate;
  create.ino = item.ino;
  create.sent = sent;
  create.sentAfter = sentAfter;
  auto added = store.addPending(create);
  if (!added) return std::unexpected(added.error());
  // Sent as one that may have reached the host: it looks for that copy first.
  if (!sent.empty()) replica_.uncertain.insert(*added);
  return {};
}

}  // namespace orvik::replica
