// UTF-8 checking and lossy decoding of byte strings.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvik {

// Whether bytes are well-formed UTF-8 (no surrogates, no overlong forms).
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

// Bytes decoded as UTF-8 and encoded again: each maximal ill-formed
// subsequence becomes one U+FFFD, the replacement the Unicode standard
// recommends (and the platform's decoders use). Valid input comes back as is.
[[nodiscard]] std::string decodeUtf8Lossy(std::string_view bytes);
[[nodiscard]] inline std::string decodeUtf8Lossy(std::span<const std::byte> bytes) {
  return decodeUtf8Lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace orvik
