#include <gtest/gtest.h>

#include "json/json.h"
#include "tool/output.h"

namespace orvik::tool {
namespace {

using Strings = std::vector<std::string>;

TEST(OutputTest, LinesAreCompactJsonWithOneLineFeed) {
  struct Case {
    Output output;
    std::string line;
  };
  const Case cases[] = {
      {Output{}, "{}\n"},
      {Output{{"ok", true}}, "{\"ok\":true}\n"},
      {Output{{"available", false}, {"extension", "enabled"}, {"domains", Strings{"a", "b"}}},
       "{\"available\":false,\"extension\":\"enabled\",\"domains\":[\"a\",\"b\"]}\n"},
      {Output{{"domains", Strings{}}}, "{\"domains\":[]}\n"},
      {Output{{"error", "usage \xE2\x80\xA6|path"}}, "{\"error\":\"usage \xE2\x80\xA6|path\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outputLine(c.output), c.line);
}

TEST(OutputTest, TextsThatNeedEscapingReadBackUnchanged) {
  const std::string texts[] = {"quote \" backslash \\", "line\nfeed\ttab\r", std::string("nul\0byte", 8),
                               "/Users/me/Orvik", "\x01\x1f control", "\xF0\x9F\x93\x81 folder"};
  for (const auto& text : texts) {
    std::string line = outputLine(Output{{"path", text}, {"list", Strings{text}}});
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    auto document = decodeJsonObject(line);
    ASSERT_TRUE(document.has_value()) << line;
    EXPECT_EQ(json::string(document->object(), "path"), std::optional<std::string_view>(text));
  }
}

TEST(OutputTest, InvalidUtf8AnywhereGivesTheEmptyObject) {
  const Output outputs[] = {
      Output{{"path", "\xFF"}},
      Output{{"ok", true}, {"\xC0\xAF", true}},
      Output{{"domains", Strings{"fine", "bro\xEDken"}}},
      Output{{"error", "\xE2\x80"}},
  };
  for (const auto& output : outputs) EXPECT_EQ(outputLine(output), "{}\n");
  // The exit status still follows the object.
  EXPECT_EQ(exitStatus(Output{{"error", "\xE2\x80"}}), 1);
  EXPECT_EQ(exitStatus(Output{{"path", "\xFF"}}), 0);
}

TEST(OutputTest, ExitStatusIsOneExactlyWhenThereIsAnError) {
  EXPECT_EQ(exitStatus(Output{}), 0);
  EXPECT_EQ(exitStatus(Output{{"ok", true}}), 0);
  EXPECT_EQ(exitStatus(Output{{"errors", "x"}, {"Error", "x"}}), 0);
  EXPECT_EQ(exitStatus(Output{{"error", "x"}}), 1);
  EXPECT_EQ(exitStatus(Output{{"ok", true}, {"error", ""}}), 1);
  EXPECT_EQ(exitStatus(Output{{"error", false}}), 1);
}

TEST(OutputTest, StringLiteralsStayStringsAndKeysAreReplacedInPlace) {
  Output output{{"a", "text"}, {"b", true}};
  EXPECT_TRUE(std::holds_alternative<std::string>(*output.find("a")));
  output.set("a", false);
  output.set("c", Strings{"x"});
  EXPECT_EQ(outputLine(output), "{\"a\":false,\"b\":true,\"c\":[\"x\"]}\n");
}

}  // namespace
}  // namespace orvik::tool
