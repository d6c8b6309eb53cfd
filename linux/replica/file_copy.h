// Copying a file's contents where a move cannot be made (the two files lie
// on different file systems).
#pragma once

#include <string>

#include "platform/error.h"

namespace orvik::replica {

// Writes a new file `to` (0600, replaced when there) with the bytes of
// `from`, in the kernel where the file system can. On failure `to` may be
// left partly written: the caller removes it.
[[nodiscard]] Status copyFileContents(const std::string& from, const std::string& to);

}  // namespace orvik::replica
