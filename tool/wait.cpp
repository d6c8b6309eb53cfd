#include "tool/wait.h"

namespace orvik::tool {

Waited<void> Waiter::wait(const std::function<void(Done)>& body) {
  std::shared_ptr<Semaphore> semaphore = semaphores_.create();
  // done holds its own reference: a completion that comes after a time-out
  // still signals a live semaphore.
  body([semaphore] { semaphore->signal(); });
  Clock::TimePoint deadline = clock_.now() + budget_;
  if (!semaphore->waitUntil(deadline)) return std::unexpected(TimedOut{});
  return {};
}

}  // namespace orvik::tool
