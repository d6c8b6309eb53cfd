#include "host/store/intake.h"

#include <chrono>

#include "host/store/errors.h"
#include "host/store/tree_comparison.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

using sqlite::Transaction;

namespace {

// Sets the journal position of a comparison that changed something and
// commits it.
Status commitPosition(Db& db, Transaction& txn, std::int64_t seq, const StoreOptions& options) {
  if (auto st = db.setMeta("seq", seq); !st) return st;
  if (auto st = db.trimJournal(options.journalKeep, seq, options.trimEvery); !st) return st;
  return txn.commit();
}

}  // namespace

Status Intake::reconcile() {
  Db db = store_.queries();
  // What steps still have to do is not a change behind the store's back:
  // a folder whose mkdir waits for space is not gone, a deleted tree whose
  // way to the trash waits is not new.
  Transaction txn(*store_.db);
  if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
  const std::int64_t seq = db.meta("seq") + 1;
  TreeComparison compare(db, *store_.db, store_.disk, store_.root.get(), seq, steps_.pendingPaths(), {});
  compare.below(kRootRow, "");
  if (!compare.status()) return compare.status();
  if (!compare.changed()) return {};
  if (auto st = commitPosition(db, txn, seq, store_.options); !st) return st;
  // Nobody waits for the scan's changes, but whoever reads them waits until
  // they are on disk.
  (void)commit_.noteCommit();
  return {};
}

Status Intake::scan() {
  std::lock_guard lock(store_.mutex);
  auto status = reconcile();
  // Whatever its outcome, requests no longer wait: a failed scan ends the
  // host, and a request waiting meanwhile hears the store as it stands.
  scanned_ = true;
  scannedChanged_.notify_all();
  return status;
}

Result<Store::TakenIn> Intake::takeIn(const TreeBatch& batch) {
  std::unique_lock lock(store_.mutex);
  Db db = store_.queries();
  Transaction txn(*store_.db);
  if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
  const std::int64_t seq = db.meta("seq") + 1;
  TreeComparison compare(db, *store_.db, store_.disk, store_.root.get(), seq, steps_.pendingPaths(), batch.unsettled);
  // Renames first, in order: the paths of the batch are named as they are
  // after them.
  for (const auto& [from, to] : batch.moves) compare.move(from, to);
  compare.finishMoves();
  if (batch.everything) compare.below(kRootRow, "");
  for (const auto& tree : batch.trees) compare.at(tree, true);
  for (const auto& path : batch.paths) compare.at(path, false);
  if (!compare.status()) return std::unexpected(compare.status().error());
  Store::TakenIn taken{compare.changed(), compare.takeDeferred()};
  if (!taken.changed) return taken;
  if (auto st = commitPosition(db, txn, seq, store_.options); !st) return std::unexpected(st.error());
  const std::uint64_t ticket = commit_.noteCommit();
  lock.unlock();
  if (auto durable = commit_.awaitDurable(ticket); !durable) return std::unexpected(durable.error());
  return taken;
}

std::unique_lock<std::mutex> Intake::lockScanned() {
  std::unique_lock lock(store_.mutex);
  // Once the scan has begun it holds the lock, so this wait only spans the
  // moments between listening and scanning.
  (void)scannedChanged_.wait_for(lock, std::chrono::seconds(60), [this] { return scanned_; });
  return lock;
}

}  // namespace orvik::host::store_internal
