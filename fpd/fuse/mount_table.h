// The system's table of mounts as the folder needs it: mounts of ours left
// by a service that died found and taken away, an unmount by fusermount3
// for a user who may not unmount by itself, and a connection aborted when
// an unmount does not end.
#pragma once

#include <string>

namespace orvik::fuse {

// fusermount3 -u (-z when lazy), given up after a bound: the mount stays
// then, as when fusermount3 fails.
void runFusermount(const std::string& mountpoint, bool lazy);

// Takes away every mount of ours (type fuse.orvik) on the mount point, as
// the kernel lists it, before a new one goes in their place.
void detachDeadMounts(const std::string& mountpoint);

// Aborts the FUSE connection of a mount's device through the FUSE control
// file system: the loop's threads end, and whoever held the mount gets
// ENOTCONN.
void abortConnection(unsigned long device);

}  // namespace orvik::fuse
