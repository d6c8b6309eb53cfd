/*
 * Walks the folder tree depth first through open descriptors, handing directories and regular
 * files to the engine and moving anything else aside. A directory is handed over before its
 * contents, because its new ino is the parent they are created under. A failure on one entry
 * leaves that entry in place and the walk goes on with its siblings.
 */
#include "fpd/fuse/mount_intake.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "fpd/replica/transfer_log.h"
#include "platform/posix/directories.h"

namespace orvik::fuse {
namespace {

// The names are collected before any entry is handled, since the caller removes and renames
// entries in this same folder. A folder that cannot be read gives an empty list, just as an empty
// one does.
std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
  // closedir() closes the descriptor it owns, and the caller still needs folder. The duplicate
  // shares its read position, hence the rewind.
  int copy = ::dup(folder);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::size_t takeIn(replica::SyncEngine& engine, int folder, std::int64_t parentIno, const std::string& strays,
                   const std::string& path) {
  std::size_t taken = 0;
  for (const auto& name : namesIn(folder)) {
    std::string here = path + "/" + name;
    struct stat st {};
    // Without following links, a link to a directory counts as a link and is not walked into.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto made = engine.takeIn(parentIno, name, std::nullopt);
      if (!made) {
        engine.log("fuse: " + replica::logName(here) + " written while the folder was not mounted stays under it: " +
                   made.error().localizedDescription());
        // Nothing below it is tried: there is no parent ino to create it under.
        continue;
      }
      ++taken;
      int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) continue;
      taken += takeIn(engine, inner, made->ino, strays, here);
      ::close(inner);
      (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);  // left when something stayed in it
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      // The file is reached through the descriptor: its folder is hidden
      // by the mount by now.
      std::string source = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
      auto made = engine.takeIn(parentIno, name, source);
      if (made)
        ++taken;
      else
        engine.log("fuse: " + replica::logName(here) + " written while the folder was not mounted stays under it: " +
                   made.error().localizedDescription());
      continue;
    }
    // A link or a special file: the store has no such thing.
    if (strays.empty()) {
      engine.log("fuse: " + replica::logName(here) + " (a link or special file) stays under the folder, which keeps none");
      continue;
    }
    // path is empty at the top and otherwise starts with a slash: strays "/s" and path "/a/b" give
    // "/s/a/b".
    std::string target = strays + path;
    (void)makeDirectories(target, 0777);
    if (::renameat(folder, name.c_str(), AT_FDCWD, (target + "/" + name).c_str()) == 0)
      engine.log("fuse: " + replica::logName(here) + " (a link or special file) was moved to " +
                 replica::logName(target + "/" + name) + ": the folder keeps none");
    else
      engine.log("fuse: " + replica::logName(here) + " (a link or special file) stays under the folder: " +
                 std::strerror(errno));
  }
  // Counts directories as well as files, but not what went to strays.
  return taken;
}

}  // namespace

std::size_t takeInWhatIsUnder(replica::SyncEngine& engine, int folder, std::int64_t parentIno,
                              const std::string& strays) {
  return takeIn(engine, folder, parentIno, strays, "");
}

}  // namespace orvik::fuse
