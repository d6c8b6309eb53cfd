// Copying the bytes of one file into another, the fastest way the file
// systems allow, and telling whether two files hold the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik {

// How a copy was made, fastest first.
enum class CopyMethod {
  kClone,          // the file systems share the blocks (FICLONE: XFS with reflink, Btrfs)
  kCopyFileRange,  // copied in the kernel, or on the server for some network file systems
  kSendfile,       // copied in the kernel where copy_file_range cannot
  kReadWrite,      // plain reads and writes, for what none of the above can copy (a file of /proc)
};

// "clone", "copy_file_range", "sendfile" or "read/write", for benchmarks and
// logs.
[[nodiscard]] const char* copyMethodName(CopyMethod method);

// Copies everything from `in`'s position to its end into `out` at its
// position (an empty file, freshly made), trying each method in turn until
// one is possible here. A method that gives up after copying part is undone
// (both positions put back, `out` cut back) before the next is tried; where
// that cannot be done the copy fails. `source` names `in` in errors, which
// are of NSPOSIXErrorDomain with the errno of the failing call ("read
// <source>: ..."). On failure `out` may hold part of the bytes: the caller
// removes it.
[[nodiscard]] Result<CopyMethod> copyFileBytes(int in, int out, std::string_view source);

// Writes a new file `to` (0600 under the umask, replacing a file of that
// name) with the bytes of `from`, by copyFileBytes. Errors are of
// NSPOSIXErrorDomain and name the file ("open <from>", "create <to>",
// "close <to>", or copyFileBytes's own). On failure `to` may be left partly
// written: the caller removes it.
[[nodiscard]] Status copyFileContents(const std::string& from, const std::string& to);

// Whether the files at a and b hold the same bytes; false also when either
// cannot be opened or read.
[[nodiscard]] bool sameFileBytes(const std::string& a, const std::string& b);
// The same for two open files, read by position: neither file's offset
// moves.
[[nodiscard]] bool sameDescriptorBytes(int a, int b);

}  // namespace orvik
