#include "linux/fpctl.h"

#include <gtest/gtest.h>

namespace orvik::fpctl {
namespace {

TEST(Fpctl, WordsItDoesNotKnowPrintTheUsageWithoutReachingTheService) {
  const std::vector<std::string> wordLists[] = {
      {},
      {"library"},
      {"library", "list"},
      {"library", "list", "ROOT", "1", "extra"},
      {"library", "changes"},
      {"library", "modify", "x"},
      {"library", "create", "ROOT", "n", "--bogus"},
      {"library", "create", "ROOT", "n", "--file"},
      {"library", "delete", "x"},
      {"library", "status", "a", "b"},
      {"library", "evict"},
      {"library", "keep", "a", "b"},
      {"library", "nonsense"},
  };
  for (const auto& words : wordLists) {
    Outcome outcome = run(words);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.line.starts_with("{\"error\":\"usage: fpctl ")) << outcome.line;
    EXPECT_TRUE(outcome.line.ends_with("\"}\n")) << outcome.line;
  }
}

}  // namespace
}  // namespace orvik::fpctl
