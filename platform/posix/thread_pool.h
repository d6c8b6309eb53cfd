// The Linux stand-in for the platform's global concurrent queue: a thread
// pool that keeps accepting work while earlier jobs block for minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/work_queue.h"

namespace orvik {

// A WorkQueue of threads that grow on demand, are reused, and go away when
// idle.
//
// Policy: a submitted job goes to an idle thread when there is one; otherwise
// a new thread is started for it, up to maxThreads. So a job never waits for
// another job while the pool is below its cap, however long the jobs ahead of
// it block. At the cap, jobs wait in the order they were submitted and each
// thread that finishes a job takes the oldest waiting one. A thread that has
// found no work for idleTimeout ends. The default cap, 512, is the thread
// limit of the platform's own global queues; the extension's jobs block on
// sockets rather than compute, so the cap is about bounding resources, not
// about the number of processors.
//
// Should the system refuse a new thread while the pool has none at all, the
// job runs on the submitting thread rather than never; with at least one
// thread running, it waits its turn as at the cap.
//
// Thread-safe. The destructor drains: it waits until every job submitted
// before or during destruction has run, then joins every thread, so no job is
// lost (each one carries an observer that must hear back exactly once) and no
// thread outlives the pool.
// REQUIRES: the destructor does not run on one of the pool's own threads.
class ThreadPool final : public WorkQueue {
 public:
  struct Limits {
    std::size_t maxThreads = 512;
    std::chrono::milliseconds idleTimeout{10000};
  };

  ThreadPool() : ThreadPool(Limits{}) {}
  explicit ThreadPool(Limits limits);
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(Job job) override;

  // What the pool holds now, for tests and diagnostics.
  [[nodiscard]] std::size_t threadCount() const;
  [[nodiscard]] std::size_t idleThreadCount() const;
  [[nodiscard]] std::size_t waitingJobCount() const;

 private:
  void work();
  static void run(Job& job) noexcept;

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // a job arrived, or the pool is stopping
  std::condition_variable allGone_;   // the last thread has retired
  std::deque<Job> jobs_;              // guarded by mutex_
  std::size_t idle_ = 0;              // threads waiting for work; guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::map<std::thread::id, std::thread> threads_;  // running threads; guarded by mutex_
  std::vector<std::thread> finished_;  // retired, not yet joined; guarded by mutex_
};

}  // namespace orvik
