// Copying the bytes of one open file into another, the fastest way the file
// systems allow.
#pragma once

#include <string_view>

#include "platform/error.h"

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

}  // namespace orvik
