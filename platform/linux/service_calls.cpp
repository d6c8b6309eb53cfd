#include "platform/linux/service_calls.h"

#include <thread>

namespace orvik {

void ServiceCalls::run(std::function<void()> work, const std::function<void()>& busy) {
  std::size_t current = count_->load();
  do {
    if (current >= max_) return busy();
  } while (!count_->compare_exchange_weak(current, current + 1));
  try {
    std::thread([count = count_, work = std::move(work)] {
      // Nothing may leave the thread: a call that throws counts as ended.
      try {
        work();
      } catch (...) {
      }
      count->fetch_sub(1);
    }).detach();
  } catch (...) {
    count_->fetch_sub(1);
    busy();
  }
}

}  // namespace orvik
