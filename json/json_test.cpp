#include "json/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "json/json_numbers.h"
#include "json/testing/streamed_reading.h"

namespace orvik {
namespace {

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

namespace orvik {
namespace {

std::string largeAnswer(int records, const std::string& tag) {
  std::string text = "{\"ok\":true,\"tag\":\"" + tag + "\",\"items\":[";
  for (int i = 0; i < records; ++i) {
    if (i) text += ',';
    text += "{\"id\":\"" + tag + std::to_string(i) + "\",\"name\":\"file.txt\",\"size\":" + std::to_string(i) + "}";
  }
  return text + "]}";
}

// Large documents hand their memory on to the next large answer; moved-from
// and recycled documents must never share it with a live one.
TEST(JsonReaderTest, LargeDocumentsAreRecycledSafely) {
  const std::string first = largeAnswer(40000, "a");
  const std::string second = largeAnswer(40000, "b");
  ASSERT_GT(first.size(), 1u << 20);
  auto a = decodeJsonObject(first);
  ASSERT_TRUE(a.has_value());
  JsonDocument moved = std::move(*a);  // a is now empty; destroying it gives nothing back
  a = std::unexpected(Error{});
  auto b = decodeJsonObject(second);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(json::string(moved.object(), "tag"), "a");
  EXPECT_EQ(json::string(b->object(), "tag"), "b");
  { JsonDocument released = std::move(moved); }  // its memory becomes the spare
  auto c = decodeJsonObject(first);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(json::string(c->object(), "tag"), "a");
  EXPECT_EQ(json::string(b->object(), "tag"), "b");  // untouched by the reuse
  EXPECT_EQ(json::array(c->object(), "items")->size(), 40000u);
}

TEST(JsonReaderTest, ThreadsDecodeLargeAnswersAtOnce) {
  std::vector<std::string> answers;
  for (int t = 0; t < 6; ++t) answers.push_back(largeAnswer(30000, "t" + std::to_string(t)));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto document = decodeJsonObject(answers[static_cast<std::size_t>(t)]);
        if (document && json::string(document->object(), "tag") == "t" + std::to_string(t)) good++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 18);
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

// The array read element by element must give exactly what one document of
// the whole gives: the same elements, the same rest, and a failure for the
// same texts, whatever part of them is malformed.
void expectBothWaysAlike(std::string_view text, bool reads, std::string_view key = "items") {
  std::string bytes(text);
  bytes.reserve(bytes.size() + kJsonPadding);
  auto whole = testing::readStreamed(bytes, key, std::numeric_limits<std::size_t>::max());
  auto streamed = testing::readStreamed(bytes, key, 0);
  EXPECT_EQ(whole.read, reads) << text.substr(0, 200);
  EXPECT_EQ(streamed, whole) << text.substr(0, 200);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonStreamTest, ElementByElementReadsWhatOneDocumentReads) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"items":[]})", true},
      {R"({"ok":true,"items":[{"id":"a","name":"A"},7,"s",null,true,[2],{}],"next":2})", true},
      {R"({"ok":true})", true},
      {R"({"items":{"id":"a"},"x":1})", true},
      {R"({"items":"x","items":[1]})", true},  // the first occurrence counts
      {R"({"items":[1],"items":[2],"a":3})", true},
      {R"({"\u0069tems":[1],"k\"ey":"v\/"})", true},
      {" \n{ \"items\" : [ 1 , { \"a\" : [ ] } ] , \"x\" : [ ] } \n", true},
      {R"({"items":[{"size":1e400},123456789012345678901234,-2e-400],"n":-1e400,"u":18446744073709551616})", true},
      {R"({"items":["a\"b\\\/\u00e9\ud83d\ude00"],"s":"\u0000"})", true},
      // Each value may nest as deep as its place in the whole allows.
      {"{\"items\":[" + nested(1022) + "]}", true},
      {"{\"items\":[" + nested(1023) + "]}", false},
      {"{\"items\":[],\"x\":" + nested(1023) + "}", true},
      {"{\"items\":[],\"x\":" + nested(1024) + "}", false},
      {"{\"items\":[1],\"items\":" + nested(1023) + "}", true},
      {"{\"items\":[1],\"items\":" + nested(1024) + "}", false},
      // Malformed anywhere, read or not, fails the whole.
      {R"({"items":[tru]})", false},
      {R"({"items":[1],"x":[tru]})", false},
      {R"({"items":[{"id":"a","extra":[tru]}]})", false},
      {R"({"items":[1],"items":[nul]})", false},
      {R"({"items":[1,]})", false},
      {R"({"items":[,1]})", false},
      {R"({"items":[1 2]})", false},
      {R"({"items":[1,,2]})", false},
      {R"({"items":[1]} x)", false},
      {R"({"items":[1]}{})", false},
      {R"({"items":[1])", false},
      {R"({"items":[1})", false},
      {R"({"items":[{]}]})", false},
      {R"({"items":[1],})", false},
      {R"({"items" [1]})", false},
      {R"({"items":["\q"]})", false},
      {R"({"items":["\ud800"]})", false},
      {"{\"items\":[\"\xff\"]}", false},
      {R"({"items":[01]})", false},
      {R"({"items":[1.]})", false},
      {R"({"\q":1,"items":[]})", false},
      {R"({"items":[1],"n":1e400x})", false},
      {R"([{"items":[1]}])", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& [text, reads] : cases) expectBothWaysAlike(text, reads);
  // Another key, and a key that is not there.
  expectBothWaysAlike(R"({"updated":[{"id":"a"}],"deleted":["x",""],"anchor":"a3"})", true, "updated");
  expectBothWaysAlike(R"({"updated":[{"id":"a"}]})", true, "missing");
}

// Large arrays are read in runs of elements; a run ends between two
// elements, and a fault there must still fail the whole.
TEST(JsonStreamTest, FaultsBetweenRunsOfElementsFailTheWhole) {
  const std::string record = R"({"id":"f0000","name":"Document.pdf","size":12345})";
  const std::size_t count = 4000;  // several runs
  auto answer = [&](std::size_t at, std::string_view separator) {
    std::string text = R"({"ok":true,"items":[)";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) text += i == at ? separator : ",";
      text += record;
    }
    return text + R"(],"next":1})";
  };
  expectBothWaysAlike(answer(count, ","), true);
  // Every element boundary near where runs end for records of this size.
  const std::size_t perRun = (64u << 10) / (record.size() + 1);
  for (std::size_t at = perRun - 2; at <= perRun + 2; ++at) {
    for (std::string_view separator : {" ", ",,", ", ,", ",\n", ",tru,", ",[]]"}) {
      expectBothWaysAlike(answer(at, separator), separator == ",\n", "items");
    }
  }
}

// Runs of a large array end at the first "},{" past their size. Where that
// "},{" is in a string or deeper in an element, or the elements are not
// objects, or the array is hard to find, the rest is read as before: each
// way must still give what one document of the whole gives.
TEST(JsonStreamTest, RunsThatEndAtObjectBoundariesReadWhatOneDocumentReads) {
  auto answer = [](std::string_view before, std::string_view record, std::string_view after, std::size_t count = 6000) {
    std::string text = "{" + std::string(before) + "\"items\":[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) text += ",";
      text += record;
    }
    return text + "]" + std::string(after) + "}";
  };
  const std::string plain = R"({"id":"f0000","name":"Document.pdf","size":12345})";
  // The plain answer with the bytes after the first `at` past its middle,
  // `skip` bytes into it, replaced by `by` for `length` bytes.
  auto faultAt = [&](std::string_view at, std::size_t skip, std::size_t length, std::string_view by) {
    std::string text = answer("", plain, "");
    std::size_t where = text.find(at, text.size() / 2) + skip;
    return text.replace(where, length, by);
  };
  const struct {
    const char* what;
    std::string text;
    bool reads;
  } cases[] = {
      {"plain records", answer(R"("ok":true,)", plain, R"(,"next":1)"), true},
      {"the items last", answer("", plain, ""), true},
      {"a string that holds },{", answer("", R"({"id":"a","name":"x},{y","z":"},{"})", ""), true},
      {"objects in arrays in the records", answer("", R"({"id":"a","tags":[{"k":1},{"k":2},{}]})", ""), true},
      {"records that are not objects", answer("", R"(["a",1])", ""), true},
      {"records written with spaces", answer("", R"({ "id" : "a" } )", ""), true},
      {"members before the items that name them",
       answer(R"("meta":{"items":[{"a":1},{"b":2}]},"s":"\"items\":[{},{}",)", plain, R"(,"items":[{},{}])"), true},
      {"the key escaped", R"({"\u0069tems":[)" + answer("", plain, "").substr(10), true},
      {"the first items not an array", answer(R"("items":{"a":[{},{}]},)", plain, ""), true},
      {"a bad literal half way", faultAt(R"("size":)", 7, 5, "tru"), false},
      {"a record cut short half way", faultAt(R"("name":)", 0, 0, "},{"), false},
      {"an extra bracket half way", faultAt("},{", 1, 0, "]"), false},
      {"a comma too many half way", faultAt("},{", 1, 0, ","), false},
      {"the array left open", answer("", plain, "").substr(0, 200000), false},
      {"text after the object", answer("", plain, "") + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectBothWaysAlike(c.text, c.reads);
  }
}

TEST(JsonNumbersTest, IntegersBeyond64BitsAreNumberErrorsInEitherSpelling) {
  EXPECT_TRUE(json::isNumberError(simdjson::NUMBER_ERROR));
  EXPECT_FALSE(json::isNumberError(simdjson::TAPE_ERROR));
  EXPECT_FALSE(json::isNumberError(simdjson::SUCCESS));
  // The codes of a simdjson that has BIGINT_ERROR.
  enum Newer { SUCCESS, NUMBER_ERROR, BIGINT_ERROR, UTF8_ERROR };
  EXPECT_TRUE(json::isNumberError(Newer::NUMBER_ERROR));
  EXPECT_TRUE(json::isNumberError(Newer::BIGINT_ERROR));
  EXPECT_FALSE(json::isNumberError(Newer::UTF8_ERROR));
}

}  // namespace
}  // namespace orvik
