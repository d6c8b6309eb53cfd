// What each item of a domain's folder is to its user, read from the replica
// alone: synced, waiting to upload, uploading, downloading, not downloaded
// or refused, with the reason when one is known, and the count of each for
// the whole domain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fpd/replica/outbox.h"
#include "fpd/replica/replica_store.h"
#include "fpd/replica/shared_replica.h"
#include "base/error.h"

namespace orvik::replica {

// An item's state, from the first that holds:
//   uploading        a change of it is being sent to the host now.
//   refused          the host refused a change of it for good; the change is
//                    kept with the item, and goes again when the file is
//                    written or renamed (the reason is the host's).
//   waitingToUpload  it was made here, or a change of it is queued: behind
//                    others, while the host is away, or held for the host's
//                    quota, its authentication or room to stage the
//                    contents (the reason, once a send failed, says why).
//   downloading      (files) its contents are being fetched.
//   notDownloaded    (files) the cache holds no copy of the host's version
//                    (never downloaded, evicted, or replaced on the host).
//   synced           what the host has: a folder, or a file whose cache
//                    holds the host's version.
// A folder's state is its own (its creation or rename), not its contents'.
// A file open for writing shows what it was until it is closed, when what
// was written is queued.
enum class SyncState : int {
  kSynced = 0,
  kWaitingToUpload,
  kUploading,
  kDownloading,
  kNotDownloaded,
  kRefused,
};
inline constexpr int kSyncStates = 6;

// "synced", "waitingToUpload", "uploading", "downloading", "notDownloaded",
// "refused".
[[nodiscard]] std::string_view stateName(SyncState state);

struct ItemStatus {
  ReplicaItem item;
  std::string path;  // from the domain's root, "/"-separated; filled in where asked for
  SyncState state = SyncState::kSynced;
  std::string reason;  // the host's refusal, or why a change waits; may be empty
  bool kept = false;   // kept downloaded, by itself or a folder above it
};

struct StateSummary {
  std::array<std::int64_t, kSyncStates> counts{};  // by SyncState
  // The contents not on the host yet that are to be sent (waiting or being
  // sent; not those refused for good).
  std::int64_t bytesWaiting = 0;
};

// Reads states without asking the extension anything: one item costs a
// few indexed reads of the replica, the summary one pass over its items.
// Every member must be called with the replica's mutex held.
class ItemStates {
 public:
  ItemStates(SharedReplica& replica, const Outbox& outbox);

  // keptAbove: whether the folder the item is in is kept, when the caller
  // knows (the items of one folder); otherwise the folders above are read.
  [[nodiscard]] Result<ItemStatus> of(const ReplicaItem& item, std::optional<bool> keptAbove = std::nullopt);
  [[nodiscard]] Result<StateSummary> summary();

 private:
  SharedReplica& replica_;
  const Outbox& outbox_;
};

}  // namespace orvik::replica
