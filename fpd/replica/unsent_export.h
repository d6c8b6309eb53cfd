// Local changes that the extension never accepted, written out as plain
// files when a domain goes away, so that removing a domain loses nothing
// the user made.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace orvik::replica {

// Writes every file and folder of the replica in `replicaDirectory` (the
// folder that SyncEngine::open was given) that has a creation or a
// modification of its contents still queued or refused into `target`, at its
// path in the domain, with the contents from the cache (a new file nothing
// was written to, empty). Folders on the way are made or merged into those
// target has; a file's name already taken, or a folder's taken by a file,
// gets " (unsent)", then " (unsent 2)", ..., and a folder's children follow
// it there. An item whose folders the replica no longer has goes to the top.
// Deletions and renames alone have nothing to keep. Returns how many items
// were written. A replica that does not exist has nothing to write (0).
//
// The replica must not be in use (its domain is no longer shown).
[[nodiscard]] Result<std::size_t> exportUnsent(const std::string& replicaDirectory, const std::string& target);

}  // namespace orvik::replica
