// A full disk under SQLite, for tests: a VFS that wraps the process's
// default one and refuses the writes of the files under the folders it is
// told are full, as a disk without free blocks (or a user at their quota)
// does.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

namespace orvik::replica::testing {

// Process-wide and thread-safe. The first call installs the VFS as SQLite's
// default, so it covers every database opened after it (not those open
// already); folders are switched full and back at any time, also while
// their databases are open. Nothing else is changed: reads, locks, syncs and
// opens of new files go through, and so do the writes of files outside the
// full folders.
class FullDisk {
 public:
  // Switches the folder (and everything below it) full or back. While it is
  // full, every write and truncation of a file below it fails: with
  // SQLITE_FULL for ENOSPC, the way SQLite's own layer reports a full disk;
  // with SQLITE_IOERR_WRITE and that errno for another (EDQUOT: a quota),
  // as SQLite reports a write that failed in any other way.
  static void set(const std::string& folder, bool full, int error = ENOSPC);
  // Every folder back to having room.
  static void clear();
  // How many writes and truncations it has refused since the process began,
  // so that a test can tell that its fault was reached.
  [[nodiscard]] static std::uint64_t refused();
};

}  // namespace orvik::replica::testing
