// What the store answers without changing anything: items, pages of a
// folder or of the whole domain, the anchor and the changes since one, the
// contents of a file, the path of an item. Every read waits for the first
// scan of a store opened without it (Intake::lockScanned) and answers only
// once every commit it could have seen is on disk (DurableRead), so that no
// answer shows a state a crash could still take back.
//
// Owns the form of anchors ("orvik1.<epoch>.<position>"), which ties an
// anchor to one store and one journal position, and the rules that expire
// one. Holds no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/store/group_commit.h"
#include "host/store/intake.h"
#include "host/store/shared_store.h"
#include "host/store/step_runner.h"
#include "host/store/store.h"

namespace orvik::host::store_internal {

class Reads {
 public:
  Reads(SharedStore& store, GroupCommit& commit, StepRunner& steps, Intake& intake)
      : store_(store), commit_(commit), steps_(steps), intake_(intake) {}

  // See Store for each.
  [[nodiscard]] Record root();
  [[nodiscard]] Result<Record> item(std::string_view id);
  [[nodiscard]] Result<std::string> pathOf(std::string_view id);
  [[nodiscard]] Result<Store::Page> list(std::string_view id, std::int64_t page);
  [[nodiscard]] std::string listPlan(bool everything);
  [[nodiscard]] std::string anchor();
  [[nodiscard]] Result<Store::Changes> changes(std::string_view anchor);
  [[nodiscard]] Result<Store::Fetched> fetch(std::string_view id, const std::string& directory);

 private:
  SharedStore& store_;
  GroupCommit& commit_;
  StepRunner& steps_;
  Intake& intake_;
};

}  // namespace orvik::host::store_internal
