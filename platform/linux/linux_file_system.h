// Directory creation and copies on Linux: clone, else copy in the kernel.
#pragma once

#include "platform/file_system.h"

namespace orvik {

// Folders are made with the mode the umask leaves; a file's bytes are
// copied the fastest way the file systems allow (copyFileBytes: a clone, a
// copy in the kernel, else reads and writes).
class LinuxFileSystem final : public FileSystem {
 public:
  Status createDirectories(const std::string& path) override;
  Status copyItem(const std::string& source, const std::string& destination) override;

  // How the most recent file copy on this thread was made, for benchmarks
  // and tests: "clone", "copy_file_range", "sendfile" or "read/write".
  static const char* lastCopyMethod();
};

}  // namespace orvik
