#include "json/json_numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace orvik::json {

namespace {

// Where the number that starts at `start` ends, and whether it has neither
// a point nor an exponent.
std::size_t numberEnd(std::string_view text, std::size_t start, bool& integral) {
  std::size_t end = start + (text[start] == '-' ? 1 : 0);
  integral = true;
  while (end < text.size()) {
    char d = text[end];
    if (d >= '0' && d <= '9') {
      ++end;
    } else if (d == '.' || d == 'e' || d == 'E' || ((d == '+' || d == '-') && (text[end - 1] == 'e' || text[end - 1] == 'E'))) {
      integral = false;
      ++end;
    } else {
      break;
    }
  }
  return end;
}

// What a number token is written as instead, or none when it stays.
std::optional<std::string> replacementFor(std::string_view token, bool integral) {
  if (integral) {
    std::int64_t signedValue;
    std::uint64_t unsignedValue;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (std::from_chars(first, last, signedValue).ec == std::errc() ||
        std::from_chars(first, last, unsignedValue).ec == std::errc()) {
      return std::nullopt;
    }
  }
  // strtod rather than from_chars: libc++, which macOS builds use, reads no
  // doubles with from_chars. The token holds only digits, signs, a point
  // and an exponent, and the processes never change the C locale, so
  // strtod reads exactly what from_chars would.
  const std::string digits(token);
  char* parsedEnd = nullptr;
  errno = 0;
  const double parsed = std::strtod(digits.c_str(), &parsedEnd);
  const bool read = parsedEnd != digits.c_str();
  // ERANGE also comes with a subnormal result, which is a value like any
  // other; only an overflow to infinity or an underflow to zero is out of
  // range.
  const bool outOfRange = read && errno == ERANGE && (std::isinf(parsed) || parsed == 0.0);
  if (read && !outOfRange && std::isfinite(parsed) && !integral) return std::nullopt;  // simdjson's own trouble
  if (outOfRange || (read && !std::isfinite(parsed))) {
    // Overflow to infinity or underflow: clamp to the largest double, or 0.
    bool tiny = false;
    if (auto e = token.find_first_of("eE"); e != std::string_view::npos) tiny = token.substr(e + 1).starts_with('-');
    bool negative = token.starts_with('-');
    return tiny ? std::string(negative ? "-0.0" : "0.0")
                : std::string(negative ? "-1.7976931348623157e308" : "1.7976931348623157e308");
  }
  if (!read) return std::nullopt;  // not a number at all; the parser reports it
  // 17 significant digits give back the same double; to_chars of a double
  // is not there before macOS 13.3.
  char buffer[32];
  const int written = std::snprintf(buffer, sizeof buffer, "%.16e", parsed);
  return std::string(buffer, static_cast<std::size_t>(written));
}

}  // namespace

std::optional<std::string> rewriteOutOfRangeNumbers(std::string_view text) {
  std::string out;
  bool changed = false;
  bool inString = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const std::size_t start = i;
    bool integral = true;
    const std::size_t end = numberEnd(text, start, integral);
    i = end - 1;
    auto replacement = replacementFor(text.substr(start, end - start), integral);
    if (!replacement) continue;
    out.append(text.data() + copied, start - copied);
    out.append(*replacement);
    copied = end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

}  // namespace orvik::json
