// The engine's one way of waiting longer after each failure: the first
// wait, doubled with each failure that followed, up to the longest. A
// condition that lasts (a host away, a refusal, a download that fails)
// then costs fewer and fewer attempts, and never a wait without a bound.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvik::replica {

// The wait after `failures` failures in a row (0: the first wait). Never
// longer than longest, and never overflows however many failures.
[[nodiscard]] constexpr std::chrono::milliseconds backoff(std::chrono::milliseconds first, int failures,
                                                          std::chrono::milliseconds longest) {
  auto wait = std::min(first, longest);
  for (int i = 0; i < failures && wait > std::chrono::milliseconds(0) && wait < longest; ++i)
    wait = wait > longest / 2 ? longest : wait * 2;
  return wait;
}

}  // namespace orvik::replica
