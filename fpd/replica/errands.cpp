/*
 * Callers hand in work under a key and sleep until a pool thread has done it. run() joins the
 * errand byKey_ holds for the key or queues a new one; serve() takes errands from the front, runs
 * them unlocked and stores the status. Two conditions keep the sides apart: work_ wakes idle
 * threads, the replica's `changed` wakes callers.
 */
#include "fpd/replica/errands.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fpd/replica/errors.h"

namespace orvik::replica {

std::optional<Error> Interruption::instead() {
  if (interrupted_) return posixError(EINTR, "interrupted while waiting");
  if (mayWait_) return std::nullopt;
  refused_ = true;
  return posixError(EWOULDBLOCK, "would wait");
}

Errands::Errands(SharedReplica& replica, std::string_view name, int threads)
    : replica_(replica),
      name_(name),
      threads_(static_cast<std::size_t>(std::max(threads, 1))),
      work_(replica.runtime()) {}

Errands::~Errands() {
  if (!used_.load()) return;
  std::vector<RuntimeThread> running;
  {
    std::lock_guard lock(replica_.mutex);
    stopping_ = true;
    for (auto& errand : queue_) {
      errand->done = true;
      errand->status = failure(ECANCELED, "the engine stopped");
      byKey_.erase(errand->key);
    }
    queue_.clear();
    // Taken out under the lock but joined after it is released: serve() needs the mutex to record
    // its result and to see stopping_.
    running = std::move(running_);
  }
  work_.notifyAll();
  replica_.changed.notifyAll();
  for (auto& thread : running) thread.join();
}

Status Errands::run(std::unique_lock<Mutex>& lock, std::int64_t key, std::function<Status()> work,
                    Interruption* interruption) {
  // Comes before the lookup, so a caller that may not wait is refused even when an errand for the
  // key is already under way.
  if (interruption != nullptr)
    if (auto stop = interruption->instead()) return std::unexpected(std::move(*stop));
  std::shared_ptr<Errand> errand;
  if (auto found = byKey_.find(key); found != byKey_.end()) {
    errand = found->second;
  } else if (stopping_) {
    return failure(ECANCELED, "the engine stopped");
  } else {
    used_.store(true);
    errand = std::make_shared<Errand>();
    errand->key = key;
    errand->work = std::move(work);
    byKey_.emplace(key, errand);
    // Counted before the comparison below: with one idle thread, a first errand gives 1 > 1 and
    // wakes it; a second queued before it wakes gives 2 > 1 and starts another thread.
    queue_.push_back(errand);
    // A thread for each errand that no idle one will take, up to the bound;
    // past it the errand waits for the next thread to come free.
    if (queue_.size() > idle_ && running_.size() < threads_)
      running_.emplace_back(replica_.runtime(), name_, [this] { serve(); });
    else
      work_.notifyOne();
  }
  errand->waiting += 1;
  while (!errand->done) {
    if (interruption != nullptr && interruption->interrupted()) {
      errand->waiting -= 1;
      // An errand neither started nor done is still in queue_, since serve() pops and marks it
      // under one hold of the lock, so the find succeeds.
      if (!errand->started && errand->waiting == 0) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), errand));
        byKey_.erase(key);
      }
      return failure(EINTR, "interrupted while waiting");
    }
    replica_.changed.wait(lock);
  }
  errand->waiting -= 1;
  return errand->status;
}

std::optional<Status> Errands::join(std::unique_lock<Mutex>& lock, std::int64_t key) {
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return std::nullopt;
  // Shared ownership keeps the status readable after serve() has dropped the errand from byKey_.
  std::shared_ptr<Errand> errand = found->second;
  errand->waiting += 1;
  while (!errand->done) replica_.changed.wait(lock);
  errand->waiting -= 1;
  return errand->status;
}

void Errands::serve() {
  std::unique_lock lock(replica_.mutex);
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      ++idle_;
      work_.wait(lock);
      --idle_;
    }
    if (stopping_) return;
    std::shared_ptr<Errand> errand = std::move(queue_.front());
    queue_.pop_front();
    errand->started = true;
    auto work = std::move(errand->work);
    lock.unlock();
    Status status = work();
    work = nullptr;  // what it holds goes without the lock, as it came
    lock.lock();
    errand->status = std::move(status);
    errand->done = true;
    // Removed under the same lock that sets done, so a later caller starts afresh instead of
    // getting an old status.
    if (auto at = byKey_.find(errand->key); at != byKey_.end() && at->second == errand) byKey_.erase(at);
    replica_.changed.notifyAll();
  }
}

}  // namespace orvik::replica
