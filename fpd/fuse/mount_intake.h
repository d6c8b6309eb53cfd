// What was written in a domain's folder while nothing was mounted there
// (the service stopped, or between a crash and the next mount): taken into
// the replica before the mount hides it for good.
#pragma once

#include <cstdint>
#include <string>

#include "fpd/replica/sync_engine.h"

namespace orvik::fuse {

// Takes every file and folder below `folder` (a descriptor of the plain
// folder under the mount point, opened before mounting) into the engine as
// local creations below parentIno, and removes each from there once taken.
// What the store cannot hold (symbolic links, special files) is moved to
// `strays` at its path, made when needed, or left where it is when strays
// is empty; each is logged. Returns how many items were taken in.
std::size_t takeInWhatIsUnder(replica::SyncEngine& engine, int folder, std::int64_t parentIno,
                              const std::string& strays);

}  // namespace orvik::fuse
