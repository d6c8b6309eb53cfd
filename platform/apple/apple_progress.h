// The core's progress objects as the platform's NSProgress. Objective-C++
// only.
#pragma once

#include <Foundation/Foundation.h>

#include "platform/progress.h"

NS_ASSUME_NONNULL_BEGIN

namespace orvik::apple {

// An NSProgress made with progressWithTotalUnitCount: of the core's total,
// whose completed unit count follows the core's from then on
// (setCompletedUnitCount:), including a count the work set before this was
// called. No cancellation handler is set: the core's work does not stop.
NSProgress* platformProgress(const ProgressRef& progress);

}  // namespace orvik::apple

NS_ASSUME_NONNULL_END
