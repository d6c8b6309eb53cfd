// The Linux domain manager's calls to the file-provider service, made off
// the caller's thread, in the order they were made, and never more than a
// bounded number at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orvik {

// Runs calls as the platform runs its completions: off the caller's thread,
// one after the other in the order they came (as the platform's connection
// to its service delivers them), on a thread that runs while there are
// calls and then ends. Each call ends within its own bound (the service
// client's deadline), so that thread does too; it is detached, so that
// nothing waits for it at exit (a call whose caller gave up may still be
// under way when the process ends, as on macOS).
//
// Thread-safe. Calls may outlive this object: what the thread touches is
// the calls' own closures and a state that it shares.
class ServiceCalls {
 public:
  explicit ServiceCalls(std::size_t maxUnderWay) : max_(maxUnderWay) {}

  // Queues work. When maxUnderWay calls are under way or waiting already
  // (a service that answers nothing makes them pile up), or no thread can
  // be had, runs busy instead, at once on the caller's thread.
  void run(std::function<void()> work, std::function<void()> busy);

  // The calls whose work has not returned yet, waiting ones included.
  [[nodiscard]] std::size_t underWay() const;

 private:
  struct Call {
    std::function<void()> work;
    std::function<void()> busy;
  };
  struct State {
    std::mutex mutex;
    std::deque<Call> waiting;  // guarded by mutex
    bool running = false;      // a thread takes the waiting calls; guarded by mutex
    bool inCall = false;       // and is in one's work now; guarded by mutex
  };
  static void drain(const std::shared_ptr<State>& state);

  const std::size_t max_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvik
