// The disk steps of the store's committed mutations: what each kind does on
// disk, and which steps must wait for one that failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/store_disk.h"

namespace orvik::host {

// One row of the store's pending steps. Paths are relative to the store's
// folder.
struct DiskStep {
  std::int64_t n = 0;  // the order in which steps were committed
  std::string kind;
  std::string source;
  std::string target;
};

// Makes the folder `target`.
inline constexpr std::string_view kStepMkdir = "mkdir";
// Moves an item to a name that must be free: renames and moves of items,
// new files into place.
inline constexpr std::string_view kStepMove = "move";
// New contents over an item's file.
inline constexpr std::string_view kStepContents = "contents";
// Moves a deleted item out of the tree into the store's trash (`target`);
// where the disk has no room for that, removes it in place.
inline constexpr std::string_view kStepTrash = "trash";
// A plain rename, as hosts before the kinds above wrote every move.
inline constexpr std::string_view kStepRename = "rename";

// Runs one step below the store's folder `root`. Gives 0 when the step is
// done, which includes a step done before (its source is gone, or its folder
// exists), else the errno of the failure; a failed step changed nothing.
// Every folder whose entries the step changed is added to `touched`, for the
// caller to sync before it forgets the step.
int runDiskStep(StoreDisk& disk, int root, const DiskStep& step, std::vector<Descriptor>& touched);

// Steps on disjoint paths do not depend on each other; a step that touches
// the path of an earlier step that could not run (the same path, one inside
// it, or one above it) must wait for it. These keep the list of such paths.
[[nodiscard]] bool touchesAny(const DiskStep& step, const std::vector<std::string>& blocked);
void block(const DiskStep& step, std::vector<std::string>& blocked);

// Whether `path` is `other`, inside it, or above it.
[[nodiscard]] bool pathsOverlap(std::string_view path, std::string_view other);

}  // namespace orvik::host
