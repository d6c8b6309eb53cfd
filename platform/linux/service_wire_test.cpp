#include "platform/linux/service_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/linux/service_items.h"

namespace orvik::wire {
namespace {

TEST(Writer, NestsObjectsAndArraysWithCommasWhereTheyBelong) {
  Writer writer;
  writer.field("a", std::int64_t{1}).key("b").beginArray().integer(2).beginObject().field("c", true).endObject();
  writer.null().endArray().key("d").beginObject().endObject();
  EXPECT_EQ(std::move(writer).finish(), R"({"a":1,"b":[2,{"c":true},null],"d":{}})");
}

TEST(Framing, MessagesCrossWholeAndAnEndInsideOneIsAnError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Larger than the socket's buffer: written while the other side reads.
  std::thread writer([&] {
    EXPECT_TRUE(writeMessage(pair[0], "{}"));
    EXPECT_TRUE(writeMessage(pair[0], std::string(3000000, 'x')));
  });
  auto first = readMessage(pair[1]);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "{}");
  auto second = readMessage(pair[1]);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->size(), 3000000u);
  writer.join();

  // A header that promises more than comes, then the end.
  ASSERT_EQ(::write(pair[0], "\0\0\0\x09{}", 6), 6);
  ::close(pair[0]);
  EXPECT_FALSE(readMessage(pair[1]));
  ::close(pair[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[0]);
  auto end = readMessage(pair[1]);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);  // a clean end between messages
  ::close(pair[1]);
}

TEST(Framing, ALengthBeyondTheLimitIsRefusedBeforeAnythingIsRead) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::write(pair[0], "\x7f\xff\xff\xff", 4), 4);
  EXPECT_FALSE(readMessage(pair[1]));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(Items, AnswerExactlyTheQueriesTheOriginalAnswered) {
  WireItem full;
  full.identifier = "id";
  full.parent = "p";
  full.name = "\xff.txt";
  full.type = UTType{"public.folder"};
  full.caps = 0xff;
  full.version = FileProviderItemVersion{std::string("\0", 1), "m"};
  full.size = -1;
  full.date = Date(std::chrono::microseconds(-5));
  full.policy = FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded;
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

TEST(Errors, CrossWithDomainCodeAndUserInformation) {
  Error error = posixError(ENOENT, "open /x");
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
