/*
 * Holds the state a domain's sync engine works from and helps decide when a host's report may
 * touch an item made or changed here. A local change that settles raises a count, which a report
 * compares with the mark it began with. A creation sent to the host is remembered by its place; a
 * host item reported there is left out and noted in the store. takeLookAgain later gives the items
 * whose notes are due, and lookedAgain removes those notes. No method here takes `mutex` itself:
 * the caller holds it.
 */
#include "fpd/replica/shared_replica.h"

#include <algorithm>

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "fpd/replica/errors.h"

namespace orvik::replica {

bool isRoot(const ItemIdentifier& id) { return id == NSFileProviderRootContainerItemIdentifier; }

SharedReplica::SharedReplica(Runtime& runtime, std::shared_ptr<ReplicatedExtension> extension,
                             std::unique_ptr<ReplicaStore> store, std::string directory, std::int64_t rootIno,
                             Feedback feedback)
    : mutex(runtime),
      changed(runtime),
      runtime_(runtime),
      directory_(std::move(directory)),
      rootIno_(rootIno),
      feedback_(std::move(feedback)),
      store_(std::move(store)),
      extensionMutex_(runtime),
      extension_(std::move(extension)) {}

std::shared_ptr<ReplicatedExtension> SharedReplica::extension() {
  std::lock_guard lock(extensionMutex_);
  return extension_;
}

void SharedReplica::setExtension(std::shared_ptr<ReplicatedExtension> extension) {
  std::lock_guard lock(extensionMutex_);
  extension_ = std::move(extension);
}

std::string SharedReplica::cachePath(std::int64_t ino) const {
  return directory_ + "/cache/" + std::to_string(ino);
}

Result<ReplicaItem> SharedReplica::existing(std::int64_t ino) {
  auto row = store_->byIno(ino);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->state == ItemState::kDeletedLocally) return failure(ENOENT, "no such item");
  return std::move(**row);
}

// A queue that cannot be read counts as busy, so that the host's word does not overwrite a change
// that could not be seen.
bool SharedReplica::busy(const ReplicaItem& item) {
  if (item.state != ItemState::kSynced || writers.contains(item.ino) || downloading.contains(item.ino)) return true;
  auto changes = store_->pendingFor(item.ino);
  return !changes || !changes->empty();
}

// The root is skipped, being its own parent and so no entry in another folder; an item whose
// parent cannot be found is passed over silently.
void SharedReplica::tell(const ReplicaItem& item) {
  if (!listener || item.ino == rootIno_) return;
  auto parent = store_->byId(item.parent);
  if (parent && *parent) listener({ReplicaChange::Kind::kEntry, (*parent)->ino, item.ino, item.name});
}

void SharedReplica::tellContents(const ReplicaItem& item) {
  if (listener) listener({ReplicaChange::Kind::kContents, 0, item.ino, {}});
}

void SharedReplica::tellListing(std::int64_t folderIno) {
  if (listener) listener({ReplicaChange::Kind::kListing, folderIno, 0, {}});
}

std::uint64_t SharedReplica::beginReport() {
  // Several reports may begin at the same count, so reports_ is a multiset and endReport erases
  // one iterator rather than the value.
  reports_.insert(settles_);
  return settles_;
}

void SharedReplica::endReport(std::uint64_t mark) {
  if (auto it = reports_.find(mark); it != reports_.end()) reports_.erase(it);
  // What no report in flight began before is of no more use.
  std::uint64_t oldest = reports_.empty() ? settles_ : *reports_.begin();
  // With marks 4 and 5 in flight and an item settled at 5, ending 4 leaves 5 as the oldest. The
  // entry goes, since 5 > 5 is false for every report left or yet to begin.
  std::erase_if(settledAt_, [&](const auto& entry) { return entry.second <= oldest; });
}

void SharedReplica::settled(const ItemIdentifier& id) {
  settledAt_[id] = ++settles_;
  // Only a report in flight can ask about a settle, so without one the map is emptied while the
  // count goes on rising.
  if (reports_.empty()) settledAt_.clear();
}

bool SharedReplica::settledSince(const ItemIdentifier& id, std::uint64_t mark) const {
  auto it = settledAt_.find(id);
  return it != settledAt_.end() && it->second > mark;
}

bool SharedReplica::creationMayBeThere(const ReplicaItem& item) {
  if (item.state == ItemState::kSynced || item.parent.starts_with("local-")) return false;
  auto queued = store_->pendingFor(item.ino);
  if (!queued) return false;
  for (const auto& q : *queued)
    if (q.kind == ChangeKind::kCreate && !q.refused && uncertain.contains(q.seq)) return true;
  return false;
}

void SharedReplica::creationSent(std::int64_t seq, const ItemIdentifier& parent, const std::string& name) {
  creationsSent_[seq] = {parent, name};
}

// A change still in `uncertain` keeps its place, so that set must be up to date before this is
// called.
void SharedReplica::creationSettled(std::int64_t seq) {
  if (!uncertain.contains(seq)) creationsSent_.erase(seq);
}

namespace {

// Whether the change is still queued: its answer may yet settle what was
// left out for it. Also when it was refused for good: an earlier attempt
// may have reached the host all the same, and it goes again later.
bool stillToGo(ReplicaStore& store, std::int64_t seq) {
  // A failed read counts as still queued, so that nothing is given up on a doubt.
  auto change = store.pendingChange(seq);
  return !change || *change;
}

}  // namespace

bool SharedReplica::anotherCreationSentTo(const ItemIdentifier& parent, std::string_view name, std::int64_t except) {
  for (const auto& [seq, place] : creationsSent_)
    if (seq != except && place.first == parent && place.second == name && stillToGo(*store_, seq)) return true;
  return false;
}

bool SharedReplica::creationOnItsWay(const ItemIdentifier& parent, std::string_view name,
                                     const ItemIdentifier& hostItem) {
  // Entries whose change left the queue are dropped along the way, but only up to the first match,
  // where the loop ends; the rest wait for a later call.
  for (auto it = creationsSent_.begin(); it != creationsSent_.end();) {
    if (!stillToGo(*store_, it->first)) {
      uncertain.erase(it->first);
      it = creationsSent_.erase(it);
      continue;
    }
    if (it->second.first == parent && it->second.second == name) {
      noteLeftOut(it->first, hostItem);
      return true;
    }
    ++it;
  }
  return false;
}

void SharedReplica::passOver(const ItemIdentifier& parent, std::string_view name, const ItemIdentifier& hostItem) {
  auto mine = store_->child(parent, name);
  if (!mine || !*mine) return;
  auto queued = store_->pendingFor((*mine)->ino);
  if (!queued) return;
  for (const auto& q : *queued)
    if (q.kind == ChangeKind::kCreate) noteLeftOut(q.seq, hostItem);
}

// A note numbered 0 is due at once. Neither 0 nor kAfterDownload can be a change's own number, as
// AUTOINCREMENT starts at 1.
void SharedReplica::lookAgainLater(const ItemIdentifier& hostItem) { noteLeftOut(0, hostItem); }

bool SharedReplica::leftOutBefore(const ItemIdentifier& hostItem) {
  auto left = store_->wasLeftOut(hostItem);
  return left && *left;
}

void SharedReplica::passedWhileDownloading(const ReplicaItem& item) {
  // Of the reasons that make busy() true, the download must be the only one here; a queue that
  // cannot be read leaves no note.
  if (!downloading.contains(item.ino) || item.state != ItemState::kSynced || writers.contains(item.ino)) return;
  auto changes = store_->pendingFor(item.ino);
  if (changes && changes->empty()) noteLeftOut(kAfterDownload, item.id);
}

namespace {

// Whether the note of a host item left out is due: its creation is no
// longer queued, or its download is over.
bool due(SharedReplica& replica, ReplicaStore& store, std::int64_t seq, const ItemIdentifier& id) {
  if (seq == SharedReplica::kAfterDownload) {
    auto row = store.byId(id);
    return row && (!*row || !replica.downloading.contains((*row)->ino));
  }
  return seq == 0 || !stillToGo(store, seq);
}

}  // namespace

// A note (12, A) is due once change 12 has left the queue: A is asked for if the replica does not
// know it, and the note is forgotten if it does. For kAfterDownload it is the reverse. The set
// gives an item noted under several numbers once, and a note whose item cannot be looked up stays
// for the next time.
std::vector<ItemIdentifier> SharedReplica::takeLookAgain() {
  std::set<ItemIdentifier> again;
  auto rows = store_->leftOut();
  if (!rows) return {};
  for (const auto& [seq, id] : *rows) {
    if (!due(*this, *store_, seq, id)) continue;
    auto known = store_->byId(id);
    if (!known) continue;
    // An item whose record waited for its download is asked for while it
    // is known here; the others only while the host's item is not.
    if (seq == kAfterDownload ? known->has_value() : !known->has_value())
      again.insert(id);
    else
      forgetLeftOut(seq, id);
  }
  // Those whose note could not be written are looked at at once: a note
  // not kept would never be due.
  again.insert(unnoted_.begin(), unnoted_.end());
  return {again.begin(), again.end()};
}

void SharedReplica::lookedAgain(const ItemIdentifier& hostItem) {
  auto rows = store_->leftOut();
  if (!rows) return;
  // Only due notes go: one that waits on a creation still queued is kept until that creation is
  // over.
  for (const auto& [seq, id] : *rows)
    if (id == hostItem && due(*this, *store_, seq, id)) forgetLeftOut(seq, id);
  unnoted_.erase(hostItem);
}

void SharedReplica::noteLeftOut(std::int64_t seq, const ItemIdentifier& hostItem) {
  if (auto noted = store_->addLeftOut(seq, hostItem); !noted) {
    log("sync: a host item left out could not be noted (" + noted.error().localizedDescription() +
        "); it is asked for at the next look");
    unnoted_.insert(hostItem);
  }
}

void SharedReplica::forgetLeftOut(std::int64_t seq, const ItemIdentifier& hostItem) {
  // A note that stays is only looked at again.
  if (auto removed = store_->removeLeftOut(seq, hostItem); !removed)
    log("sync: a host item's note could not be removed (" + removed.error().localizedDescription() + ")");
}

std::string SharedReplica::pathOf(const ReplicaItem& item) {
  // Names are gathered from the item upwards and joined in reverse: c in b under the root gives
  // "/b/c", and "/?/c" when b's row is missing.
  std::vector<std::string> names{item.name};
  ItemIdentifier parent = item.parent;
  // Bounded, in case a damaged replica holds a cycle.
  for (int depth = 0; depth < 4096 && !isRoot(parent); ++depth) {
    auto row = store_->byId(parent);
    if (!row || !*row) {
      names.emplace_back("?");
      break;
    }
    names.push_back((*row)->name);
    parent = (*row)->parent;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  return path;
}

// Only the cached file and the caller's copy change; the store's row still says local until the
// caller writes the item back.
void SharedReplica::dropStaleContents(ReplicaItem& item) {
  if (item.folder || !item.local || item.contentsCurrent()) return;
  ::unlink(cachePath(item.ino).c_str());
  item.local = false;
  item.localVersion.clear();
}

}  // namespace orvik::replica
