#include "host/watch/store_watcher.h"

#include <algorithm>
#include <vector>

#include "host/wire/request.h"

namespace orvik::host {
namespace {

// The longest wait for events when nothing is gathered: the thread looks at
// whether it must stop at least this often, also when a wake-up got lost.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

}  // namespace

StoreWatcher::StoreWatcher(Store& store, std::unique_ptr<TreeWatch> watch, Options options)
    : store_(store), watch_(std::move(watch)), options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

StoreWatcher::~StoreWatcher() { stop(); }

void StoreWatcher::stop() {
  stopping_ = true;
  watch_->wake();
  if (thread_.joinable()) thread_.join();
}

void StoreWatcher::run() {
  using Clock = TreeChanges::Clock;
  TreeChanges changes(options_.timing);
  std::vector<TreeEvent> events;
  // A store that cannot take changes in (a full disk) is said once, not
  // once a second.
  bool failing = false;
  while (!stopping_) {
    const auto due = changes.due();
    auto timeout = kLongestWait;
    if (due != Clock::time_point::max()) {
      timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()),
                           std::chrono::milliseconds(0), kLongestWait);
    }
    events.clear();
    if (!watch_->wait(events, timeout)) {
      if (options_.problem) {
        options_.problem("the watch of the store failed: what other programs change there is taken in at the next start");
      }
      return;
    }
    auto now = Clock::now();
    for (const auto& event : events) changes.add(event, now);
    auto batch = changes.take(now);
    if (!batch || stopping_) continue;
    auto taken = store_.takeIn(*batch);
    now = Clock::now();
    if (!taken) {
      if (!failing && options_.problem) {
        options_.problem("cannot take in changes of the store: " + hostErrorMessage(taken.error()));
      }
      failing = true;
      changes.again(std::move(*batch), now);
      continue;
    }
    failing = false;
    changes.later(taken->deferred, now);
    if (taken->changed && options_.changed) options_.changed();
  }
}

}  // namespace orvik::host
