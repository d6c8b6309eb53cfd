// A short digest of a file's bytes, to tell later whether a copy the host
// holds is one the engine sent, once the file itself has changed.
#pragma once

#include <optional>
#include <string>

namespace orvik::replica {

// "<size>:<128-bit digest in hexadecimal>" of the file's bytes (XXH3, not
// a cryptographic hash: it tells the engine's own uploads apart from other
// contents, with no adversary), or nothing when the file cannot be read.
[[nodiscard]] std::optional<std::string> contentDigest(const std::string& path);

}  // namespace orvik::replica
