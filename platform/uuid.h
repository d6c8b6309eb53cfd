// Random identifiers.
#pragma once

#include <string>

namespace orvik {

// A new random (version 4) UUID in the platform's text form: 36 characters,
// upper-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by hyphens.
std::string makeUuidString();

}  // namespace orvik
