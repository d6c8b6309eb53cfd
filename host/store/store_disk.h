// The file-system calls behind the store's disk steps, each relative to a
// directory descriptor, so that no path the store builds is ever longer than
// one name and a test can make any one of them fail.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/descriptor.h"

namespace orvik::host {

// Every call gives 0 or the errno value of its failure; none follows a
// symbolic link in the name it is given. Implementations are thread-safe.
// The real one is posixStoreDisk(); tests wrap it to inject failures.
class StoreDisk {
 public:
  virtual ~StoreDisk() = default;

  // Opens the folder `name` inside the folder `at` for reading and syncing.
  virtual int openFolder(int at, const std::string& name, Descriptor& out) = 0;
  // Makes the folder `name` inside `at`, mode 0755 less the umask.
  virtual int makeFolder(int at, const std::string& name) = 0;
  // Renames; with replace false an existing target fails with EEXIST.
  virtual int rename(int fromAt, const std::string& from, int toAt, const std::string& to, bool replace) = 0;
  // Removes `name` inside `at` and, for a folder, everything in it. A name
  // that is not there is no failure.
  virtual int removeTree(int at, const std::string& name) = 0;
  // ENOENT when `name` is not in `at`, else 0 (or another errno).
  virtual int exists(int at, const std::string& name) = 0;
  // Makes what was written to the file or folder durable.
  virtual int sync(int fd) = 0;
};

[[nodiscard]] StoreDisk& posixStoreDisk();

// Opens the folder at `relative` ("a/b/c", "" for `root` itself) below the
// folder `root`, one name at a time. Gives 0 or the errno of the first step
// that failed.
int openFolderPath(StoreDisk& disk, int root, std::string_view relative, Descriptor& out);

// The names in the folder open at `folder`, "." and ".." left out; with
// foldersOnly, only those that may be folders (a file system that does not
// tell an entry's type gives them all). Empty when it cannot be read. The
// listing reads through a descriptor of its own: a duplicate would share
// its position with the one it copies, and with every other listing of it.
[[nodiscard]] std::vector<std::string> namesIn(int folder, bool foldersOnly = false);

// "a/b" -> {"a", "b"}; "b" -> {"", "b"}.
[[nodiscard]] std::pair<std::string_view, std::string_view> splitParent(std::string_view relative);

}  // namespace orvik::host
