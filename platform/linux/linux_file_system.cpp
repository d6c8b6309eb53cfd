#include "platform/linux/linux_file_system.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/posix/descriptor.h"
#include "platform/posix/directories.h"
#include "platform/posix/file_copy.h"

namespace orvik {
namespace {

thread_local const char* tlsLastCopyMethod = "";

std::unexpected<Error> failure(int errnoValue, std::string_view operation, const std::string& path) {
  return std::unexpected(posixError(errnoValue, std::string(operation) + " " + path));
}

Status copyFile(const std::string& source, const std::string& destination, const struct stat& info) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return failure(errno, "open", source);
  mode_t mode = info.st_mode & 07777;
  Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode | S_IWUSR));
  if (out.get() < 0) return failure(errno, "create", destination);
  Status copied;
  if (auto method = copyFileBytes(in.get(), out.get(), source)) {
    tlsLastCopyMethod = copyMethodName(*method);
  } else {
    copied = std::unexpected(method.error());
  }
  if (copied) {
    // The file keeps its mode whatever the umask, and its modification time.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::fchmod(out.get(), mode) != 0) copied = failure(errno, "chmod", destination);
    else if (::futimens(out.get(), times) != 0) copied = failure(errno, "set times of", destination);
  }
  if (!copied) ::unlink(destination.c_str());
  return copied;
}

Status copyTree(const std::string& source, const std::string& destination);
Status copyDirectoryContents(const std::string& source, const std::string& destination, const struct stat& info);

Status copyDirectory(const std::string& source, const std::string& destination, const struct stat& info) {
  if (::mkdir(destination.c_str(), 0700) != 0) return failure(errno, "create directory", destination);
  // From here on the directory is ours: a failure removes it again.
  Status status = copyDirectoryContents(source, destination, info);
  if (!status) {
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
  }
  return status;
}

Status copyDirectoryContents(const std::string& source, const std::string& destination, const struct stat& info) {
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return failure(errno, "open directory", source);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int readError = errno;
  ::closedir(dir);
  if (readError != 0) return failure(readError, "read directory", source);
  for (const auto& name : names) {
    if (auto status = copyTree(source + "/" + name, destination + "/" + name); !status) return status;
  }
  const timespec times[2] = {info.st_atim, info.st_mtim};
  if (::chmod(destination.c_str(), info.st_mode & 07777) != 0) return failure(errno, "chmod", destination);
  (void)::utimensat(AT_FDCWD, destination.c_str(), times, 0);
  return {};
}

Status copyTree(const std::string& source, const std::string& destination) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) return failure(errno, "copy", source);
  if (S_ISREG(info.st_mode)) return copyFile(source, destination, info);
  if (S_ISDIR(info.st_mode)) return copyDirectory(source, destination, info);
  if (S_ISLNK(info.st_mode)) {
    // A link is copied as a link, as the platform's file manager does.
    std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1);
    ssize_t n = ::readlink(source.c_str(), target.data(), target.size() - 1);
    if (n < 0) return failure(errno, "read link", source);
    target[static_cast<std::size_t>(n)] = '\0';
    if (::symlink(target.data(), destination.c_str()) != 0) return failure(errno, "create link", destination);
    return {};
  }
  return failure(ENOTSUP, "copy special file", source);
}

}  // namespace

Status LinuxFileSystem::createDirectories(const std::string& path) { return makeDirectories(path, 0777); }

Status LinuxFileSystem::copyItem(const std::string& source, const std::string& destination) {
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) == 0) return failure(EEXIST, "copy to", destination);
  // Files are created with O_EXCL and directories with mkdir, so a
  // destination that appears meanwhile fails the copy instead of being
  // overwritten, and a failed copy removes only what it made itself.
  return copyTree(source, destination);
}

const char* LinuxFileSystem::lastCopyMethod() { return tlsLastCopyMethod; }

FileSystem& platformFileSystem() {
  static LinuxFileSystem fileSystem;
  return fileSystem;
}

}  // namespace orvik
