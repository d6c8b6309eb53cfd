/*
 * Decides which files may lose their cache copy, and carries out evictions and keeps, each as one
 * store transaction. evict and keep take the replica's mutex, look up the item and walk down from
 * it with an explicit stack, updating rows as they go; an error on the way rolls the whole walk
 * back. Cache files are removed only after the commit. keptDownloaded reads the marks that both
 * leave behind, climbing the parents instead of descending.
 */
#include "fpd/replica/local_copies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fpd/replica/errors.h"
#include "fpd/replica/transfer_log.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica {
namespace {

// Folders nest at most this deep in a walk, in case a damaged replica holds
// a cycle.
constexpr int kDeepest = 4096;

}  // namespace

// The item's own mark is looked at first, so a file evicted inside a kept folder gives false. With
// a default mark the parents decide: for a file in a/b where only a is kept, b is passed and a
// gives true. A parent that is missing or cannot be read counts as not kept.
bool keptDownloaded(ReplicaStore& store, const ReplicaItem& item) {
  if (item.residency == Residency::kEvicted) return false;
  if (item.residency == Residency::kKept) return true;
  if (isRoot(item.id)) return false;
  ItemIdentifier up = item.parent;
  for (int depth = 0; depth < kDeepest; ++depth) {
    auto row = store.byId(up);
    if (!row || !*row) return false;
    if ((*row)->residency == Residency::kKept) return true;
    if (isRoot((*row)->id)) return false;
    up = (*row)->parent;
  }
  return false;
}

LocalCopies::LocalCopies(SharedReplica& replica) : replica_(replica) {}

// The order of the checks matters to evict, which picks its error from the first one that holds: a
// file both open for writing and being downloaded is reported as unsynced, not as busy.
std::optional<LocalCopies::Stay> LocalCopies::mustStay(const ReplicaItem& file) {
  if (file.state != ItemState::kSynced) return Stay{"it was made here and has not reached the host yet", true};
  if (replica_.writers.contains(file.ino)) return Stay{"it is open for writing", true};
  // Written (or cut by a truncating open) and not queued yet: the cache
  // holds bytes the host has not had.
  if (replica_.written.contains(file.ino)) return Stay{"it is being written", true};
  auto changes = replica_.store().pendingFor(file.ino);
  // A failed query counts as pending changes, so a copy is not dropped when the store cannot tell.
  if (!changes || !changes->empty()) return Stay{"it has changes that have not reached the host", true};
  if (replica_.downloading.contains(file.ino)) return Stay{"it is being downloaded", false};
  return std::nullopt;
}

Result<LocalCopies::Eviction> LocalCopies::evict(std::int64_t ino) {
  std::lock_guard lock(replica_.mutex);
  auto& store = replica_.store();
  auto top = replica_.existing(ino);
  if (!top) return std::unexpected(top.error());
  if (!top->folder) {
    if (auto stay = mustStay(*top)) {
      std::string text = logName(replica_.pathOf(*top)) + " keeps its local copy: " + stay->reason;
      if (!stay->unsynced) return failure(EBUSY, text);
      Error error = fileProviderError(NSFileProviderErrorUnsyncedEdits);
      error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(text));
      return std::unexpected(std::move(error));
    }
  }
  Eviction eviction;
  std::vector<std::string> dropped;   // cache files to remove once the replica says so
  std::vector<ReplicaItem> evicted;   // to tell the folder
  if (auto s = store.begin(); !s) return std::unexpected(s.error());
  auto body = [&]() -> Status {
    std::vector<std::pair<ReplicaItem, int>> walk{{std::move(*top), 0}};
    while (!walk.empty()) {
      auto [item, depth] = std::move(walk.back());
      walk.pop_back();
      if (item.folder) {
        // Folders go back to the default mark, and only files are marked evicted, so a file that
        // appears here later does not start out under an evicted folder.
        if (item.residency != Residency::kDefault) {
          item.residency = Residency::kDefault;
          if (auto s = store.update(item); !s) return s;
        }
        if (depth >= kDeepest) continue;
        auto children = store.children(item.id);
        if (!children) return std::unexpected(children.error());
        for (auto& child : *children) walk.emplace_back(std::move(child), depth + 1);
        continue;
      }
      // Below a folder, a file that must stay is reported and the walk goes on; a single file was
      // already refused before the transaction began.
      if (auto stay = mustStay(item)) {
        eviction.skipped.push_back({replica_.pathOf(item), std::move(stay->reason)});
        continue;
      }
      // A file without a local copy is still marked evicted below, but adds nothing to the counts.
      if (item.local) {
        struct stat st {};
        if (::stat(replica_.cachePath(item.ino).c_str(), &st) == 0) eviction.bytes += st.st_size;
        eviction.files += 1;
        dropped.push_back(replica_.cachePath(item.ino));
      }
      item.local = false;
      item.localVersion.clear();
      item.residency = Residency::kEvicted;
      if (auto s = store.update(item); !s) return s;
      evicted.push_back(std::move(item));
    }
    return {};
  };
  // No cache file has been touched at this point, so undoing the rows is enough.
  if (auto s = body(); !s) {
    store.rollback();
    return std::unexpected(s.error());
  }
  if (auto s = store.commit(); !s) return std::unexpected(s.error());
  // Only once the replica no longer counts on them: a stop in between
  // leaves a cache file of nobody's, which the next download replaces.
  for (const auto& path : dropped) ::unlink(path.c_str());
  for (const auto& item : evicted) replica_.tellContents(item);
  return eviction;
}

Result<LocalCopies::Keeping> LocalCopies::keep(std::int64_t ino) {
  std::lock_guard lock(replica_.mutex);
  auto& store = replica_.store();
  auto top = replica_.existing(ino);
  if (!top) return std::unexpected(top.error());
  Keeping keeping;
  if (auto s = store.begin(); !s) return std::unexpected(s.error());
  auto body = [&]() -> Status {
    // Set before the walk, so that an evicted file kept directly is no longer marked evicted when
    // the walk reaches it and is not put back to the default.
    top->residency = Residency::kKept;
    if (auto s = store.update(*top); !s) return s;
    std::vector<std::pair<ReplicaItem, int>> walk{{std::move(*top), 0}};
    while (!walk.empty()) {
      auto [item, depth] = std::move(walk.back());
      walk.pop_back();
      if (item.folder) {
        if (depth >= kDeepest) continue;
        auto children = store.children(item.id);
        if (!children) return std::unexpected(children.error());
        for (auto& child : *children) walk.emplace_back(std::move(child), depth + 1);
        continue;
      }
      if (item.residency == Residency::kEvicted) {
        item.residency = Residency::kDefault;
        if (auto s = store.update(item); !s) return s;
      }
      // Counts only files the store has rows for; a folder not listed yet adds nothing.
      if (item.state == ItemState::kSynced && !item.contentsCurrent()) keeping.toDownload += 1;
    }
    return {};
  };
  if (auto s = body(); !s) {
    store.rollback();
    return std::unexpected(s.error());
  }
  if (auto s = store.commit(); !s) return std::unexpected(s.error());
  // Kept folders not listed yet are for the background to list.
  replica_.frontierStale = true;
  return keeping;
}

}  // namespace orvik::replica
