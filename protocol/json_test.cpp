#include "protocol/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
