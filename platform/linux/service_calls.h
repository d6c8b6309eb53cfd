// The Linux domain manager's calls to the file-provider service, each on a
// thread of its own, so that no caller waits for the service and the
// number of calls under way stays bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace orvik {

// Runs calls as the platform runs its completions: on a thread of its own,
// never the caller's. Each call ends within its own bound (the service
// client's deadline), so each thread does too; threads are detached, so
// that nothing waits for one at exit (a call whose caller gave up may still
// be under way when the process ends, as on macOS).
//
// Thread-safe. A call may outlive this object: what its thread touches is
// its own closure and a counter that the thread shares.
class ServiceCalls {
 public:
  explicit ServiceCalls(std::size_t maxUnderWay) : max_(maxUnderWay) {}

  // Runs work on a new thread. When maxUnderWay calls are under way already
  // (a service that answers nothing makes them pile up), or no thread can
  // be had, runs busy instead, at once on the caller's thread.
  void run(std::function<void()> work, const std::function<void()>& busy);

  // The calls whose work has not returned yet.
  [[nodiscard]] std::size_t underWay() const { return count_->load(); }

 private:
  const std::size_t max_;
  const std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace orvik
