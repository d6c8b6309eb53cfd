#include "fpd/replica/names.h"

#include <optional>
#include <utility>

namespace orvik::replica {

std::string_view cutAtCharacter(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  // Back over continuation bytes (10xxxxxx) to the start of their sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

// The counter a free name ends its stem with (" (3)"), and where it starts.
std::optional<std::pair<std::size_t, int>> counterOf(std::string_view stem) {
  if (stem.size() < 4 || stem.back() != ')') return std::nullopt;
  auto open = stem.rfind(" (");
  if (open == std::string_view::npos || open + 3 > stem.size() - 1) return std::nullopt;
  std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
  if (digits.empty() || digits.size() > 6 || digits.front() == '0') return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return std::pair(open, n);
}

}  // namespace

std::string freeName(std::string_view name, const std::function<bool(std::string_view)>& taken) {
  auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = name.substr(dot);
  // A name that is a free name already counts on: "f (2).txt" becomes
  // "f (3).txt", never "f (2) (2).txt".
  int from = 2;
  if (auto counter = counterOf(stem)) {
    stem = stem.substr(0, counter->first);
    from = counter->second + 1;
  }
  for (int n = from;; ++n) {
    std::string counter = " (" + std::to_string(n) + ")";
    std::size_t room = kNameMax > counter.size() + extension.size() ? kNameMax - counter.size() - extension.size() : 0;
    std::string candidate = std::string(cutAtCharacter(stem, room)) + counter;
    candidate += cutAtCharacter(extension, kNameMax - candidate.size());
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace orvik::replica
