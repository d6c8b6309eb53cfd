// The check that a store is consistent, for tests: the database against the
// tree and the tree against the database (every item where the database
// says, of its kind and, for files, its size and time; nothing in the tree
// the database lacks), and the journal's invariants (no steps still to do,
// nothing beyond the journal's position, no deletion of a live item, every
// parent a folder). What a crash or a failed step may leave behind is
// exactly what this names, so that the tests of recovery can say "whole".
//
// Owns nothing; reads under the store's mutex, after done steps are
// forgotten (only those still to do are a problem).
#pragma once

#include <string>
#include <vector>

#include "host/store/shared_store.h"
#include "host/store/step_runner.h"

namespace orvik::host::store_internal {

// The differences and broken invariants found; empty when the store is
// consistent. Takes the store's mutex.
[[nodiscard]] std::vector<std::string> verify(SharedStore& store, StepRunner& steps);

}  // namespace orvik::host::store_internal
