/*
 * Reduces what the replica knows of an item to one state. The status of a single item and the
 * summary both fill Facts from the item, the running downloads and the pending changes, and let
 * classify choose, so both follow the same rules. The summary first groups the changes of all
 * items, then passes over the items once.
 */
#include "fpd/replica/item_states.h"

#include <map>
#include <utility>
#include <vector>

#include "fpd/replica/local_copies.h"

namespace orvik::replica {
namespace {

// What an item's state is decided by.
struct Facts {
  bool folder = false;
  ItemState state = ItemState::kSynced;
  bool contentsCurrent = false;
  bool downloading = false;
  bool sending = false;  // a change of it is in flight
  bool queued = false;   // a change of it waits to be sent
  bool refused = false;  // a change of it was refused for good
};

// The order of the tests is the rule: a file with a refused rename and a queued write is kRefused,
// but kUploading while either is being sent. Folders leave before the cache is looked at, since a
// false contentsCurrent would make one kNotDownloaded.
SyncState classify(const Facts& facts) {
  if (facts.sending) return SyncState::kUploading;
  if (facts.refused) return SyncState::kRefused;
  if (facts.queued || facts.state == ItemState::kCreatedLocally) return SyncState::kWaitingToUpload;
  if (facts.folder) return SyncState::kSynced;
  if (facts.downloading) return SyncState::kDownloading;
  if (!facts.contentsCurrent) return SyncState::kNotDownloaded;
  return SyncState::kSynced;
}

// Whether a queued change sends the file's contents.
bool carriesContents(const PendingChange& change) {
  return change.kind == ChangeKind::kCreate || (change.fields & NSFileProviderItemContents) != 0;
}

}  // namespace

std::string_view stateName(SyncState state) {
  switch (state) {
    case SyncState::kSynced: return "synced";
    case SyncState::kWaitingToUpload: return "waitingToUpload";
    case SyncState::kUploading: return "uploading";
    case SyncState::kDownloading: return "downloading";
    case SyncState::kNotDownloaded: return "notDownloaded";
    case SyncState::kRefused: return "refused";
  }
  return "synced";
}

ItemStates::ItemStates(SharedReplica& replica, const Outbox& outbox) : replica_(replica), outbox_(outbox) {}

Result<ItemStatus> ItemStates::of(const ReplicaItem& item, std::optional<bool> keptAbove) {
  auto changes = replica_.store().pendingFor(item.ino);
  if (!changes) return std::unexpected(changes.error());
  Facts facts;
  facts.folder = item.folder;
  facts.state = item.state;
  facts.contentsCurrent = item.contentsCurrent();
  facts.downloading = replica_.downloading.contains(item.ino);
  std::string refusal;
  std::string waitsFor;
  for (const auto& change : *changes) {
    // Sending is asked first, so a refused change on its way again counts as being sent, not as
    // refused.
    if (outbox_.sending(change.seq)) {
      facts.sending = true;
    } else if (change.refused) {
      // The oldest refusal is the one the user has to act on first.
      if (!facts.refused) refusal = change.lastError;
      facts.refused = true;
    } else {
      // Only the first queued change can give the reason: if it has 0 attempts and the next has 3,
      // the reason stays empty.
      if (!facts.queued && change.attempts > 0) waitsFor = change.lastError;
      facts.queued = true;
    }
  }
  ItemStatus status;
  status.state = classify(facts);
  if (status.state == SyncState::kRefused) status.reason = std::move(refusal);
  if (status.state == SyncState::kWaitingToUpload) status.reason = std::move(waitsFor);
  // The item's own residency wins over the folder's: a kEvicted item in a kept folder is not kept.
  if (keptAbove)
    status.kept = item.residency == Residency::kKept || (item.residency != Residency::kEvicted && *keptAbove);
  else
    status.kept = keptDownloaded(replica_.store(), item);
  status.item = item;
  return status;
}

Result<StateSummary> ItemStates::summary() {
  auto& store = replica_.store();
  auto all = store.allPending();
  if (!all) return std::unexpected(all.error());
  struct Queued {
    bool sending = false;
    bool queued = false;
    bool refused = false;
    bool contents = false;  // a change that is to be sent carries the contents
  };
  std::map<std::int64_t, Queued> byIno;
  for (const auto& change : *all) {
    Queued& q = byIno[change.ino];
    bool sending = outbox_.sending(change.seq);
    q.sending = q.sending || sending;
    q.refused = q.refused || (change.refused && !sending);
    q.queued = q.queued || (!change.refused && !sending);
    // A queued rename alone leaves this false, so the file's size is not counted as waiting.
    if (!change.refused && carriesContents(change)) q.contents = true;
  }
  StateSummary summary;
  auto counted = store.forEachBrief([&](const ReplicaStore::Brief& brief) {
    Facts facts;
    facts.folder = brief.folder;
    facts.state = brief.state;
    facts.contentsCurrent = brief.contentsCurrent;
    facts.downloading = replica_.downloading.contains(brief.ino);
    auto q = byIno.find(brief.ino);
    if (q != byIno.end()) {
      facts.sending = q->second.sending;
      facts.queued = q->second.queued;
      facts.refused = q->second.refused;
    }
    SyncState state = classify(facts);
    // The state's number is the index, so kSyncStates must grow with the enum, or a new state
    // would be counted past the array's end.
    summary.counts[static_cast<std::size_t>(state)] += 1;
    bool toSend = state == SyncState::kUploading || state == SyncState::kWaitingToUpload;
    // A file made here with no change queued yet has no entry in byIno, so its own state decides.
    bool contents = q != byIno.end() ? q->second.contents : brief.state == ItemState::kCreatedLocally;
    // The size is added once per file, however many changes it has: waiting files of 8 bytes and 1
    // byte give 9, and a refused one adds nothing.
    if (toSend && !brief.folder && contents) summary.bytesWaiting += brief.size;
  });
  if (!counted) return std::unexpected(counted.error());
  return summary;
}

}  // namespace orvik::replica
