#include "fpd/replica/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/file_provider_error_codes.h"

namespace orvik::replica {
namespace {

using Outcome = Outbox::Outcome;

// A queue in memory whose answers each test scripts by seq: the outcome of
// every send, and an optional gate that holds a send until opened.
class ScriptedCourier final : public Outbox::Courier {
 public:
  struct Answer {
    Outcome outcome = Outcome::accepted();
    std::optional<Error> error;
    int times = 1;  // how many sends get this answer; then accepted
  };

  // A change of the item ino (by default one of its own).
  std::int64_t add(std::int64_t ino = 0) {
    PendingChange change;
    change.seq = ++lastSeq_;
    change.ino = ino == 0 ? 1000 + change.seq : ino;
    queue_.push_back(change);
    return change.seq;
  }
  // Under the outbox's mutex, as the engine would.
  void answer(std::int64_t seq, Answer answer) { answers_[seq] = std::move(answer); }
  void unpackable(std::int64_t seq) { unpackable_.insert(seq); }
  // Settled as done, it stays queued all the same: a courier that sends it
  // again at once, for ever.
  void sticky(std::int64_t seq) { sticky_.insert(seq); }
  void holdSends(bool held) {
    {
      std::lock_guard lock(gateMutex_);
      held_ = held;
    }
    gate_.notify_all();
  }
  bool waitForSends(std::size_t n) {
    std::unique_lock lock(gateMutex_);
    return gate_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  std::vector<std::int64_t> sent() {
    std::lock_guard lock(gateMutex_);
    return sent_;
  }
  std::vector<std::int64_t> setAsideSeqs;

  Result<std::optional<PendingChange>> next(const std::set<std::int64_t>& passed) override {
    std::set<std::int64_t> waiting;
    for (const auto& change : queue_) {
      if (passed.contains(change.seq) || waiting.contains(change.ino)) {
        waiting.insert(change.ino);
        continue;
      }
      return std::optional<PendingChange>(change);
    }
    return std::optional<PendingChange>();
  }
  bool queued(std::int64_t seq) override {
    return std::any_of(queue_.begin(), queue_.end(), [&](const PendingChange& c) { return c.seq == seq; });
  }
  Result<std::unique_ptr<Outbox::Parcel>> pack(const PendingChange& change) override {
    if (unpackable_.contains(change.seq)) return std::unexpected(posixError(ENOENT, "gone"));
    return std::make_unique<Outbox::Parcel>();
  }
  Status setAside(PendingChange change, const Error&) override {
    setAsideSeqs.push_back(change.seq);
    queue_.pop_front();
    return {};
  }
  void send(const PendingChange& change, Outbox::Parcel& parcel) override {
    std::unique_lock lock(gateMutex_);
    sent_.push_back(change.seq);
    gate_.notify_all();
    gate_.wait(lock, [&] { return !held_; });
    auto it = answers_.find(change.seq);
    if (it != answers_.end()) parcel.error = it->second.error;
  }
  Outcome settle(const PendingChange& change, Outbox::Parcel&, bool) override {
    auto it = answers_.find(change.seq);
    Outcome outcome = it == answers_.end() ? Outcome::accepted() : it->second.outcome;
    if (it != answers_.end() && --it->second.times == 0) answers_.erase(it);
    // Kept and held changes stay queued and are sent again.
    if (outcome.queue == Outcome::Queue::kDone && !sticky_.contains(change.seq))
      std::erase_if(queue_, [&](const PendingChange& c) { return c.seq == change.seq; });
    return outcome;
  }

 private:
  std::deque<PendingChange> queue_;
  std::int64_t lastSeq_ = 0;
  std::map<std::int64_t, Answer> answers_;
  std::set<std::int64_t> unpackable_;
  std::set<std::int64_t> sticky_;
  std::mutex gateMutex_;
  std::condition_variable gate_;
  bool held_ = false;
  std::vector<std::int64_t> sent_;
};

class OutboxTest : public ::testing::Test {
 protected:
  // Queues a change whose caller will wait for it.
  std::int64_t queueWaited() {
    std::lock_guard lock(mutex);
    auto seq = courier.add();
    outbox.expect(seq);
    return seq;
  }
  std::int64_t queue() {
    std::lock_guard lock(mutex);
    return courier.add();
  }
  void answer(std::int64_t seq, Outcome outcome, std::optional<Error> error = std::nullopt, int times = 1) {
    std::lock_guard lock(mutex);
    courier.answer(seq, {outcome, std::move(error), times});
  }
  bool stopped() {
    std::lock_guard lock(mutex);
    return outbox.stopped();
  }

  Mutex mutex{realRuntime()};
  Condition changed{realRuntime()};
  ScriptedCourier courier;
  Outbox outbox{realRuntime(), mutex, changed, courier};
};

TEST_F(OutboxTest, ChangesGoInOrderAndOnlyARefusalReachesItsWaiter) {
  const Error refusal = fileProviderError(NSFileProviderErrorCannotSynchronize);
  const struct {
    Outcome outcome;
    bool refused;
  } cases[] = {{Outcome::accepted(), false}, {Outcome::refused(), true}, {Outcome::accepted(), false}};
  std::vector<std::int64_t> seqs;
  for (const auto& c : cases) {
    seqs.push_back(queueWaited());
    answer(seqs.back(), c.outcome, c.refused ? std::optional<Error>(refusal) : std::nullopt);
  }
  // The last caller drains the queue and hears of its own change only.
  EXPECT_EQ(outbox.run(seqs[2], false), std::nullopt);
  EXPECT_EQ(courier.sent(), seqs);
  // The others find their outcome waiting for them.
  EXPECT_EQ(outbox.run(seqs[1], false), refusal);
  EXPECT_EQ(outbox.run(seqs[0], false), std::nullopt);
}

TEST_F(OutboxTest, AKeptChangeStopsTheQueueUntilTheRetryAndNewChangesOnlyJoinIt) {
  auto first = queueWaited();
  answer(first, Outcome::stopped(), fileProviderError(NSFileProviderErrorServerUnreachable));
  EXPECT_EQ(outbox.run(first, false), std::nullopt) << "a change the host could not take: its caller goes on";
  EXPECT_TRUE(stopped());

  auto second = queueWaited();
  EXPECT_EQ(outbox.run(second, false), std::nullopt);
  EXPECT_EQ(courier.sent(), std::vector<std::int64_t>{first}) << "nothing is sent while the host is away";

  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(outbox.takeStopped());
  }
  EXPECT_EQ(outbox.run(std::nullopt, true), std::nullopt);
  EXPECT_EQ(courier.sent(), (std::vector<std::int64_t>{first, first, second}));
  EXPECT_FALSE(stopped());
}

TEST_F(OutboxTest, ASecondCallerWaitsForTheDrainUnlessItIsARetryAfterAnOutage) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry" : "first drain");
    auto size = courier.sent().size();
    auto first = queue();
    courier.holdSends(true);
    std::thread drain([&] { (void)outbox.run(std::nullopt, retry); });
    ASSERT_TRUE(courier.waitForSends(size + 1));
    auto second = queueWaited();
    auto waiter = std::async(std::launch::async, [&] { return outbox.run(second, false); });
    bool returned = waiter.wait_for(std::chrono::milliseconds(retry ? 10000 : 100)) == std::future_status::ready;
    EXPECT_EQ(returned, retry);
    courier.holdSends(false);
    drain.join();
    EXPECT_EQ(waiter.get(), std::nullopt);
    auto sent = courier.sent();
    ASSERT_EQ(sent.size(), size + 2);
    EXPECT_EQ(sent[size], first);
    EXPECT_EQ(sent[size + 1], second) << "the change that joined went with the drain";
  }
}

// A change that comes back due each time it is settled would keep one
// drain going for ever, and with it whoever waits for the drain to end (a
// stop of the engine). It goes a bounded number of times, is then held like
// any other, and the drain ends with the rest of the queue sent.
TEST_F(OutboxTest, AChangeThatKeepsComingBackEndsTheDrainHeld) {
  auto loops = queue();
  auto other = queue();
  {
    std::lock_guard lock(mutex);
    courier.sticky(loops);
  }
  EXPECT_EQ(outbox.run(std::nullopt, false), std::nullopt);
  auto sent = courier.sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), loops), 16);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), other), 1) << "the rest of the queue went";
  std::lock_guard lock(mutex);
  EXPECT_TRUE(outbox.nextHeld().has_value()) << "held, to go again in a later drain";
}

TEST_F(OutboxTest, AChangeThatCannotBePackedIsSetAsideAndTheQueueGoesOn) {
  auto broken = queueWaited();
  auto next = queueWaited();
  {
    std::lock_guard lock(mutex);
    courier.unpackable(broken);
  }
  EXPECT_EQ(outbox.run(next, false), std::nullopt);
  EXPECT_EQ(courier.setAsideSeqs, std::vector<std::int64_t>{broken});
  EXPECT_EQ(courier.sent(), std::vector<std::int64_t>{next});
  auto why = outbox.run(broken, false);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, ENOENT) << "its caller hears why";
}

TEST_F(OutboxTest, AHeldChangeLetsTheOthersByAndGoesAgainOnASignal) {
  const Error quota = fileProviderError(NSFileProviderErrorInsufficientQuota);
  {
    std::lock_guard lock(mutex);
    outbox.setHoldDelays(std::chrono::hours(1), std::chrono::hours(1));
  }
  auto upload = queueWaited();  // held twice: the store is full
  auto other = queueWaited();   // another item: goes on
  answer(upload, Outcome::held(true), quota, 2);
  EXPECT_EQ(outbox.run(upload, false), quota) << "the writer hears why";
  EXPECT_EQ(outbox.run(other, false), std::nullopt);
  EXPECT_FALSE(stopped());
  auto sends = [&](std::int64_t seq) {
    auto sent = courier.sent();
    return std::count(sent.begin(), sent.end(), seq);
  };
  EXPECT_EQ(sends(upload), 1);
  EXPECT_EQ(sends(other), 1);
  // A new change does not send the held one again before its time.
  (void)outbox.run(queue(), false);
  EXPECT_EQ(sends(upload), 1);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(outbox.nextHeld());
    EXPECT_GT(*outbox.nextHeld(), realRuntime().now() + std::chrono::minutes(30));
  }
  // The signal sends it at once: held again, then taken.
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard lock(mutex);
      outbox.resume();
    }
    (void)outbox.run(std::nullopt, false);
  }
  EXPECT_EQ(sends(upload), 3);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(outbox.nextHeld()) << "taken at last: nothing is held";
  EXPECT_FALSE(courier.queued(upload));
}

TEST_F(OutboxTest, LaterChangesOfAHeldItemWaitBehindIt) {
  std::int64_t held;
  std::int64_t same;
  std::int64_t other;
  {
    std::lock_guard lock(mutex);
    outbox.setHoldDelays(std::chrono::hours(1), std::chrono::hours(1));
    held = courier.add(7);
    same = courier.add(7);
    other = courier.add(8);
  }
  answer(held, Outcome::held(false), fileProviderError(NSFileProviderErrorInsufficientQuota));
  (void)outbox.run(std::nullopt, false);
  EXPECT_EQ(courier.sent(), (std::vector<std::int64_t>{held, other}));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(courier.queued(same));
}

}  // namespace
}  // namespace orvik::replica
