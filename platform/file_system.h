// The file operations that upload staging needs, done as fast as the file
// system allows.
#pragma once

#include <string>

#include "base/error.h"

namespace orvik {

// Directory creation and recursive copies (NSFileManager's
// createDirectoryAtURL:withIntermediateDirectories: and copyItemAtURL:toURL:).
//
// Thread-safe; any number of calls may run at once. Failures are the
// operating system's own errors (NSPOSIXErrorDomain, the errno as code, a
// description naming the operation and the path).
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates path and its missing parents. A directory that already exists,
  // also one made by someone else meanwhile, is not an error.
  [[nodiscard]] virtual Status createDirectories(const std::string& path) = 0;

  // Copies the file, symbolic link or directory tree at source to
  // destination, which must not exist yet. Files keep their contents, mode
  // and modification time; directories are copied with everything in them.
  // The copy is a clone where the file system can share blocks, else an
  // in-kernel copy. A failed copy leaves nothing at destination.
  [[nodiscard]] virtual Status copyItem(const std::string& source, const std::string& destination) = 0;
};

// This platform's real file system.
FileSystem& platformFileSystem();

}  // namespace orvik
