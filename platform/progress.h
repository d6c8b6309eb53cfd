// Progress objects (NSProgress) that operations hand the platform at once
// and complete later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace orvik {

// A unit count that the platform reads while the work behind it runs.
// Thread-safe: the work completes it on a worker thread while the platform
// reads it, or cancels it, from any other.
class Progress {
 public:
  // Told each completed unit count, on the thread that set it.
  using Observer = std::function<void(std::int64_t completedUnitCount)>;

  explicit Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

  [[nodiscard]] std::int64_t totalUnitCount() const { return total_.load(); }
  [[nodiscard]] std::int64_t completedUnitCount() const { return completed_.load(); }
  void setCompletedUnitCount(std::int64_t count) {
    std::lock_guard lock(observerMutex_);
    completed_.store(count);
    if (observer_) observer_(count);
  }

  // For a platform whose own progress object must follow this one (NSProgress
  // on macOS): calls observer at once with the completed count, then with
  // every later one. The count and the calls are made under one lock, so the
  // observer never hears an older count after a newer one, even when the
  // work completes while it is being attached. The observer must not call
  // back into this object. A later observer replaces an earlier one.
  void observeCompletedUnitCount(Observer observer) {
    std::lock_guard lock(observerMutex_);
    observer_ = std::move(observer);
    if (observer_) observer_(completed_.load());
  }

  // The platform may cancel; whether the work looks at it is the work's
  // business.
  void cancel() { cancelled_.store(true); }
  [[nodiscard]] bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex observerMutex_;
  Observer observer_;  // guarded by observerMutex_
};

using ProgressRef = std::shared_ptr<Progress>;

}  // namespace orvik
