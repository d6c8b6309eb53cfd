#include "linux/replica/outbox.h"

#include <utility>

namespace orvik::replica {

Outbox::Outbox(std::mutex& mutex, std::condition_variable& changed, Courier& courier)
    : mutex_(mutex), changed_(changed), courier_(courier) {}

void Outbox::release(std::int64_t seq) {
  if (waiters_.contains(seq)) outcomes_[seq] = std::nullopt;
  changed_.notify_all();
}

std::optional<Error> Outbox::resultFor(std::optional<std::int64_t> mine) {
  if (!mine) return std::nullopt;
  waiters_.erase(*mine);
  auto it = outcomes_.find(*mine);
  if (it == outcomes_.end()) return std::nullopt;  // kept in the queue
  auto error = std::move(it->second);
  outcomes_.erase(it);
  return error;
}

std::optional<Error> Outbox::run(std::optional<std::int64_t> mine, bool retry) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (mine && outcomes_.contains(*mine)) return resultFor(mine);
    if (!draining_) break;
    // The queue is being retried after an outage: this change joins it and
    // its caller goes on, as while the host is known to be away.
    if (mine && retrying_) return resultFor(mine);
    changed_.wait(lock);
  }
  // While the host is away a new change only joins the queue; the
  // background thread sends it once the host is back.
  if (blocked_) return resultFor(mine);
  draining_ = true;
  // A retry after an outage may spend the channel's whole launch schedule on
  // a host that is still away; changes made meanwhile do not wait for it.
  retrying_ = retry;
  for (;;) {
    auto next = courier_.next();
    if (!next || !*next) break;
    PendingChange change = std::move(**next);
    auto parcel = courier_.pack(change);
    if (!parcel) {
      // The item is gone or its change cannot be built: nothing to send.
      if (waiters_.contains(change.seq)) outcomes_[change.seq] = parcel.error();
      if (!courier_.setAside(std::move(change), parcel.error())) break;
      continue;
    }
    inFlight_ = change.seq;
    lock.unlock();
    courier_.send(change, **parcel);
    lock.lock();
    inFlight_ = 0;
    bool waited = waiters_.contains(change.seq);
    Outcome outcome = courier_.settle(change, **parcel, waited);
    if (waited && outcome != Outcome::kKept)
      outcomes_[change.seq] = outcome == Outcome::kRefused ? (*parcel)->error : std::nullopt;
    changed_.notify_all();
    if (outcome == Outcome::kKept) {
      blocked_ = true;
      break;
    }
  }
  draining_ = false;
  retrying_ = false;
  changed_.notify_all();
  return resultFor(mine);
}

}  // namespace orvik::replica
