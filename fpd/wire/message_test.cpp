/*
 * Checks the writer's exact output for nested values, and that an Error equals itself after being
 * written, parsed and read back.
 */
#include "fpd/wire/message.h"

#include <gtest/gtest.h>

namespace orvik::wire {
namespace {

TEST(Writer, NestsObjectsAndArraysWithCommasWhereTheyBelong) {
  Writer writer;
  writer.field("a", std::int64_t{1}).key("b").beginArray().integer(2).beginObject().field("c", true).endObject();
  writer.null().endArray().key("d").beginObject().endObject();
  EXPECT_EQ(std::move(writer).finish(), R"({"a":1,"b":[2,{"c":true},null],"d":{}})");
}

TEST(Errors, CrossWithDomainCodeAndUserInformation) {
  Error error = posixError(ENOENT, "open /x");
  // A value that is not UTF-8 makes the comparison cover the base64 form inside userInfo too.
  error.userInfo.emplace("extra", "\xff");
  Writer writer;
  writer.key("error");
  writeError(writer, error);
  auto message = parseMessage(std::move(writer).finish());
  ASSERT_TRUE(message);
  EXPECT_EQ(readError(*wire::object(message->object(), "error")), error);
}

}  // namespace
}  // namespace orvik::wire
