// The concurrent queue that runs each operation of the extension off the
// platform's calling thread.
#pragma once

#include "base/move_only_function.h"

namespace orvik {

// A concurrent work queue (on macOS the global dispatch queue of the
// user-initiated class; on Linux a thread pool, ThreadPool).
//
// submit() returns at once and the job runs soon on a thread of the queue,
// never on the caller's: jobs submitted together run concurrently, and a job
// that blocks (on a socket, for up to twenty minutes) does not hold back the
// jobs submitted after it. There is no ordering between jobs and no way to
// cancel one.
//
// Thread-safe: any thread may submit, also from inside a job.
// REQUIRES: a job does not throw. It reports its outcome itself (to the
// observer or completion it carries), so there is nobody to hand an
// exception to.
class WorkQueue {
 public:
  using Job = MoveOnlyFunction<void()>;

  virtual ~WorkQueue() = default;

  virtual void submit(Job job) = 0;
};

}  // namespace orvik
