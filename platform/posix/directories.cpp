#include "platform/posix/directories.h"

#include <cerrno>
#include <sys/stat.h>

namespace orvik {
namespace {

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Status makeDirectories(const std::string& path, mode_t mode, FolderMode how) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(posixError(ENOTDIR, "mkdir " + path));
  }
  // The folders above first, from the top down.
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto above = makeDirectories(path.substr(0, slash), mode, how); !above) return above;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another thread or process may have made it in the meantime.
    if (errno == EEXIST && isFolder(path)) return {};
    return std::unexpected(posixError(errno == EEXIST ? ENOTDIR : errno, "mkdir " + path));
  }
  if (how == FolderMode::kExact && ::chmod(path.c_str(), mode) != 0) {
    return std::unexpected(posixError(errno, "chmod " + path));
  }
  return {};
}

}  // namespace orvik
