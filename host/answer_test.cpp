#include <gtest/gtest.h>

#include "host/answer.h"

namespace orvik::host {
namespace {

TEST(AnswerWriter, ErrorAnswersCarryTheNameAndAMessageWhenThereIsOne) {
  EXPECT_EQ(errorAnswer("noSuchItem"), R"({"error":"noSuchItem"})");
  EXPECT_EQ(errorAnswer("cannotSynchronize", "why"), R"({"error":"cannotSynchronize","message":"why"})");
}

}  // namespace
}  // namespace orvik::host
