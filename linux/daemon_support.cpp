#include "linux/daemon_support.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/directories.h"

namespace orvik::fpd {

Error described(std::int64_t code, std::string description) {
  Error error = fileProviderError(code);
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(description));
  return error;
}

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool isEmptyDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_empty(path, error) && !error;
}

Status ownFolder(const std::string& path) {
  if (auto made = makeDirectories(path, 0700); !made)
    return std::unexpected(posixError(static_cast<int>(made.error().code), "mkdir " + path));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(posixError(errno, "lstat " + path));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(posixError(EPERM, path + " is not a folder of this user"));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(posixError(errno, "chmod " + path));
  }
  return {};
}

}  // namespace orvik::fpd
