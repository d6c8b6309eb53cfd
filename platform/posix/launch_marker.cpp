#include "platform/posix/launch_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/posix/descriptor.h"
#include "platform/posix/descriptor_io.h"

namespace orvik {
namespace {

// A marker is a few bytes; anything larger is not one, and is not read.
constexpr std::size_t kMarkerLimit = 64;
// File times are whole seconds, taken from a clock that may run a little
// ahead of the one the host reads.
constexpr std::chrono::seconds kFutureAllowance{2};

std::string markerPath(const std::string& directory) { return directory + "/" + std::string(kLaunchMarkerName); }

// A name beside the marker that no other writer uses: this process's id and
// a count of its own, so that threads that launch at once never share one.
std::string privateName(const std::string& directory, std::string_view purpose) {
  static std::atomic<unsigned long> count{0};
  return directory + "/." + std::string(kLaunchMarkerName) + "." + std::string(purpose) + "." +
         std::to_string(static_cast<long>(::getpid())) + "." + std::to_string(count.fetch_add(1));
}

}  // namespace

Status PosixLaunchMarkers::leave(const std::string& directory) {
  const std::string temporary = privateName(directory, "new");
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(posixError(errno, "open " + temporary));
  // The mode is the file's whatever umask the extension runs with.
  if (::fchmod(file.get(), 0600) != 0 || writeAll(file.get(), kLaunchMarkerText) != 0) {
    const int failure = errno;
    (void)::unlink(temporary.c_str());
    return std::unexpected(posixError(failure, "write " + temporary));
  }
  file.reset();
  const std::string marker = markerPath(directory);
  if (::rename(temporary.c_str(), marker.c_str()) != 0) {
    const int failure = errno;
    (void)::unlink(temporary.c_str());
    return std::unexpected(posixError(failure, "rename " + temporary + " to " + marker));
  }
  return {};
}

LaunchMarkerState takeLaunchMarker(const std::string& directory, std::chrono::system_clock::time_point now) {
  const std::string marker = markerPath(directory);
  struct stat named {};
  if (::lstat(marker.c_str(), &named) != 0) return LaunchMarkerState::kNone;
  // A directory cannot be a marker and is not ours to remove.
  if (S_ISDIR(named.st_mode)) return LaunchMarkerState::kRefused;
  // Taken aside first: a marker that a launch leaves from now on stays for
  // the next start rather than being removed with this one.
  const std::string taken = privateName(directory, "taken");
  if (::rename(marker.c_str(), taken.c_str()) != 0) return LaunchMarkerState::kNone;

  LaunchMarkerState state = LaunchMarkerState::kRefused;
  Descriptor file(::open(taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (file.get() >= 0 && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      static_cast<std::size_t>(info.st_size) <= kMarkerLimit) {
    std::string text;
    if (readToEnd(file.get(), text, kMarkerLimit) == 0 && text == kLaunchMarkerText) {
      const auto written = std::chrono::system_clock::from_time_t(info.st_mtime);
      const bool fresh = written <= now + kFutureAllowance && now - written <= kLaunchMarkerFreshness;
      state = fresh ? LaunchMarkerState::kFresh : LaunchMarkerState::kStale;
    }
  }
  file.reset();
  (void)::unlink(taken.c_str());
  return state;
}

LaunchMarkers& platformLaunchMarkers() {
  static PosixLaunchMarkers markers;
  return markers;
}

}  // namespace orvik
