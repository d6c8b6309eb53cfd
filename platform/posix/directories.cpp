#include "platform/posix/directories.h"

#include <unistd.h>

#include <cerrno>
#include <string>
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

Result<std::string> workingDirectory() {
  // getcwd says ERANGE until the buffer fits; 16 MiB is past any path the
  // kernel walks.
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 24)) return std::unexpected(posixError(errno, "getcwd"));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace orvik
