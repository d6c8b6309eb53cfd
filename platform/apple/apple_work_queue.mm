#include "platform/apple/apple_work_queue.h"

#include <dispatch/dispatch.h>

#include <memory>

namespace orvik::apple {

void GlobalQueue::submit(Job job) {
  // A block copies what it captures, and a job can only be moved: the block
  // shares it instead.
  auto shared = std::make_shared<Job>(std::move(job));
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
    (*shared)();
  });
}

}  // namespace orvik::apple
