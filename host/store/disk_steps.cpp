#include "host/store/disk_steps.h"

#include <cerrno>

namespace orvik::host {
namespace {

bool isQuota(int err) { return err == ENOSPC || err == EDQUOT; }

bool hasSource(const DiskStep& step) { return step.kind != kStepMkdir; }

int runMkdir(StoreDisk& disk, int root, const DiskStep& step, std::vector<Descriptor>& touched) {
  auto [parent, name] = splitParent(step.target);
  Descriptor at;
  if (int err = openFolderPath(disk, root, parent, at); err != 0) return err;
  int err = disk.makeFolder(at.get(), std::string(name));
  if (err == EEXIST) {
    // Made before a crash, or by this very step earlier: done when it is a
    // folder, which opening it tells.
    Descriptor folder;
    err = disk.openFolder(at.get(), std::string(name), folder);
  }
  if (err != 0) return err;
  touched.push_back(std::move(at));
  return 0;
}

int runRename(StoreDisk& disk, int root, const DiskStep& step, std::vector<Descriptor>& touched) {
  auto [sourceParent, sourceName] = splitParent(step.source);
  Descriptor from;
  if (int err = openFolderPath(disk, root, sourceParent, from); err != 0) {
    // No folder, so no source: the step was done before.
    return err == ENOENT ? 0 : err;
  }
  const std::string source(sourceName);
  if (int err = disk.exists(from.get(), source); err != 0) return err == ENOENT ? 0 : err;
  auto [targetParent, targetName] = splitParent(step.target);
  Descriptor to;
  if (int err = openFolderPath(disk, root, targetParent, to); err != 0) return err;
  const bool replace = step.kind == kStepContents || step.kind == kStepRename;
  int err = disk.rename(from.get(), source, to.get(), std::string(targetName), replace);
  if (err != 0 && step.kind == kStepTrash && isQuota(err)) {
    // The trash is only the way out; when the disk has no room for its
    // entry, the deleted item goes in place, which frees the space the user
    // deleted it for.
    err = disk.removeTree(from.get(), source);
  }
  if (err != 0) return err;
  touched.push_back(std::move(from));
  touched.push_back(std::move(to));
  return 0;
}

}  // namespace

int runDiskStep(StoreDisk& disk, int root, const DiskStep& step, std::vector<Descriptor>& touched) {
  if (step.kind == kStepMkdir) return runMkdir(disk, root, step, touched);
  if (step.kind == kStepMove || step.kind == kStepContents || step.kind == kStepTrash || step.kind == kStepRename) {
    return runRename(disk, root, step, touched);
  }
  // A kind this host does not know cannot be done; it stays for one that does.
  return EINVAL;
}

bool pathsOverlap(std::string_view path, std::string_view other) {
  if (path.size() == other.size()) return path == other;
  std::string_view shorter = path.size() < other.size() ? path : other;
  std::string_view longer = path.size() < other.size() ? other : path;
  return longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

bool touchesAny(const DiskStep& step, const std::vector<std::string>& blocked) {
  for (const auto& path : blocked) {
    if (pathsOverlap(step.target, path) || (hasSource(step) && pathsOverlap(step.source, path))) return true;
  }
  return false;
}

void block(const DiskStep& step, std::vector<std::string>& blocked) {
  blocked.push_back(step.target);
  if (hasSource(step)) blocked.push_back(step.source);
}

}  // namespace orvik::host
