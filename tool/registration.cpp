#include "tool/registration.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "json/utf8.h"

namespace orvik::tool {
namespace {

// White space and line breaks, as the platform's trimming set has them: the
// ASCII ones, NEL, and the Unicode spaces and separators.
bool isWhiteSpaceOrLineBreak(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

// Decodes the code point that starts at text[pos] (text is valid UTF-8) and
// gives its length in bytes.
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char first = byte(0);
  if (first < 0x80) {
    length = 1;
    return first;
  }
  if (first < 0xE0) {
    length = 2;
    return static_cast<char32_t>(((first & 0x1Fu) << 6) | (byte(1) & 0x3Fu));
  }
  if (first < 0xF0) {
    length = 3;
    return static_cast<char32_t>(((first & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu));
  }
  length = 4;
  return static_cast<char32_t>(((first & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
                               (byte(3) & 0x3Fu));
}

// The first code point of text after leading white space and line breaks, or
// nothing when there is none.
std::optional<char32_t> firstSignificant(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    char32_t c = decodeAt(text, pos, length);
    if (!isWhiteSpaceOrLineBreak(c)) return c;
    pos += length;
  }
  return std::nullopt;
}

}  // namespace

bool appexExists(const ToolContext& context) {
  if (!context.appex()) return false;
  std::error_code error;
  return std::filesystem::exists(*context.appex(), error);
}

void registerExtension(ToolContext& context) {
  if (!context.appex()) return;
  // The outcome is not looked at: the state read afterwards tells it.
  (void)context.processes().run(context.pluginkitPath(), {"-a", *context.appex()}, ChildOutput::kNullDevice);
}

std::string extensionState(ToolContext& context) {
  if (!appexExists(context)) return "missing";
  Result<std::string> printed =
      context.processes().run(context.pluginkitPath(), {"-m", "-i", context.extensionId()}, ChildOutput::kPipe);
  if (!printed) return "unknown";
  // Only the first character of the trimmed output counts, so trimming the
  // end is not needed to decide.
  std::optional<char32_t> first = firstSignificant(decodeUtf8Lossy(*printed));
  if (!first) return "unregistered";
  if (*first == U'-') return "disabled";
  return "enabled";
}

}  // namespace orvik::tool
