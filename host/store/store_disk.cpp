/*
 * Carries out the store's file-system work with Linux calls relative to open directory
 * descriptors, giving errno values instead of throwing on their failure. openFolderPath() walks a
 * path through whichever StoreDisk it is handed, so a fault injected by a test can strike at any
 * level, while namesIn() reads the directory directly.
 */
#include "host/store/store_disk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvik::host {

namespace {

int removeTreeAt(int at, const std::string& name, int depth) {
  struct stat info {};
  // A link is looked at itself, not its target, so the branch below unlinks it and leaves what it
  // points to alone. A missing name counts as done, which lets a half-finished removal be
  // repeated.
  if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  // Deeper than any tree the store holds: rather stop than exhaust the stack.
  if (depth > 4096) return ELOOP;
  int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  // All names are read before any is removed, since readdir() makes no promise about entries that
  // change during a listing.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  int failed = 0;
  for (const auto& child : names) {
    // A failure does not stop the siblings from being removed; the first error is kept and
    // returned before the folder, which still has contents, is tried.
    if (int err = removeTreeAt(::dirfd(dir), child, depth + 1); err != 0 && failed == 0) failed = err;
  }
  ::closedir(dir);
  if (failed != 0) return failed;
  if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

class PosixStoreDisk final : public StoreDisk {
 public:
  int openFolder(int at, const std::string& name, Descriptor& out) override {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    out = Descriptor(fd);
    return 0;
  }
  int makeFolder(int at, const std::string& name) override {
    return ::mkdirat(at, name.c_str(), 0755) == 0 ? 0 : errno;
  }
  int rename(int fromAt, const std::string& from, int toAt, const std::string& to, bool replace) override {
    // The kernel checks for the target and renames in one step, so no other program can make the
    // target in between.
    return ::renameat2(fromAt, from.c_str(), toAt, to.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0 ? 0 : errno;
  }
  int removeTree(int at, const std::string& name) override { return removeTreeAt(at, name, 0); }
  int exists(int at, const std::string& name) override {
    struct stat info {};
    return ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  int sync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
};

}  // namespace

StoreDisk& posixStoreDisk() {
  static PosixStoreDisk disk;
  return disk;
}

std::vector<std::string> namesIn(int folder, bool foldersOnly) {
  std::vector<std::string> names;
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A link to a folder has a type of its own and is left out here.
    if (foldersOnly && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Splits at the last slash, so "a/b/c" gives {"a/b", "c"}. Both views point into the caller's
// text, which must outlive them.
std::pair<std::string_view, std::string_view> splitParent(std::string_view relative) {
  auto slash = relative.find_last_of('/');
  if (slash == std::string_view::npos) return {std::string_view(), relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

int openFolderPath(StoreDisk& disk, int root, std::string_view relative, Descriptor& out) {
  Descriptor current;
  int at = root;
  if (relative.empty()) {
    // The root itself: a descriptor of its own, which the caller owns (and
    // which has its own position for listings, as a duplicate would not).
    return disk.openFolder(root, ".", out);
  }
  while (!relative.empty()) {
    auto slash = relative.find('/');
    std::string name(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    Descriptor next;
    // Opened while current still holds the parent that at refers to. For "a/b", a is opened in
    // root, then b in a; out is set only after the last name, so a failure on the way leaves it
    // untouched.
    if (int err = disk.openFolder(at, name, next); err != 0) return err;
    current = std::move(next);
    at = current.get();
  }
  out = std::move(current);
  return 0;
}

}  // namespace orvik::host
