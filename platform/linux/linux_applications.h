// The Linux stand-in for bundles and for opening an application hidden.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/application.h"

namespace orvik {

// On Linux a bundle is a directory laid out as on macOS: Name.app (or
// Name.appex) with its program at Contents/MacOS/Name.
class LinuxApplications final : public Applications {
 public:
  // From the path of the running executable (/proc/self/exe).
  std::optional<std::string> mainBundlePath() override;

  // The CFBundleIdentifier of <main bundle>/Contents/Info.plist, when that
  // file exists and declares one.
  std::optional<std::string> mainBundleIdentifier() override;

  // Runs <appPath>/Contents/MacOS/<Name> in a session of its own, with its
  // standard streams on /dev/null. The intermediate child exits at once and is
  // reaped here, so the application is adopted by init and never becomes our
  // zombie; we never wait for the application itself.
  void openHidden(std::string_view appPath, const std::vector<std::string>& arguments) override;
};

// The bundle that holds an executable: the Name.app or Name.appex directory
// when the executable lies in its Contents/MacOS, otherwise the executable's
// own directory.
std::string bundleForExecutable(std::string_view executablePath);

// The executable of a bundle directory: <bundle>/Contents/MacOS/<Name> for
// Name.app or Name.appex; nothing when the path is no bundle.
std::optional<std::string> bundleExecutable(std::string_view bundlePath);

// The CFBundleIdentifier that the text of an XML property list declares: the
// <string> element right after <key>CFBundleIdentifier</key> at any depth,
// with the five predefined XML entities decoded. Nothing when there is no
// such key, the value is no plain non-empty <string>, or the text is not
// valid UTF-8.
std::optional<std::string> bundleIdentifierFromInfoPlist(std::string_view plist);

// The identifier that <bundlePath>/Contents/Info.plist declares, if any.
std::optional<std::string> bundleIdentifierOf(std::string_view bundlePath);

}  // namespace orvik
