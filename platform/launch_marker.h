// The mark that the extension leaves for the host application it is about to
// start, since a host started from the extension's sandbox never sees the
// arguments of its launch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik {

// The marker, a small file in the group container: its name, what it holds,
// and how long after it was left it still counts. A host application that
// finds a fresh one at its start treats it as "--hidden" and removes it; one
// that finds a stale one removes it all the same. Sixty seconds are three
// times the extension's 20 seconds of waiting for a host it started, and
// short enough that a host the user starts by hand later is not hidden by an
// old launch.
inline constexpr std::string_view kLaunchMarkerName = "launch-hidden";
inline constexpr std::string_view kLaunchMarkerText = "--hidden\n";
inline constexpr std::chrono::seconds kLaunchMarkerFreshness{60};

// Leaves the marker in a directory. Thread-safe: several launches may leave
// one at once, and the last one left stands.
class LaunchMarkers {
 public:
  virtual ~LaunchMarkers() = default;

  // Leaves a fresh marker in directory (the group container), replacing any
  // marker there, as a file of this user's that only this user may read and
  // write; never follows a link planted at the marker's name. Fails with
  // the operating system's error; the caller launches the host all the same.
  [[nodiscard]] virtual Status leave(const std::string& directory) = 0;
};

// This platform's real markers.
LaunchMarkers& platformLaunchMarkers();

}  // namespace orvik
