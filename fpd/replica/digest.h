// A short digest of a file's bytes, to tell later whether a copy the host
// holds is one the engine sent, once the file itself has changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvik::replica {

// "<size>:<128-bit digest in hexadecimal>" of the file's bytes (XXH3, not
// a cryptographic hash: it tells the engine's own uploads apart from other
// contents, with no adversary), or nothing when the file cannot be read.
[[nodiscard]] std::optional<std::string> contentDigest(const std::string& path);

// A list of digests in one text (separated by spaces), newest last: what
// the attempts of one change sent. Adding one already there moves it last;
// only the newest kKeptDigests stay.
inline constexpr std::size_t kKeptDigests = 8;
[[nodiscard]] std::string withDigest(const std::string& list, const std::string& digest);
[[nodiscard]] bool hasDigest(const std::string& list, const std::string& digest);
// Both lists in one, `more` newer.
[[nodiscard]] std::string withDigests(const std::string& list, const std::string& more);
// Whether a digest of the list is of this size.
[[nodiscard]] bool hasDigestOfSize(const std::string& list, std::int64_t size);

}  // namespace orvik::replica
