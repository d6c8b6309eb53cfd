#include "tests/support/small_disk.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvik::testing {

SmallDisk::SmallDisk(const std::string& path, const std::string& options) {
  static const bool ownNamespace =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!ownNamespace) {
    why = "no mount namespace of the test's own (needs root)";
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
    return;
  }
  path_ = path;
}

SmallDisk::~SmallDisk() {
  if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace orvik::testing
