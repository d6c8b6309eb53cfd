// How the replica's store makes one write (ReplicaStore::write), for the
// store's own sources: in a transaction the write is kept to be made again
// should the commit give up the reserve, alone a deletion that finds no
// room is made again with the reserve given up.
#pragma once

#include <sqlite3.h>

#include <tuple>
#include <type_traits>

#include "fpd/replica/errors.h"
#include "fpd/replica/replica_store.h"

namespace orvik::replica {

// A write made again after its commit failed gave another row than the
// first time: the replica no longer holds what the caller was told.
inline Error redoneDifferently() {
  Error error{std::string(ReplicaStore::kSQLiteErrorDomain), SQLITE_ABORT, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "make a change again: it got another number");
  return error;
}

template <class Run, class... Args>
auto ReplicaStore::write(bool deletion, Run run, const Args&... args) -> decltype(run(args...)) {
  using Outcome = decltype(run(args...));
  if (writing_ > 0 || redoing_) return run(args...);
  ++writing_;
  struct Done {
    int& writing;
    ~Done() { --writing; }
  } done{writing_};
  if (inTransaction()) {
    if (deletion) mayGiveUp_ = true;
    Outcome outcome = run(args...);
    // A write that failed inside a transaction fails its commit, and may
    // have ended it already (SQLite rolls a transaction back when a write
    // finds no room); its caller hears of it too: there is nothing to make
    // again.
    if (!outcome && !failedWrite_) failedWrite_ = outcome.error();
    if (!outcome || !redoable_ || redo_.size() >= kMostRedone) {
      redoable_ = false;
      redo_.clear();
      return outcome;
    }
    redo_.push_back([run, kept = std::make_tuple(args...), outcome]() -> Status {
      Outcome again = std::apply(run, kept);
      if (!again) return std::unexpected(again.error());
      // A row made again must get the number its caller was told (an
      // ino, a change's seq): the rolled back transaction left the
      // counters as they were, so it does unless something else changed.
      if constexpr (!std::is_void_v<typename Outcome::value_type>)
        if (*again != *outcome) return std::unexpected(redoneDifferently());
      return {};
    });
    return outcome;
  }
  Outcome outcome = run(args...);
  if (!outcome && deletion && noRoom(outcome.error())) {
    giveUpReserve();
    outcome = run(args...);
  }
  if (outcome) keepReserve();
  return outcome;
}

}  // namespace orvik::replica
