// Mounts for the folder benchmarks: whether a path is a mount point, waiting
// for one to appear, taking one down, and a mount namespace of the program's
// own so that the benchmark's mounts are never seen by anyone else on the
// machine and vanish with its last process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvik::bench {

// Whether path is the mount point of something in this mount namespace.
[[nodiscard]] bool isMountPoint(const std::string& path);

// The mount points at or below folder, deepest first.
[[nodiscard]] std::vector<std::string> mountsUnder(const std::string& folder);

// Waits up to bound for path to become a mount point.
[[nodiscard]] Status waitForMount(const std::string& path, std::chrono::milliseconds bound);

// Unmounts path (lazily when it is busy), as root with umount2 and otherwise
// with fusermount3 or fusermount, and fails when it is still mounted.
[[nodiscard]] Status unmount(const std::string& path);

// Moves this process into a mount namespace of its own in which no mount
// propagates to or from the machine's; fails where that is not allowed (the
// benchmark's mounts are then the machine's, and taken down all the same).
[[nodiscard]] Status enterPrivateMountNamespace();

}  // namespace orvik::bench
