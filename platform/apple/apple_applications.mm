#include "platform/apple/apple_applications.h"

#include <AppKit/AppKit.h>
#include <Foundation/Foundation.h>

#include "platform/apple/foundation_values.h"

namespace orvik::apple {

std::optional<std::string> PlatformApplications::mainBundlePath() {
  return corePath([NSBundle mainBundle].bundleURL);
}

std::optional<std::string> PlatformApplications::mainBundleIdentifier() {
  NSString* identifier = [NSBundle mainBundle].bundleIdentifier;
  if (identifier == nil) return std::nullopt;
  return coreString(identifier);
}

void PlatformApplications::openHidden(std::string_view appPath, const std::vector<std::string>& arguments) {
  NSURL* application = platformFileURL(appPath, true);
  // The setters in this order: not to the front, hidden, not recent, then
  // the arguments.
  NSWorkspaceOpenConfiguration* configuration = [[NSWorkspaceOpenConfiguration alloc] init];
  [configuration setActivates:NO];
  [configuration setHides:YES];
  [configuration setAddsToRecentItems:NO];
  [configuration setArguments:platformStrings(arguments)];
  [[NSWorkspace sharedWorkspace] openApplicationAtURL:application configuration:configuration completionHandler:nil];
}

}  // namespace orvik::apple
