#include "protocol/json.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(JsonWriterTest, WritesCompactObjectsInInsertionOrder) {
  struct Case {
    JsonObject object;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{{"op", std::string("anchor")}}, R"({"op":"anchor"})"},
      {{{"op", std::string("list")}, {"id", std::string("")}, {"page", std::int64_t{-2}}},
       R"({"op":"list","id":"","page":-2})"},
      {{{"folder", true}, {"x", false}, {"n", std::int64_t{INT64_MIN}}},
       R"({"folder":true,"x":false,"n":-9223372036854775808})"},
      {{{"file", std::string("/a/b")}}, R"({"file":"\/a\/b"})"},
      {{{"s", std::string("q\"b\\n\n\t\x01\x1f")}}, R"({"s":"q\"b\\n\n\t\u0001\u001f"})"},
      {{{"name", std::string("Orvik没在运行 ✓")}}, "{\"name\":\"Orvik没在运行 ✓\"}"},
  };
  for (const auto& c : cases) {
    auto encoded = encodeJson(c.object);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.expected);
    // Whatever we write, a JSON reader reads back.
    EXPECT_TRUE(decodeJsonObject(*encoded).has_value()) << *encoded;
  }
}

TEST(JsonWriterTest, SetReplacesInPlace) {
  JsonObject object{{"a", std::int64_t{1}}, {"b", std::int64_t{2}}};
  object.set("a", std::string("x"));
  object.set("c", true);
  EXPECT_EQ(*encodeJson(object), R"({"a":"x","b":2,"c":true})");
}

TEST(JsonWriterTest, InvalidUtf8FailsAndLeavesTheOutputAlone) {
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    std::string out = "kept";
    auto status = encodeJson(JsonObject{{"name", std::string(bad)}}, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().domain, NSCocoaErrorDomain);
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(encodeJson(JsonObject{{std::string(bad), true}}).has_value());
  }
}

TEST(JsonReaderTest, ReadsObjectsLeniently) {
  auto document = decodeJsonObject(R"(  {"s":"t","b":true,"i":-3,"u":18446744073709551615,"d":1.5,"a":[1],"o":{}} )"
                                   "\n");
  ASSERT_TRUE(document.has_value());
  auto object = document->object();
  EXPECT_EQ(json::string(object, "s"), "t");
  EXPECT_EQ(json::string(object, "b"), std::nullopt);
  EXPECT_EQ(json::boolean(object, "b"), true);
  EXPECT_EQ(json::boolean(object, "i"), std::nullopt);
  EXPECT_EQ(json::integer(object, "i"), -3);
  EXPECT_EQ(json::integer(object, "u"), std::nullopt);  // beyond signed 64 bits
  EXPECT_EQ(json::integer(object, "d"), std::nullopt);
  EXPECT_EQ(json::integer(object, "missing"), std::nullopt);
  EXPECT_TRUE(json::array(object, "a").has_value());
  EXPECT_FALSE(json::array(object, "o").has_value());
  EXPECT_TRUE(json::object(object, "o").has_value());
}

TEST(JsonReaderTest, RejectsWhatIsNotOneObject) {
  for (const char* bad : {"", " ", "[1]", "1", "\"x\"", "null", "{\"ok\":tr", "{}{}", "{\"a\":1,}", "{'a':1}",
                          "{\"s\":\"\xff\"}", "{\"s\":\"\\ud800\"}", "{\"n\":01}"}) {
    EXPECT_FALSE(decodeJsonObject(bad).has_value()) << bad;
  }
}

TEST(JsonReaderTest, NumbersBeyondRangeBecomeTheNearestDouble) {
  auto document = decodeJsonObject(
      R"({"big":100000000000000000000000,"neg":-18446744073709551616,"huge":1e400,"tiny":-2e-400,"s":"1e400","ok":true})");
  ASSERT_TRUE(document.has_value());
  auto object = document->object();
  double big = 0, neg = 0, huge = 0, tiny = 1;
  EXPECT_FALSE(object["big"].get(big));
  EXPECT_DOUBLE_EQ(big, 1e23);
  EXPECT_FALSE(object["neg"].get(neg));
  EXPECT_DOUBLE_EQ(neg, -18446744073709551616.0);
  EXPECT_FALSE(object["huge"].get(huge));
  EXPECT_DOUBLE_EQ(huge, 1.7976931348623157e308);
  EXPECT_FALSE(object["tiny"].get(tiny));
  EXPECT_EQ(tiny, 0.0);
  EXPECT_EQ(json::string(object, "s"), "1e400");  // strings are left alone
  EXPECT_EQ(json::boolean(object, "ok"), true);
  EXPECT_FALSE(decodeJsonObject(R"({"n":1e400,"bad":tru})").has_value());
}

TEST(JsonReaderTest, DeepNestingIsRefusedNotACrash) {
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(decodeJsonObject(deep).has_value());
  std::string fine = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(decodeJsonObject(fine).has_value());
}

TEST(JsonReaderTest, DocumentsOutliveTheirBytes) {
  Result<JsonDocument> document = std::unexpected(Error{});
  {
    std::string bytes = R"({"name":"kept"})";
    document = decodeJsonObject(bytes);
    bytes.assign(bytes.size(), 'x');
  }
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(json::string(document->object(), "name"), "kept");
}

}  // namespace
}  // namespace orvik
