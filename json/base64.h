// Base64 (RFC 4648, with padding): how the JSON module carries byte strings
// that are not text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

[[nodiscard]] std::string base64Encode(std::string_view bytes);
// Nothing for text that is not padded base64 of the standard alphabet.
[[nodiscard]] std::optional<std::string> base64Decode(std::string_view text);

}  // namespace orvik
