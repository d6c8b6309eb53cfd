#include "platform/linux/service_calls.h"

#include <thread>
#include <vector>

namespace orvik {

void ServiceCalls::run(std::function<void()> work, std::function<void()> busy) {
  std::vector<std::function<void()>> refused;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiting.size() + (state_->inCall ? 1 : 0) >= max_) {
      refused.push_back(std::move(busy));
    } else {
      state_->waiting.push_back({std::move(work), std::move(busy)});
      if (state_->running) return;
      state_->running = true;
      try {
        std::thread([state = state_] { drain(state); }).detach();
        return;
      } catch (...) {
        // No thread to be had: the calls that wait (this one, as none was
        // running) hear so now.
        state_->running = false;
        for (auto& call : state_->waiting) refused.push_back(std::move(call.busy));
        state_->waiting.clear();
      }
    }
  }
  for (auto& tell : refused) tell();
}

void ServiceCalls::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    Call call;
    {
      std::lock_guard lock(state->mutex);
      state->inCall = false;
      if (state->waiting.empty()) {
        state->running = false;
        return;
      }
      call = std::move(state->waiting.front());
      state->waiting.pop_front();
      state->inCall = true;
    }
    // Nothing may leave the thread: a call that throws counts as ended.
    try {
      call.work();
    } catch (...) {
    }
  }
}

std::size_t ServiceCalls::underWay() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size() + (state_->inCall ? 1 : 0);
}

}  // namespace orvik
