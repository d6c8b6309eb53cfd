#include "platform/apple/apple_progress.h"

namespace orvik::apple {

NSProgress* platformProgress(const ProgressRef& progress) {
  NSProgress* platform = [NSProgress progressWithTotalUnitCount:progress->totalUnitCount()];
  // The observer holds the NSProgress and the core's object holds the
  // observer; the platform holds the NSProgress, and the job the core's
  // object, so each lives as long as it is used.
  progress->observeCompletedUnitCount([platform](std::int64_t completed) {
    if (platform.completedUnitCount != completed) [platform setCompletedUnitCount:completed];
  });
  return platform;
}

}  // namespace orvik::apple
