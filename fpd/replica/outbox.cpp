#include "fpd/replica/outbox.h"

#include <algorithm>
#include <map>
#include <utility>

#include "fpd/replica/backoff.h"

namespace orvik::replica {

Outbox::Outbox(Runtime& runtime, Mutex& mutex, Condition& changed, Courier& courier)
    : runtime_(runtime), mutex_(mutex), changed_(changed), courier_(courier) {}

void Outbox::setHoldDelays(std::chrono::milliseconds first, std::chrono::milliseconds most) {
  firstHold_ = first;
  longestHold_ = std::max(first, most);
}

void Outbox::release(std::int64_t seq) {
  if (waiters_.contains(seq)) outcomes_[seq] = std::nullopt;
  changed_.notifyAll();
}

std::optional<Outbox::TimePoint> Outbox::nextHeld() const {
  std::optional<TimePoint> first;
  for (const auto& [seq, hold] : held_)
    if (!first || hold.until < *first) first = hold.until;
  return first;
}

void Outbox::resume() {
  stopped_ = false;
  for (auto& [seq, hold] : held_) hold.until = TimePoint::min();
}

void Outbox::hold(std::int64_t seq) {
  Hold& hold = held_[seq];
  // Longer each time, so that a condition that lasts costs fewer and fewer
  // attempts (an upload staged again each time).
  auto delay = backoff(firstHold_, hold.times, longestHold_);
  hold.times += 1;
  hold.until = runtime_.now() + delay;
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

void Outbox::shutDown() {
  shutDown_ = true;
  changed_.notifyAll();
}

// Sends one change without the lock and settles it with the lock again:
// the caller hears its outcome, a held change waits, and false says the
// queue stopped.
bool Outbox::sendOne(std::unique_lock<Mutex>& lock, PendingChange change, std::unique_ptr<Parcel> parcel,
                     std::set<std::int64_t>& heldHere) {
  inFlight_.insert(change.seq);
  lock.unlock();
  courier_.send(change, *parcel);
  lock.lock();
  inFlight_.erase(change.seq);
  bool waited = waiters_.contains(change.seq);
  Outcome outcome = courier_.settle(change, *parcel, waited);
  if (waited && (outcome.tell || outcome.queue == Outcome::Queue::kDone)) {
    outcomes_[change.seq] = outcome.tell ? parcel->error : std::nullopt;
    // Its caller has its answer: sending it again is nobody's wait.
    waiters_.erase(change.seq);
  }
  changed_.notifyAll();
  if (outcome.queue == Outcome::Queue::kStopped) {
    stopped_ = true;
    return false;
  }
  if (outcome.queue == Outcome::Queue::kHeld) {
    hold(change.seq);
    heldHere.insert(change.seq);
  } else {
    held_.erase(change.seq);
  }
  return true;
}

std::optional<Error> Outbox::run(std::optional<std::int64_t> mine, bool retry) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (mine && outcomes_.contains(*mine)) return resultFor(mine);
    if (shutDown_) return resultFor(mine);
    // The queue is being retried after an outage: this change joins it and
    // its caller goes on, as while the host is known to be away.
    if (retrying_) {
      if (mine) return resultFor(mine);
    } else if (drainers_ < senders_) {
      break;
    }
    changed_.wait(lock);
  }
  // While the host is away a new change only joins the queue; the
  // background thread sends it once the host is back.
  if (stopped_) return resultFor(mine);
  drainers_ += 1;
  // A retry after an outage may spend the channel's whole launch schedule on
  // a host that is still away; changes made meanwhile do not wait for it.
  if (retry) retrying_ = true;
  // Changes that came back held in this drain: passed over until the next
  // one, whatever their delay.
  std::set<std::int64_t> heldHere;
  std::map<std::int64_t, int> sendsHere;
  // A hold ends with its change (removed, or accepted with another).
  for (auto it = held_.begin(); it != held_.end();) {
    if (!courier_.queued(it->first))
      it = held_.erase(it);
    else
      ++it;
  }
  for (;;) {
    if (stopped_ || shutDown_) break;
    if (mine && outcomes_.contains(*mine)) break;
    // Held changes not yet due and what is on its way now are passed over,
    // and so is what depends on them.
    std::set<std::int64_t> blocked = inFlight_;
    blocked.insert(heldHere.begin(), heldHere.end());
    auto now = runtime_.now();
    for (const auto& [seq, hold] : held_)
      if (hold.until > now) blocked.insert(seq);
    auto next = courier_.next(blocked);
    if (!next) break;
    if (!*next) {
      // Nothing is ready: what is on its way may free what waits behind
      // it (the caller's own change, say), and a drain for nobody's change
      // in particular ends only once nothing is on its way.
      if (inFlight_.empty()) break;
      changed_.wait(lock);
      continue;
    }
    PendingChange change = std::move(**next);
    // A change that keeps coming back as due within one drain (settled
    // without leaving the queue, or refused at once each time) would keep
    // the drain, and whoever waits for it to end (a stop of the engine),
    // going for ever: past a bound it is held like any other until the
    // next drain.
    if (++sendsHere[change.seq] > kMostSendsPerDrain) {
      hold(change.seq);
      heldHere.insert(change.seq);
      continue;
    }
    auto parcel = courier_.pack(change);
    if (!parcel) {
      // The item is gone or its change cannot be built: nothing to send.
      if (waiters_.contains(change.seq)) outcomes_[change.seq] = parcel.error();
      held_.erase(change.seq);
      if (!courier_.setAside(std::move(change), parcel.error())) break;
      continue;
    }
    if (!sendOne(lock, std::move(change), std::move(*parcel), heldHere)) break;
  }
  drainers_ -= 1;
  if (drainers_ == 0) retrying_ = false;
  changed_.notifyAll();
  return resultFor(mine);
}

}  // namespace orvik::replica
