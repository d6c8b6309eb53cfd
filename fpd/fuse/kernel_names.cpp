/*
 * Gives each item of a folder a name the kernel accepts. showable() decides whether the host's
 * name can stand; if not, standIn() builds a replacement from look-alike characters, and
 * shownNames() settles clashes across the whole folder. mayBeStandIn() is the cheap test in the
 * other direction.
 */
#include "fpd/fuse/kernel_names.h"

#include <set>

#include "fpd/replica/names.h"

namespace orvik::fuse {
namespace {

constexpr std::string_view kSlash = "\u2215";     // DIVISION SLASH
constexpr std::string_view kNul = "\u2400";       // SYMBOL FOR NULL
constexpr std::string_view kDot = "\u2024";       // ONE DOT LEADER
constexpr std::string_view kTwoDots = "\u2025";   // TWO DOT LEADER
constexpr std::string_view kEllipsis = "\u2026";  // HORIZONTAL ELLIPSIS

std::string standIn(std::string_view name) {
  if (name.empty()) return std::string(kNul);
  if (name == ".") return std::string(kDot);
  if (name == "..") return std::string(kTwoDots);
  std::string shown;
  for (char c : name) {
    if (c == '/')
      shown += kSlash;
    else if (c == '\0')
      shown += kNul;
    else
      shown += c;
  }
  // Measured after the replacements, since "/" grows from one byte to three. The cut leaves room
  // for the three bytes of the ellipsis.
  if (shown.size() > replica::kNameMax)
    shown = std::string(replica::cutAtCharacter(shown, replica::kNameMax - kEllipsis.size())) + std::string(kEllipsis);
  return shown;
}

}  // namespace

bool showable(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= replica::kNameMax &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool mayBeStandIn(std::string_view name) {
  for (auto mark : {kSlash, kNul, kDot, kTwoDots, kEllipsis})
    if (name.find(mark) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> shownNames(const std::vector<std::string>& names) {
  std::vector<std::string> shown(names.size());
  std::set<std::string, std::less<>> taken;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (showable(names[i])) {
      shown[i] = names[i];
      taken.insert(names[i]);
    }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (showable(names[i])) continue;
    std::string candidate = standIn(names[i]);
    // Two unshowable names can also collide, such as an empty one and a single NUL.
    if (taken.contains(candidate))
      candidate = replica::freeName(candidate, [&](std::string_view n) { return taken.contains(n); });
    taken.insert(candidate);
    shown[i] = std::move(candidate);
  }
  return shown;
}

}  // namespace orvik::fuse
