// Names the engine gives items by itself: a free name beside a taken one,
// for the user's file when the host already has an item of its name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvik::replica {

// The longest name a folder entry may have, in bytes.
inline constexpr std::size_t kNameMax = 255;

// The first of "report (2).txt", "report (3).txt", ... that `taken` does
// not hold, for "report.txt": the counter goes before the extension (the
// part from the last dot, unless that dot starts the name), and the part
// before it is shortened, at a character's boundary, so that the name fits
// kNameMax bytes. A name that ends its stem with a counter already
// ("report (2).txt") goes on from it: "report (3).txt", "report (4).txt".
[[nodiscard]] std::string freeName(std::string_view name, const std::function<bool(std::string_view)>& taken);

// The longest start of text of at most `bytes` bytes that does not cut a
// UTF-8 sequence in two.
[[nodiscard]] std::string_view cutAtCharacter(std::string_view text, std::size_t bytes);

}  // namespace orvik::replica
