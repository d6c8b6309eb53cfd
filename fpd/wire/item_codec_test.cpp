/*
 * Sends a fully answered item and a bare one through writeItem, the parser and readItem, then
 * compares each field of the copy with the original.
 */
#include "fpd/wire/item_codec.h"

#include <gtest/gtest.h>

namespace orvik::wire {
namespace {

TEST(Items, AnswerExactlyTheQueriesTheOriginalAnswered) {
  WireItem full;
  full.identifier = "id";
  full.parent = "p";
  // The byte 0xff is not valid UTF-8, so this name has to cross in the writer's base64 form.
  full.name = "\xff.txt";
  full.type = UTType{"public.folder"};
  full.caps = 0xff;
  // The explicit length keeps the zero byte; built from the literal alone, the string would be
  // empty.
  full.version = FileProviderItemVersion{std::string("\0", 1), "m"};
  full.size = -1;
  full.date = Date(std::chrono::microseconds(-5));
  full.policy = FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded;
  // Its unset optionals must come back unset, and its empty parent and name must count as present.
  WireItem bare;
  bare.identifier = "b";
  for (const WireItem* original : {&full, &bare}) {
    Writer writer;
    writer.key("item");
    writeItem(writer, *original);
    auto message = parseMessage(std::move(writer).finish());
    ASSERT_TRUE(message);
    simdjson::dom::element value;
    ASSERT_EQ(message->object()["item"].get(value), simdjson::SUCCESS);
    auto copy = readItem(value);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->identifier, original->identifier);
    EXPECT_EQ(copy->parent, original->parent);
    EXPECT_EQ(copy->name, original->name);
    EXPECT_EQ(copy->type, original->type);
    EXPECT_EQ(copy->caps, original->caps);
    EXPECT_EQ(copy->version, original->version);
    EXPECT_EQ(copy->size, original->size);
    EXPECT_EQ(copy->date, original->date);
    EXPECT_EQ(copy->policy, original->policy);
  }
}

}  // namespace
}  // namespace orvik::wire
