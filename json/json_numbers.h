// The numbers that simdjson cannot hold (integers beyond 64 bits, numbers
// beyond a double's range), which the JSON reader reads as the nearest double
// so that one odd number does not make a whole answer unreadable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace orvik::json {

// Whether a parse failed for such a number. simdjson reports an integer
// beyond 64 bits as NUMBER_ERROR up to 3.7 and as BIGINT_ERROR from 3.8 on;
// both mean the same here. BIGINT_ERROR is looked up only where it exists,
// so this compiles with either.
template <class Code>
constexpr bool isNumberError(Code code) {
  if constexpr (requires { Code::BIGINT_ERROR; }) {
    if (code == Code::BIGINT_ERROR) return true;
  }
  return code == Code::NUMBER_ERROR;
}

// text with every number token that simdjson cannot hold rewritten as the
// nearest double (the largest double, or 0, beyond a double's range).
// Nothing when no token needed rewriting: the number error is then genuine.
// Only called after a parse failed with a number error, so the common path
// pays nothing for it.
[[nodiscard]] std::optional<std::string> rewriteOutOfRangeNumbers(std::string_view text);

}  // namespace orvik::json
