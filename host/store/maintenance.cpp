#include "host/store/maintenance.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace orvik::host::store_internal {

void Maintenance::start() {
  thread_ = std::thread([this] { run(); });
}

void Maintenance::stop() {
  {
    std::lock_guard lock(store_.mutex);
    stopping_ = true;
  }
  store_.wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Maintenance::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(store_.mutex);
  // Done steps are synced and forgotten in batches: one sync of a folder
  // covers every step in it since the last one.
  constexpr auto kFlushDelay = std::chrono::milliseconds(100);
  auto flushAt = Clock::time_point::max();
  while (!stopping_) {
    const auto now = Clock::now();
    if (steps_.failing() && now >= steps_.retryAt()) steps_.run(true);
    if (!steps_.anyDone()) {
      flushAt = Clock::time_point::max();
    } else if (flushAt == Clock::time_point::max()) {
      flushAt = now + kFlushDelay;
    } else if (now >= flushAt) {
      lock.unlock();
      steps_.flushDone();
      lock.lock();
      flushAt = Clock::time_point::max();
      continue;
    }
    if (steps_.takeTrash()) {
      lock.unlock();
      emptyTrash(store_);
      lock.lock();
      // The space just freed may be what a failing step waits for.
      steps_.retrySoon();
      continue;
    }
    auto until = flushAt;
    if (steps_.failing()) until = std::min(until, steps_.retryAt());
    if (!steps_.crashed()) until = std::min(until, reserve_.tend(now));
    if (until == Clock::time_point::max()) {
      store_.wake.wait(lock);
    } else {
      store_.wake.wait_until(lock, until);
    }
  }
}

}  // namespace orvik::host::store_internal
