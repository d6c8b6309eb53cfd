// The running program's bundle and the hidden launch of an application on
// macOS: NSBundle and NSWorkspace.
#pragma once

#include "platform/application.h"

namespace orvik::apple {

class PlatformApplications final : public Applications {
 public:
  // The main bundle's bundleURL, as a path.
  std::optional<std::string> mainBundlePath() override;
  // The main bundle's bundleIdentifier, when it has one.
  std::optional<std::string> mainBundleIdentifier() override;
  // openApplicationAtURL:configuration:completionHandler: of the shared
  // workspace, with a configuration that neither activates the application
  // nor adds it to the recent items, hides it, and hands it `arguments`; no
  // completion handler, so nobody learns whether it started.
  void openHidden(std::string_view appPath, const std::vector<std::string>& arguments) override;
};

}  // namespace orvik::apple
