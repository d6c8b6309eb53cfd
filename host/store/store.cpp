/*
 * Joins the parts of a store behind one object and forwards scans, reads and mutations to the part
 * that does the work. Opening goes in stages: the constructor builds the parts, then initialise()
 * takes the lock, opens the database, makes earlier commits durable, repeats their steps, scans
 * the tree or defers that, and starts the background thread. A stage that reports an error ends
 * the opening, and open() destroys the half-opened store and returns the error.
 */
#include "host/store/store.h"

#include <mutex>
#include <utility>

#include "host/store/group_commit.h"
#include "host/store/intake.h"
#include "host/store/maintenance.h"
#include "host/store/mutations.h"
#include "host/store/reads.h"
#include "host/store/schema.h"
#include "host/store/shared_store.h"
#include "host/store/space_reserve.h"
#include "host/store/step_runner.h"
#include "host/store/verify.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::host {

using namespace store_internal;

// Declared in the order they are built: each part refers only to those
// above it.
struct Store::Parts {
  explicit Parts(StoreOptions options)
      : shared(std::move(options)),
        steps(shared),
        reserve(shared),
        maintenance(shared, steps, reserve),
        intake(shared, steps, commit),
        reads(shared, commit, steps, intake),
        mutations(shared, commit, steps, reserve, intake, reads) {}

  SharedStore shared;
  // Built without the shared state, unlike its neighbours; initialise() hands that over through
  // start() once the database is open.
  GroupCommit commit;
  StepRunner steps;
  SpaceReserve reserve;
  Maintenance maintenance;
  Intake intake;
  Reads reads;
  Mutations mutations;
};

Store::Store(StoreOptions options) : parts_(std::make_unique<Parts>(std::move(options))) {}

// Also runs after a failed initialise(), when the database may never have been opened and the
// maintenance thread never started.
Store::~Store() {
  parts_->maintenance.stop();
  // What is done is synced and forgotten; what failed is tried again on the
  // next open.
  if (parts_->shared.db != nullptr) parts_->steps.flushDone();
  // Closed by hand while the store's lock is still held: SharedStore declares lock after db, so
  // its destructor would let go of the lock first.
  parts_->shared.db.reset();
}

Result<std::unique_ptr<Store>> Store::open(const StoreOptions& options) {
  std::unique_ptr<Store> store(new Store(options));
  if (auto status = store->initialise(); !status) return std::unexpected(status.error());
  return store;
}

Status Store::initialise() {
  Parts& p = *parts_;
  if (auto st = openFolders(p.shared); !st) return st;
  if (auto st = openDatabase(p.shared); !st) return st;
  if (auto st = p.commit.start(p.shared); !st) return st;
  // For a new database this commits the epoch, which the wait below then covers too.
  if (auto st = readIdentity(p.shared); !st) return st;
  // What an earlier host committed may not have been synced (it died
  // between a commit and its sync): sync it before any of its steps runs.
  if (auto st = p.commit.awaitDurable(p.commit.noteCommit()); !st) return st;
  {
    // recover() takes every recorded step as durable, which holds only after the wait above. It
    // also removes leftover staged contents before keep() measures the free space.
    std::lock_guard lock(p.shared.mutex);
    p.steps.recover();
    p.reserve.keep();
  }
  if (p.shared.options.scanOnOpen) {
    std::lock_guard lock(p.shared.mutex);
    if (auto status = p.intake.reconcile(); !status) return status;
  } else {
    p.intake.awaitScan();
  }
  // Last, because the stages above fill in shared members without the mutex, which is sound only
  // while no other thread runs.
  p.maintenance.start();
  return {};
}

const StoreOptions& Store::options() const { return parts_->shared.options; }
bool Store::lazy() const { return parts_->shared.options.lazy; }

Status Store::scan() { return parts_->intake.scan(); }
Result<Store::TakenIn> Store::takeIn(const TreeBatch& batch) { return parts_->intake.takeIn(batch); }

Record Store::root() { return parts_->reads.root(); }
Result<Record> Store::item(std::string_view id) { return parts_->reads.item(id); }
Result<std::string> Store::pathOf(std::string_view id) { return parts_->reads.pathOf(id); }
Result<Store::Page> Store::list(std::string_view id, std::int64_t page) { return parts_->reads.list(id, page); }
std::string Store::listPlan(bool everything) { return parts_->reads.listPlan(everything); }
std::string Store::anchor() { return parts_->reads.anchor(); }
Result<Store::Changes> Store::changes(std::string_view anchor) { return parts_->reads.changes(anchor); }
Result<Store::Fetched> Store::fetch(std::string_view id, const std::string& directory) {
  return parts_->reads.fetch(id, directory);
}

Result<Record> Store::create(std::string_view parent, std::string_view name, bool folder,
                             const std::optional<std::string>& stagedPath) {
  return parts_->mutations.create(parent, name, folder, stagedPath);
}

Result<Record> Store::modify(std::string_view id, std::string_view baseVersion, const std::optional<std::string>& name,
                             const std::optional<std::string>& parent, const std::optional<std::string>& stagedPath) {
  return parts_->mutations.modify(id, baseVersion, name, parent, stagedPath);
}

Status Store::remove(std::string_view id, std::string_view baseVersion) {
  return parts_->mutations.remove(id, baseVersion);
}

// Qualified because the member's own name hides the free function here.
std::vector<std::string> Store::verify() { return store_internal::verify(parts_->shared, parts_->steps); }

// Failed steps count, done ones awaiting their folder sync do not: five recorded steps with two
// done give 3.
std::size_t Store::unfinishedSteps() {
  std::lock_guard lock(parts_->shared.mutex);
  return parts_->steps.unfinished();
}

}  // namespace orvik::host
