#include "platform/posix/thread_pool.h"

#include <system_error>
#include <utility>

namespace orvik {

namespace {

ThreadPool::Limits atLeastOneThread(ThreadPool::Limits limits) {
  if (limits.maxThreads == 0) limits.maxThreads = 1;
  return limits;
}

}  // namespace

ThreadPool::ThreadPool(Limits limits) : limits_(atLeastOneThread(limits)) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // Threads drain the waiting jobs before they retire.
  allGone_.wait(lock, [this] { return threads_.empty(); });
  std::vector<std::thread> finished = std::exchange(finished_, {});
  lock.unlock();
  for (auto& thread : finished) thread.join();
}

void ThreadPool::submit(Job job) {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    finished = std::exchange(finished_, {});
    if (jobs_.size() <= idle_) {
      // An idle thread is free for every waiting job, this one included.
      wake_.notify_one();
    } else if (threads_.size() < limits_.maxThreads) {
      try {
        // The new thread blocks on mutex_ until this scope ends, so it finds
        // itself in threads_ when it retires.
        std::thread thread(&ThreadPool::work, this);
        auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
      } catch (const std::system_error&) {
        // Out of threads for now: the job waits for a running thread. With
        // none running it would wait for ever, so it runs here instead, the
        // one case in which a job runs on the caller's thread.
        if (threads_.empty()) {
          Job orphan = std::move(jobs_.back());
          jobs_.pop_back();
          lock.unlock();
          run(orphan);
          lock.lock();
        }
      }
    }
    // Otherwise the pool is at its cap and the job waits its turn.
  }
  // Retired threads have left work(); joining them only waits for their exit.
  for (auto& thread : finished) thread.join();
}

void ThreadPool::run(Job& job) noexcept {
  // A job must not throw. Should one do so all the same, the exception ends
  // here: letting it out would end the whole process, and the pool's other
  // jobs with it.
  try {
    job();
  } catch (...) {
  }
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        run(job);
        // The job and what it captured go before the lock is taken again:
        // their destructors may do anything, submit included.
      }
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, limits_.idleTimeout, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle for too long
  }
  auto self = threads_.extract(std::this_thread::get_id());
  finished_.push_back(std::move(self.mapped()));
  if (threads_.empty()) allGone_.notify_all();
}

std::size_t ThreadPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t ThreadPool::idleThreadCount() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t ThreadPool::waitingJobCount() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace orvik
