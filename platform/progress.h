// Progress objects (NSProgress) that operations hand the platform at once
// and complete later.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvik {

// A unit count that the platform reads while the work behind it runs.
// Thread-safe: the work completes it on a worker thread while the platform
// reads it, or cancels it, from any other.
class Progress {
 public:
  explicit Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

  [[nodiscard]] std::int64_t totalUnitCount() const { return total_.load(); }
  [[nodiscard]] std::int64_t completedUnitCount() const { return completed_.load(); }
  void setCompletedUnitCount(std::int64_t count) { completed_.store(count); }

  // The platform may cancel; whether the work looks at it is the work's
  // business.
  void cancel() { cancelled_.store(true); }
  [[nodiscard]] bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};
};

using ProgressRef = std::shared_ptr<Progress>;

}  // namespace orvik
