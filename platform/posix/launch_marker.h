// The launch marker with POSIX calls, on both platforms: the extension's side
// (leaving it) and the host application's (taking it at start).
#pragma once

#include <chrono>
#include <string>

#include "platform/launch_marker.h"

namespace orvik {

// Writes the marker under a name of its own in the same directory, created
// exclusively (so no link or file planted there is followed or reused) with
// the mode 0600, and renames it over kLaunchMarkerName, which replaces what
// stood there (a link itself, not what it points to): a host never reads
// half a marker.
class PosixLaunchMarkers final : public LaunchMarkers {
 public:
  [[nodiscard]] Status leave(const std::string& directory) override;
};

// What a host found at its start.
enum class LaunchMarkerState {
  kNone,     // no marker
  kFresh,    // a marker left within kLaunchMarkerFreshness: start hidden
  kStale,    // a marker left longer ago, or with a time in the future
  kRefused,  // something at the marker's name that is not a marker: a link,
             // not a regular file, another user's, or other contents
};

// Takes the marker out of directory: renames whatever stands at its name
// aside first (so that a marker left meanwhile is not lost with it), reads
// it without following a link, and removes it whatever it was. Fresh means
// a regular file of this user's that holds exactly kLaunchMarkerText and was
// last written between kLaunchMarkerFreshness before now and a few seconds
// after it (file times are whole seconds here and may run a little ahead).
// A directory at the name is left where it is and refused.
LaunchMarkerState takeLaunchMarker(const std::string& directory, std::chrono::system_clock::time_point now);

}  // namespace orvik
