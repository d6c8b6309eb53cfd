// Work queues for tests: one that holds jobs until the test runs them, and
// one that runs each job at once on the submitting thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/work_queue.h"

namespace orvik::testing {

// Keeps submitted jobs until runAll(), which runs them in submission order on
// the calling thread, also the ones submitted while it runs. Shows that an
// operation returned before its work began, and makes the order of work
// deterministic. Thread-safe.
class ManualWorkQueue final : public WorkQueue {
 public:
  void submit(Job job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }

  // Runs the waiting jobs; returns how many ran.
  std::size_t runAll() {
    std::size_t ran = 0;
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return ran;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++ran;
    }
  }

  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
};

// Runs every job at once, on the thread that submits it.
class InlineWorkQueue final : public WorkQueue {
 public:
  void submit(Job job) override { job(); }
};

}  // namespace orvik::testing
