// What the store changes for its clients: creations, modifications
// (rename, move, new contents) and deletions. Each is one transaction that
// writes the new metadata, one new journal position and the disk steps
// still to do; the answer waits until the commit is on disk (group commit)
// and the steps have been tried. A mutation sent again after a lost answer
// does no harm: the same creation gives the item it made, a change to what
// is already there answers what it saw. New contents never overwrite
// contents their writer had not seen: they become a conflict copy beside
// the item.
//
// Owns how staged contents are taken over into the store (moved, or copied
// across file systems, synced before the transaction that points at them)
// and the refusals made before anything is committed: taken names, paths
// longer than the store's file system allows, a folder moved into itself.
// Holds no state of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/store/group_commit.h"
#include "host/store/intake.h"
#include "host/store/reads.h"
#include "host/store/shared_store.h"
#include "host/store/space_reserve.h"
#include "host/store/step_runner.h"
#include "host/store/store.h"

namespace orvik::host::store_internal {

class Mutations {
 public:
  Mutations(SharedStore& store, GroupCommit& commit, StepRunner& steps, SpaceReserve& reserve, Intake& intake,
            Reads& reads)
      : store_(store), commit_(commit), steps_(steps), reserve_(reserve), intake_(intake), reads_(reads) {}

  // See Store for each.
  [[nodiscard]] Result<Record> create(std::string_view parent, std::string_view name, bool folder,
                                      const std::optional<std::string>& stagedPath);
  [[nodiscard]] Result<Record> modify(std::string_view id, std::string_view baseVersion,
                                      const std::optional<std::string>& name, const std::optional<std::string>& parent,
                                      const std::optional<std::string>& stagedPath);
  [[nodiscard]] Status remove(std::string_view id, std::string_view baseVersion);

 private:
  // After a mutation's commit: waits for it to be durable, then runs the
  // disk steps up to lastStep. Takes and gives back `lock` (on the store's
  // mutex).
  [[nodiscard]] Status finishMutation(std::unique_lock<std::mutex>& lock, std::int64_t lastStep);
  // A mutation that changes nothing answers what it saw, once that is on
  // disk (it may be another request's commit still being synced). Gives
  // `lock` back unlocked.
  [[nodiscard]] Result<Record> answerSeen(std::unique_lock<std::mutex>& lock, Record record);

  SharedStore& store_;
  GroupCommit& commit_;
  StepRunner& steps_;
  SpaceReserve& reserve_;
  Intake& intake_;
  Reads& reads_;
};

}  // namespace orvik::host::store_internal
