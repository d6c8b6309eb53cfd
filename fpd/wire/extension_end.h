// The extension process's end of the Linux file-provider service's private
// channel (extension_ops.h): each call of the service dispatched, from a
// table, to the principal object or one of its enumerators, and what they
// report (observer calls, completions, progress) sent back.
#pragma once

#include <memory>

#include "platform/extension_main.h"
#include "platform/work_queue.h"

namespace orvik::wire {

// The queue for the extension's work, as the platform's global queue is one
// per process: a thread pool that lets the channel know after each job, so
// that the progress objects a job moved are reported then.
[[nodiscard]] std::unique_ptr<WorkQueue> makeReportingQueue();

// Serves the service's calls on the channel fd on the caller's thread: every
// call returns at once and reports later, from the thread that completes it.
// When the service closes its end (or breaks it) the process ends with
// status 0, as an extension process on macOS does when the platform lets
// it go; a message that is not JSON ends it with status 1.
[[noreturn]] void serveExtensionChannel(int fd, PrincipalClass principalClass);

}  // namespace orvik::wire
