/*
 * Runs backoff over a table of first wait, failure count and longest wait, with the extremes of
 * each type included.
 */
#include "fpd/replica/backoff.h"

#include <gtest/gtest.h>

#include <climits>

namespace orvik::replica {
namespace {

using std::chrono::milliseconds;

// The INT_MAX rows finish quickly because the loop stops once the wait is zero or at the longest.
// In the last row doubling would give LLONG_MAX + 1, so the wait must be compared with half the
// longest before it is multiplied.
TEST(Backoff, DoublesFromTheFirstWaitUpToTheLongestAndNeverOverflows) {
  const struct {
    milliseconds first;
    int failures;
    milliseconds longest;
    milliseconds wait;
  } cases[] = {
      {milliseconds(100), 0, milliseconds(1000), milliseconds(100)},
      {milliseconds(100), 1, milliseconds(1000), milliseconds(200)},
      {milliseconds(100), 3, milliseconds(1000), milliseconds(800)},
      {milliseconds(100), 4, milliseconds(1000), milliseconds(1000)},  // 1,600 held at the longest
      {milliseconds(100), INT_MAX, milliseconds(1000), milliseconds(1000)},
      {milliseconds(5000), 2, milliseconds(1000), milliseconds(1000)},  // a first wait above the longest
      {milliseconds(0), INT_MAX, milliseconds(1000), milliseconds(0)},  // no wait stays none
      {milliseconds(LLONG_MAX / 2 + 1), 1, milliseconds(LLONG_MAX), milliseconds(LLONG_MAX)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoff(c.first, c.failures, c.longest), c.wait) << c.first.count() << " after " << c.failures;
}

}  // namespace
}  // namespace orvik::replica
