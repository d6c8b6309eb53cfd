// The texts the store takes and gives: which names it accepts for files and
// folders, how it names a conflict copy, and how its times are written in
// answers. Kept apart from the store's state so that the request layer and
// the comparison of the tree apply the same rules without a store at hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::host {

// The contents of a file or folder name that the store accepts: not empty,
// not "." or "..", no "/" or NUL, valid UTF-8, at most 255 bytes.
[[nodiscard]] bool isValidName(std::string_view name);

// RFC 3339 UTC text of a time: seconds, with milliseconds when there are any.
[[nodiscard]] std::string internetDateTime(std::int64_t nanoseconds);

// The name of the n-th conflict copy of name: "a (conflict 2).txt" for
// "a.txt" and 2; a leading dot does not start an extension.
[[nodiscard]] std::string conflictName(std::string_view name, int n);

}  // namespace orvik::host
