#include "platform/posix/thread_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <set>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts jobs that have finished and lets the test wait for a number.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// In each test the pool is declared after what its jobs use, so that it
// drains before those go.
TEST(ThreadPoolTest, BlockedJobsDoNotHoldBackTheNextOne) {
  Gate gate;
  Counter blocked;
  Counter late;
  ThreadPool pool;
  constexpr int kBlocked = 64;
  for (int i = 0; i < kBlocked; ++i) {
    pool.submit([&] {
      blocked.add();
      gate.wait();
    });
  }
  ASSERT_TRUE(blocked.waitFor(kBlocked)) << "every blocking job got a thread of its own";
  pool.submit([&] { late.add(); });
  EXPECT_TRUE(late.waitFor(1)) << "a job submitted behind blocked ones runs at once";
  EXPECT_EQ(pool.threadCount(), static_cast<std::size_t>(kBlocked + 1));
  gate.open();
}

TEST(ThreadPoolTest, IdleThreadsAreReused) {
  Counter done;
  ThreadPool pool;
  for (int i = 1; i <= 20; ++i) {
    pool.submit([&] { done.add(); });
    ASSERT_TRUE(done.waitFor(i));
    ASSERT_TRUE(eventually([&] { return pool.idleThreadCount() == 1; }));
  }
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(ThreadPoolTest, AtTheCapJobsWaitInSubmissionOrder) {
  Gate gate;
  Counter started;
  std::mutex mutex;
  std::vector<int> order;
  Counter done;
  ThreadPool pool(ThreadPool::Limits{.maxThreads = 1, .idleTimeout = 10s});
  pool.submit([&] {
    started.add();
    gate.wait();
  });
  ASSERT_TRUE(started.waitFor(1));
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, i] {
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      done.add();
    });
  }
  EXPECT_EQ(pool.threadCount(), 1u);
  EXPECT_EQ(pool.waitingJobCount(), 5u);
  gate.open();
  ASSERT_TRUE(done.waitFor(5));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(ThreadPoolTest, IdleThreadsEndAfterTheTimeoutAndComeBackOnDemand) {
  Counter done;
  ThreadPool pool(ThreadPool::Limits{.maxThreads = 8, .idleTimeout = 20ms});
  for (int i = 0; i < 4; ++i) pool.submit([&] { done.add(); });
  ASSERT_TRUE(done.waitFor(4));
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 0; }));
  pool.submit([&] { done.add(); });
  EXPECT_TRUE(done.waitFor(5));
}

TEST(ThreadPoolTest, DestructionRunsEveryJobAndJoinsEveryThread) {
  Counter done;
  std::atomic<int> nested{0};
  // The pool's own threads, by their kernel ids: the process may have other
  // threads come and go meanwhile (a sanitizer's runtime starts one lazily).
  std::mutex mutex;
  std::set<pid_t> workers;
  {
    ThreadPool pool(ThreadPool::Limits{.maxThreads = 4, .idleTimeout = 10s});
    for (int i = 0; i < 100; ++i) {
      pool.submit([&] {
        {
          std::lock_guard guard(mutex);
          workers.insert(static_cast<pid_t>(::gettid()));
        }
        std::this_thread::sleep_for(100us);
        done.add();
      });
    }
    // A job that submits another while the pool is going away.
    pool.submit([&] { pool.submit([&] { nested++; }); });
  }
  EXPECT_EQ(done.count(), 100);
  EXPECT_EQ(nested.load(), 1);
  ASSERT_FALSE(workers.empty());
  EXPECT_LE(workers.size(), 4u);
  // Joined: none of the pool's threads is left. A joined thread's entry in
  // /proc can outlive the join by a moment while the kernel reaps it.
  for (pid_t tid : workers) {
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }))
        << tid;
  }
}

TEST(ThreadPoolTest, AThrowingJobDoesNotTakeThePoolDown) {
  Counter done;
  ThreadPool pool(ThreadPool::Limits{.maxThreads = 1, .idleTimeout = 10s});
  pool.submit([] { throw std::runtime_error("faulty job"); });
  pool.submit([&] { done.add(); });
  EXPECT_TRUE(done.waitFor(1));
}

}  // namespace
}  // namespace orvik
