// The real monotonic clock.
#pragma once

#include "platform/clock.h"

namespace orvik {

class PosixClock final : public Clock {
 public:
  TimePoint now() override;
  void sleepFor(Duration duration) override;
};

}  // namespace orvik
