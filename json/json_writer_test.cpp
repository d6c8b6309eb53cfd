/*
 * Pins down the exact bytes that the JSON writer, the flat request object and the base64 functions
 * produce. Most tests walk a table of inputs with expected texts, and several feed the result to
 * the JSON reader as well, so that a text which matches its table but does not parse is still
 * caught. Failure cases look at the error, and for the appending encoder also at the caller's
 * string, which must stay as it was.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include "json/base64.h"
#include "json/json.h"

namespace orvik {
namespace {

// Every JSON text of the system comes out of one writer; what differs is the
// policy. One object {key: text} per case, with the exact bytes each policy
// writes, or nothing where the writer must fail.
TEST(JsonWriterTest, WritesEachTextAsItsPolicySays) {
  constexpr JsonPolicy platform = kPlatformJson, repaired = kRepairedJson, wire = kByteStringJson;
  struct Case {
    JsonPolicy policy;
    std::string key;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // "/" is escaped as the platform's writer does, except on the service's
      // channels, which keep it as it is.
      {platform, "file", "/a/b", R"({"file":"\/a\/b"})"},
      {repaired, "file", "/a/b", R"({"file":"\/a\/b"})"},
      {wire, "file", "/a/b", R"({"file":"/a/b"})"},
      // Control characters: the platform's short escapes, or only what JSON
      // requires.
      {platform, "s", "q\"b\\n\n\t\r\b\f\x01\x1f\x7f", R"({"s":"q\"b\\n\n\t\r\b\f\u0001\u001f)" "\x7f" R"("})"},
      {repaired, "s", "\n\x1f", R"({"s":"\n\u001f"})"},
      {wire, "s", "q\"b\\\n\t\x01\x7f", R"({"s":"q\"b\\\u000a\u0009\u0001)" "\x7f" R"("})"},
      {platform, "s", std::string("nul\0", 4), R"({"s":"nul\u0000"})"},
      // Valid UTF-8 goes through untouched.
      {platform, "name", "Orvik没在运行 ✓", "{\"name\":\"Orvik没在运行 ✓\"}"},
      {wire, "name", "caf\xc3\xa9", "{\"name\":\"caf\xc3\xa9\"}"},
      // Text that is not UTF-8 (a stray byte, a cut sequence, a surrogate, an
      // overlong form): fail, replace, or the base64 form.
      {platform, "name", "\xff", std::nullopt},
      {platform, "name", "a\xc3", std::nullopt},
      {platform, "name", "\xed\xa0\x80", std::nullopt},
      {platform, "name", "\xc0\xaf", std::nullopt},
      {repaired, "name", "a\xff/b\n", "{\"name\":\"a\xEF\xBF\xBD\\/b\\n\"}"},
      {repaired, "name", "\xed\xa0\x80", "{\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {wire, "v", "\xff", R"({"v":{"b64":"/w=="}})"},
      {wire, "v", std::string("a\0\xfe", 3), R"({"v":{"b64":"YQD+"}})"},
      // A key cannot take the base64 form: it is repaired.
      {platform, "\xc0\xaf", "x", std::nullopt},
      {repaired, "\xff", "x", "{\"\xEF\xBF\xBD\":\"x\"}"},
      {wire, "\xff", "x", "{\"\xEF\xBF\xBD\":\"x\"}"},
  };
  for (const auto& c : cases) {
    JsonWriter writer(c.policy);
    // The chain runs to its end even when the text is refused, because the writer's calls report
    // nothing themselves; failure() is asked afterwards.
    writer.beginObject().field(c.key, c.text).endObject();
    if (!c.expected) {
      // ASSERT rather than EXPECT, since the next lines dereference the optional.
      ASSERT_TRUE(writer.failure().has_value()) << c.text;
      EXPECT_EQ(writer.failure()->domain, NSCocoaErrorDomain);
      EXPECT_EQ(writer.failure()->code, 3851);
      continue;
    }
    ASSERT_FALSE(writer.failure().has_value()) << c.text;
    EXPECT_EQ(writer.text(), *c.expected);
    // Whatever we write, a JSON reader reads back.
    EXPECT_TRUE(decodeJsonObject(writer.text()).has_value()) << writer.text();
  }
}

// One text covers the places where a comma may or may not stand: after an opening bracket, after a
// key, between members and elements, and after a nested or empty container.
TEST(JsonWriterTest, NestsValuesWithCommasWhereTheyBelong) {
  JsonWriter w(kRepairedJson);
  w.beginObject().field("ok", true).key("items").beginArray();
  // The integer needs its exact type: a plain int converts equally well to std::int64_t and to
  // bool, and the call to field would be ambiguous.
  w.beginObject().field("name", std::string_view("a\xff/b\n")).field("size", std::int64_t{-3}).endObject();
  // The empty array and the empty object are each followed by another key, so a closing bracket
  // that forgot to make a comma due would show here.
  w.string("x").null().endArray().key("empty").beginArray().endArray().key("o").beginObject().endObject();
  // INT64_MIN is the longest integer the writer's buffer has to hold, 20 characters with its sign.
  w.field("n", std::int64_t{INT64_MIN}).endObject();
  EXPECT_EQ(w.text(), "{\"ok\":true,\"items\":[{\"name\":\"a\xEF\xBF\xBD\\/b\\n\",\"size\":-3},\"x\",null],"
                      "\"empty\":[],\"o\":{},\"n\":-9223372036854775808}");
}

TEST(JsonWriterTest, AFailureNamesTheKeyOfTheText) {
  JsonWriter writer(kPlatformJson);
  // A good field comes first, so the error must name the latest key and not the first one; the
  // second bad field must not replace the error already kept.
  writer.beginObject().field("fine", "x").field("name", "\xff").field("later", "\xfe").endObject();
  ASSERT_TRUE(writer.failure().has_value());
  EXPECT_NE(writer.failure()->localizedDescription().find("\"name\""), std::string::npos);
}

// The values take both forms on the wire. "\xff" and "\xc3" travel as a base64 object, the others
// as ordinary strings, and json::bytes must give back the same bytes from either.
TEST(JsonWriterTest, ByteStringsReadBackAsTheyWere) {
  const std::string values[] = {"plain", "caf\xc3\xa9", std::string("a\0b", 3), "\xff", "\xc3", "\"\\\n/"};
  for (const auto& value : values) {
    JsonWriter writer(kByteStringJson);
    writer.beginObject().field("v", value).endObject();
    auto document = decodeJsonObject(writer.text());
    ASSERT_TRUE(document.has_value()) << writer.text();
    EXPECT_EQ(json::bytes(document->object(), "v"), value) << writer.text();
  }
}

TEST(JsonObjectTest, EncodesRequestsCompactlyInInsertionOrder) {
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
    // This form always encodes under kPlatformJson, so the slash in "/a/b" is expected escaped.
    auto encoded = encodeJson(c.object);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.expected);
    EXPECT_TRUE(decodeJsonObject(*encoded).has_value()) << *encoded;
  }
}

TEST(JsonObjectTest, SetReplacesInPlace) {
  JsonObject object{{"a", std::int64_t{1}}, {"b", std::int64_t{2}}};
  // The new value has another type than the old one, yet "a" must stay ahead of "b"; the unknown
  // key "c" goes to the end.
  object.set("a", std::string("x"));
  object.set("c", true);
  EXPECT_EQ(*encodeJson(object), R"({"a":"x","b":2,"c":true})");
}

// A stray byte, a cut sequence, a surrogate and an overlong form are each tried as a value and
// then as a key.
TEST(JsonObjectTest, InvalidUtf8FailsAndLeavesTheOutputAlone) {
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    // Starting from text that is already there shows both a partial append and a cleared string.
    std::string out = "kept";
    auto status = encodeJson(JsonObject{{"name", std::string(bad)}}, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().domain, NSCocoaErrorDomain);
    EXPECT_EQ(out, "kept");
    // The value true is harmless, so the failure can only come from the key.
    EXPECT_FALSE(encodeJson(JsonObject{{std::string(bad), true}}).has_value());
  }
}

// Lengths 0 to 3 cover each padding: one byte left over gives "==", two give "=", three give none.
// The four-byte case adds NUL, high bytes and the characters "/" and "+".
TEST(Base64Test, RoundTripsEveryLengthAndRejectsMalformedText) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  // In order: a length that is no multiple of four, too much padding, padding before a last
  // character, a foreign character after a good group, and padding at the start.
  for (std::string_view bad : {"Zg=", "Z===", "Zm=v", "Zm9v!AAA", "=AAA"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace orvik
