// Directory creation and copies on Linux: clone, else copy in the kernel.
#pragma once

#include "platform/file_system.h"

namespace orvik {

// Files are copied by FICLONE where the file system shares blocks (XFS with
// reflink, Btrfs), else by copy_file_range (which clones or copies on the
// server for some file systems and otherwise copies in the kernel), else by
// sendfile; a read/write loop is the last resort for what none of these can
// copy.
class LinuxFileSystem final : public FileSystem {
 public:
  Status createDirectories(const std::string& path) override;
  Status copyItem(const std::string& source, const std::string& destination) override;

  // How the most recent file copy on this thread was made, for benchmarks
  // and tests: "clone", "copy_file_range", "sendfile" or "read/write".
  static const char* lastCopyMethod();
};

}  // namespace orvik
