// The extension's work queue on macOS: the platform's global concurrent
// queue of the user-initiated class.
#pragma once

#include "platform/work_queue.h"

namespace orvik::apple {

// Each job is one block submitted with dispatch_async, without a group, with
// no quality of service or flags of its own, to
// dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0). The platform grows
// the queue's threads while jobs block, as WorkQueue requires.
class GlobalQueue final : public WorkQueue {
 public:
  void submit(Job job) override;
};

}  // namespace orvik::apple
