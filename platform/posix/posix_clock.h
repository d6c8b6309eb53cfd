// The real monotonic clock.
#pragma once

#include "platform/clock.h"

namespace orvik {

class PosixClock final : public Clock {
 public:
  TimePoint now() override;
  void sleepFor(Duration duration) override;
};

// The one real clock of the process, for what reads the time and has no
// clock given.
[[nodiscard]] Clock& realClock();

}  // namespace orvik
