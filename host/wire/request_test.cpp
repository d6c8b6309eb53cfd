/*
 * Runs decodeRequest over tables of literal lines: some must decode to a given op, the others must
 * fail with the wire name and a message that is not empty. A few decoded fields are compared as
 * well.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "host/wire/request.h"

namespace orvik::host {
namespace {

TEST(DecodeRequest, AcceptsEveryOpWithItsKeys) {
  struct Case {
    std::string_view line;
    Op op;
  } cases[] = {
      {R"({"op":"list","id":"","page":0})", Op::kList},
      {R"({"op":"anchor"})", Op::kAnchor},
      {R"({"op":"changes","anchor":"a\/b"})", Op::kChanges},
      {R"({"op":"item","id":"7"})", Op::kItem},
      {R"({"op":"fetch","id":"7"})", Op::kFetch},
      {R"({"op":"create","parent":"","name":"d","folder":true})", Op::kCreate},
      {R"({"op":"create","parent":"","name":"f","folder":false,"file":"\/x"})", Op::kCreate},
      {R"({"op":"modify","id":"7","baseVersion":"3"})", Op::kModify},
      {R"({"op":"delete","id":"7","baseVersion":"3","extra":[1]})", Op::kDelete},
      {" {\"auth\":\"t\", \"op\":\"anchor\"} ", Op::kAnchor},
  };
  for (const auto& c : cases) {
    auto request = decodeRequest(c.line);
    ASSERT_TRUE(request.has_value()) << c.line;
    EXPECT_EQ(request->op, c.op) << c.line;
  }
  // The raw string keeps the backslash, so the parser meets the JSON escape for a slash and has to
  // resolve it.
  auto changes = decodeRequest(R"({"op":"changes","anchor":"a\/b"})");
  EXPECT_EQ(changes->anchor, "a/b");
  auto modify = decodeRequest(R"({"op":"modify","id":"7","baseVersion":"3","name":"n","parent":"","file":"\/u\/f"})");
  EXPECT_EQ(modify->newName, "n");
  // An empty parent counts as given: the optional holds an empty string, which differs from having
  // no value.
  EXPECT_EQ(modify->newParent, "");
  EXPECT_EQ(modify->file, "/u/f");
}

TEST(DecodeRequest, RejectsMalformedRequestsWithAMessage) {
  // The lines go from text that is no JSON object, through bad ops, to keys that are missing or of
  // the wrong type. "Anchor" fails because op names are compared exactly, and the last line
  // because the byte 0xFF cannot occur in UTF-8.
  const std::string_view errors[] = {
      "",
      "not json",
      "[1]",
      R"({"op":"anchor")",
      R"({"op":1})",
      R"({"op":"Anchor"})",
      R"({"op":"nuke"})",
      R"({"op":"anchor","auth":5})",
      R"({"op":"list","id":""})",
      R"({"op":"list","id":"","page":"0"})",
      R"({"op":"list","id":"","page":1.5})",
      R"({"op":"list","id":5,"page":0})",
      R"({"op":"changes"})",
      R"({"op":"item"})",
      R"({"op":"create","parent":"","name":"x"})",
      R"({"op":"create","parent":"","name":"x","folder":"true"})",
      R"({"op":"create","parent":"","name":"x","folder":false,"file":3})",
      R"({"op":"modify","id":"1"})",
      R"({"op":"modify","id":"1","baseVersion":"1","name":null})",
      R"({"op":"delete","id":"1"})",
      "{\"op\":\"item\",\"id\":\"\xff\"}",
  };
  for (auto line : errors) {
    auto request = decodeRequest(line);
    // Has to end the test on failure, since the lines below read error(), which a decoded request
    // does not have.
    ASSERT_FALSE(request.has_value()) << line;
    EXPECT_EQ(hostErrorName(request.error()), "cannotSynchronize") << line;
    EXPECT_FALSE(hostErrorMessage(request.error()).empty()) << line;
  }
}

}  // namespace
}  // namespace orvik::host
