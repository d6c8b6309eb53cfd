// Which files of a domain keep their contents here: dropping the local
// copies of synced files to free their room (evict), and the mark that
// keeps an item and everything below it downloaded and current (keep).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fpd/replica/replica_store.h"
#include "fpd/replica/shared_replica.h"
#include "base/error.h"

namespace orvik::replica {

// Under the replica's lock: whether the item's contents are to stay here,
// whatever the domain's policy: it, or a folder above it, is kept, and it
// was not evicted since.
[[nodiscard]] bool keptDownloaded(ReplicaStore& store, const ReplicaItem& item);

// Eviction drops the cache file of a synced file and marks it evicted, so
// that neither the eager policy nor a kept folder above downloads it again
// by itself: only an open of it (or keep) does, which ends the mark. A file
// whose contents the host does not have yet (a change of it queued, refused
// or being sent, made here, open for writing) is never evicted; nor is one
// being downloaded. Whoever has an evicted file open goes on reading the
// copy they opened, whose room is freed once they close it. Evicting an
// item ends the kept marks on it and below it.
//
// Keeping marks the item; what is below a kept folder is kept with it, also
// what appears there later and what moves in, and what moves out is not
// any more. The background work of the engine downloads what is kept and
// lists the kept folders, in a lazy domain too (Crawler and Downloader with
// keptOnly). The marks are in the replica and outlive the service.
//
// Thread-safe: each call takes the replica's mutex and never waits for the
// extension.
class LocalCopies {
 public:
  explicit LocalCopies(SharedReplica& replica);

  // A file below an evicted folder that keeps its local copy, and why.
  struct Skipped {
    std::string path;    // from the domain's root, "/"-separated
    std::string reason;
  };
  struct Eviction {
    std::int64_t files = 0;  // local copies dropped
    std::int64_t bytes = 0;  // their size
    std::vector<Skipped> skipped;
  };
  // Evicts the file, or every file below the folder that can be. A single
  // file that cannot be fails: NSFileProviderErrorUnsyncedEdits when its contents have not
  // reached the host, EBUSY while it is being downloaded.
  [[nodiscard]] Result<Eviction> evict(std::int64_t ino);

  struct Keeping {
    std::int64_t toDownload = 0;  // files at or below the item known to need a download now
  };
  // Marks the item kept and ends the evictions of what is at or below it.
  [[nodiscard]] Result<Keeping> keep(std::int64_t ino);

 private:
  // Why a file must keep its local copy: its contents are not on the host
  // (unsynced), or it is being downloaded.
  struct Stay {
    std::string reason;
    bool unsynced = true;
  };
  // Under the lock: why the file must keep its local copy, if it must.
  std::optional<Stay> mustStay(const ReplicaItem& file);

  SharedReplica& replica_;
};

}  // namespace orvik::replica
