// The names the kernel shows for a folder's items: the host's own name
// where the kernel can show it, and a stand-in where it cannot (a "/" or a
// NUL in it, "." or "..", empty, or longer than a name may be).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::fuse {

// Whether the kernel can show the name as it is.
[[nodiscard]] bool showable(std::string_view name);

// Whether a name the kernel asks for may be a stand-in (it holds one of
// the stand-in characters): only then is a folder searched for it.
[[nodiscard]] bool mayBeStandIn(std::string_view name);

// The names of a folder's items, in their order: a showable name as it is;
// otherwise "/" as U+2215, NUL as U+2400, "." and ".." as U+2024 and U+2025,
// the empty name as U+2400, and a name too long cut at a character's
// boundary with U+2026 at its end. A stand-in that another shown name
// already has gets a free name ("a∕b (2)"), so that every item of the
// folder has a name of its own; the showable names keep theirs.
[[nodiscard]] std::vector<std::string> shownNames(const std::vector<std::string>& names);

}  // namespace orvik::fuse
