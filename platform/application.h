// The extension's own bundle and the hidden launch of the host application.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// What the running program knows of its bundle, and how it opens another
// application. Thread-safe.
class Applications {
 public:
  virtual ~Applications() = default;

  // The absolute path of the running program's own bundle (NSBundle
  // mainBundle bundleURL), or nothing when it cannot be determined.
  virtual std::optional<std::string> mainBundlePath() = 0;

  // The identifier that the running program's bundle declares (NSBundle
  // mainBundle bundleIdentifier), or nothing when it declares none.
  virtual std::optional<std::string> mainBundleIdentifier() { return std::nullopt; }

  // Opens the application bundle at appPath without bringing it to the front,
  // hidden, not added to the recent items, with `arguments` as its arguments.
  // Fire and forget: returns at once, never waits for the application, never
  // reports whether it started, never leaves a child process to be reaped.
  virtual void openHidden(std::string_view appPath, const std::vector<std::string>& arguments) = 0;
};

}  // namespace orvik
