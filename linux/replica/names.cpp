#include "linux/replica/names.h"

namespace orvik::replica {

std::string_view cutAtCharacter(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  // Back over continuation bytes (10xxxxxx) to the start of their sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string freeName(std::string_view name, const std::function<bool(std::string_view)>& taken) {
  auto dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = name.substr(dot);
  for (int n = 2;; ++n) {
    std::string counter = " (" + std::to_string(n) + ")";
    std::size_t room = kNameMax > counter.size() + extension.size() ? kNameMax - counter.size() - extension.size() : 0;
    std::string candidate = std::string(cutAtCharacter(stem, room)) + counter;
    candidate += cutAtCharacter(extension, kNameMax - candidate.size());
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace orvik::replica
