/*
 * Checks, one folder's listing at a time, how shownNames replaces names a mount cannot show, and
 * which single names showable and mayBeStandIn accept.
 */
#include "fpd/fuse/kernel_names.h"

#include <gtest/gtest.h>

namespace orvik::fuse {
namespace {

using namespace std::string_literals;

TEST(KernelNamesTest, NamesTheKernelCannotShowGetADistinctStandIn) {
  // Too long to show: it is cut to 252 bytes plus U+2026, three bytes in UTF-8, which makes 255,
  // the longest length showable accepts below.
  const std::string longName(300, 'x');
  const struct {
    std::vector<std::string> names;
    // Same order as names: shown[i] stands for names[i].
    std::vector<std::string> shown;
  } cases[] = {
      {{"plain", "a/b", "nul\0at"s}, {"plain", "a\u2215b", "nul\u2400at"}},
      {{".", "..", ""}, {"\u2024", "\u2025", "\u2400"}},
      // The host's own "a∕b" keeps its name; the stand-in for "a/b" goes aside.
      {{"a/b", "a\u2215b"}, {"a\u2215b (2)", "a\u2215b"}},
      {{"a/b.txt", "a\u2215b.txt", "a\u2215b (2).txt"}, {"a\u2215b (3).txt", "a\u2215b.txt", "a\u2215b (2).txt"}},
      {{longName}, {std::string(252, 'x') + "\u2026"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shownNames(c.names), c.shown);
}

TEST(KernelNamesTest, OnlyANameWithAStandInCharacterIsLookedForAmongStandIns) {
  EXPECT_TRUE(mayBeStandIn("a\u2215b"));
  EXPECT_TRUE(mayBeStandIn("x\u2026"));
  EXPECT_FALSE(mayBeStandIn("plain (2).txt"));
  EXPECT_FALSE(showable("a/b"));
  EXPECT_FALSE(showable(std::string(256, 'x')));
  EXPECT_TRUE(showable(std::string(255, 'x')));
}

}  // namespace
}  // namespace orvik::fuse
