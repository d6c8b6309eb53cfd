#include "extension/item/item.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/date.h"
#include "platform/item_identifier.h"
#include "json/json.h"

namespace orvik {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

// The item of one record given as JSON text (the value of "r" in an answer).
std::shared_ptr<const Item> itemOf(std::string_view recordJson) {
  auto document = decodeJsonObject("{\"r\":" + std::string(recordJson) + "}");
  if (!document) {
    ADD_FAILURE() << "not JSON: " << recordJson;
    return nullptr;
  }
  // The document goes before the item is read: the item keeps its own copy.
  return Item::make(json::value(document->object(), "r"));
}

TEST(ItemTest, RecordsWithoutAStringIdAndAStringNameAreRejected) {
  const std::string_view rejected[] = {
      R"({"name":"a"})",
      R"({"id":"a"})",
      R"({"id":5,"name":"a"})",
      R"({"id":null,"name":"a"})",
      R"({"id":"a","name":null})",
      R"({"id":"a","name":7})",
      R"({"id":"a","name":["a"]})",
      R"({"id":{"x":"y"},"name":"a"})",
      R"({"id":true,"name":"a"})",
      R"({"id":5,"id":"5","name":"a"})",  // of duplicate keys the first counts
      R"({})",
      R"([{"id":"a","name":"b"}])",
      R"("a")",
      R"(null)",
      R"(12)",
  };
  for (auto record : rejected) EXPECT_EQ(itemOf(record), nullptr) << record;
  EXPECT_EQ(Item::make(std::nullopt), nullptr);
}

TEST(ItemTest, FieldsTakeTheirDefaultsWhenMissingNullOrOfAnotherType) {
  struct Case {
    std::string_view record;
    std::string id, parent, name;
    bool folder;
    std::int64_t size;
    std::string version;
    std::optional<std::string> policy;
  };
  const Case cases[] = {
      {R"({"id":"f1","name":"a.txt"})", "f1", "", "a.txt", false, 0, "", std::nullopt},
      {R"({"id":"","name":""})", "", "", "", false, 0, "", std::nullopt},
      {R"({"id":"f1","parent":"p","name":"a.txt","folder":true,"size":12,"version":"v7","policy":"lazy","extra":[1]})",
       "f1", "p", "a.txt", true, 12, "v7", "lazy"},
      {R"({"name":"n","id":"f1","parent":null,"folder":null,"size":null,"mtime":null,"version":null,"policy":null})",
       "f1", "", "n", false, 0, "", std::nullopt},
      {R"({"id":"f1","name":"n","parent":7,"folder":"true","size":"12","version":3,"policy":false})",
       "f1", "", "n", false, 0, "", std::nullopt},
      {R"({"id":"f1","name":"n","parent":["p"],"folder":1,"size":true,"version":{"v":1},"policy":["lazy"]})",
       "f1", "", "n", false, 0, "", std::nullopt},
      {R"({"id":"f1","name":"n","folder":false,"policy":""})", "f1", "", "n", false, 0, "", ""},
      {R"({"id":"a","id":"b","name":"n","name":"m","folder":true,"folder":false})", "a", "", "n", true, 0, "",
       std::nullopt},
      {R"({"id":"d/é","parent":"p|q","name":"名前.txt","version":"v|1"})", "d/é", "p|q", "名前.txt", false, 0, "v|1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = itemOf(c.record);
    ASSERT_NE(item, nullptr) << c.record;
    EXPECT_EQ(item->id(), c.id) << c.record;
    EXPECT_EQ(item->parent(), c.parent) << c.record;
    EXPECT_EQ(item->name(), c.name) << c.record;
    EXPECT_EQ(item->folder(), c.folder) << c.record;
    EXPECT_EQ(item->size(), c.size) << c.record;
    EXPECT_EQ(item->version(), c.version) << c.record;
    EXPECT_EQ(item->policy(), c.policy) << c.record;
    EXPECT_EQ(item->mtime(), std::nullopt) << c.record;
  }
}

TEST(ItemTest, SizeIsAnyNumberConvertedWithoutOverflow) {
  struct Case {
    std::string_view size;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"-5", -5},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},      // unsigned, beyond the signed range
      {"18446744073709551615", kMax},
      {"18446744073709551616", kMax},     // beyond 64 bits: read as a double
      {"-9223372036854775809", kMin},
      {"123456789012345678901234567890", kMax},
      {"1.9", 1},                          // cut toward zero
      {"-1.9", -1},
      {"0.5", 0},
      {"1e3", 1000},
      {"2.5e2", 250},
      {"9.2233720368547748e18", 9223372036854774784},  // the largest double below 2^63
      {"9.2233720368547758e18", kMax},     // 2^63
      {"1e300", kMax},
      {"-1e300", kMin},
      {"1e400", kMax},                     // beyond a double: the decoder clamps
      {"-1e400", kMin},
      {"1e-400", 0},
  };
  for (const auto& c : cases) {
    auto item = itemOf(R"({"id":"f","name":"n","size":)" + std::string(c.size) + "}");
    ASSERT_NE(item, nullptr) << c.size;
    EXPECT_EQ(item->size(), c.expected) << c.size;
    EXPECT_EQ(item->documentSize(), c.expected) << c.size;
  }
}

TEST(ItemTest, ModificationDateIsAnInternetDateTimeWithOrWithoutFraction) {
  using namespace std::chrono;
  const Date base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  struct Case {
    std::string_view mtime;
    std::optional<Date> expected;
  };
  const Case cases[] = {
      {R"("2026-01-02T03:04:05Z")", base},
      {R"("2026-01-02T03:04:05.250Z")", base + milliseconds{250}},
      {R"("2026-01-02T04:04:05+01:00")", base},
      {R"("2026-01-01T22:04:05.5-05:00")", base + milliseconds{500}},
      {R"("2026-01-02")", std::nullopt},
      {R"("2026-01-02 03:04:05Z")", std::nullopt},
      {R"("2026-02-30T03:04:05Z")", std::nullopt},
      {R"("yesterday")", std::nullopt},
      {R"("")", std::nullopt},
      {"1767323045", std::nullopt},  // a number is not a date
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = itemOf(R"({"id":"f","name":"n","mtime":)" + std::string(c.mtime) + "}");
    ASSERT_NE(item, nullptr) << c.mtime;
    EXPECT_EQ(item->mtime(), c.expected) << c.mtime;
    EXPECT_EQ(item->contentModificationDate(), c.expected) << c.mtime;
  }
}

// The item reads each date once, in the one form that can apply; whatever
// the text, that must be what reading it in both forms would give.
TEST(ItemTest, ModificationDateIsWhatEitherFormOfTheReaderGives) {
  const std::string_view texts[] = {
      "2026-01-02T03:04:05Z",
      "2026-01-02T03:04:05.123Z",
      "2026-01-02T03:04:05.1Z",
      "2026-01-02T03:04:05.123456789+05:30",
      "2026-01-02T03:04:05-08:00",
      "2026-01-02T03:04:05.Z",
      "2026-01-02T03:04:05.",
      "2026-01-02T03:04:05",
      "2026-01-02T03:04:05ZZ",
      "2026-01-02T03:04:5Z",
      "2016-12-31T23:59:60Z",
      "2016-12-31T23:59:60.5Z",
      "2026-02-29T00:00:00.000Z",
      "2024-02-29T00:00:00.000Z",
      "2026-01-02T03:04:05,5Z",
      "2026-01-02",
      "",
  };
  for (auto text : texts) {
    std::optional<Date> expected = dateFromInternetDateTime(text, true);
    if (!expected) expected = dateFromInternetDateTime(text, false);
    auto item = itemOf(R"({"id":"f","name":"n","mtime":")" + std::string(text) + "\"}");
    ASSERT_NE(item, nullptr) << text;
    EXPECT_EQ(item->mtime(), expected) << text;
  }
}

TEST(ItemTest, IdentifiersMapTheEmptyIdToTheRootAndNothingElse) {
  EXPECT_EQ(Item::identifier(""), kRoot);
  EXPECT_EQ(Item::identifier("f1"), "f1");
  EXPECT_EQ(Item::identifier("*"), "*");
  EXPECT_EQ(Item::id(kRoot), "");
  EXPECT_EQ(Item::id("f1"), "f1");
  EXPECT_EQ(Item::id(""), "");
  // The other reserved identifiers are not mapped here.
  EXPECT_EQ(Item::id(NSFileProviderWorkingSetContainerItemIdentifier), NSFileProviderWorkingSetContainerItemIdentifier);
  EXPECT_EQ(Item::id(NSFileProviderTrashContainerItemIdentifier), NSFileProviderTrashContainerItemIdentifier);
  EXPECT_EQ(Item::identifier(Item::id(kRoot)), kRoot);
  EXPECT_EQ(Item::id(Item::identifier("")), "");
}

TEST(ItemTest, TheRootIsItsOwnParentAndChoosesTheDownloadPolicy) {
  struct Case {
    std::string_view record;
    ItemIdentifier identifier, parent;
    FileProviderContentPolicy policy;
  };
  const Case cases[] = {
      {R"({"id":"","name":"Orvik","policy":"lazy"})", kRoot, kRoot, FileProviderContentPolicy::downloadLazily},
      {R"({"id":"","name":"Orvik","parent":"elsewhere","policy":"lazy"})", kRoot, kRoot,
       FileProviderContentPolicy::downloadLazily},
      {R"({"id":"","name":"Orvik","policy":"Lazy"})", kRoot, kRoot,
       FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded},
      {R"({"id":"","name":"Orvik","policy":"lazy "})", kRoot, kRoot,
       FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded},
      {R"({"id":"","name":"Orvik","policy":"eager"})", kRoot, kRoot,
       FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded},
      {R"({"id":"","name":"Orvik"})", kRoot, kRoot, FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded},
      {R"({"id":"","name":"Orvik","policy":1})", kRoot, kRoot,
       FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded},
      {R"({"id":"f1","name":"a","policy":"lazy"})", "f1", kRoot, FileProviderContentPolicy::inherited},
      {R"({"id":"f1","parent":"","name":"a"})", "f1", kRoot, FileProviderContentPolicy::inherited},
      {R"({"id":"f2","parent":"d1","name":"a","policy":"eager"})", "f2", "d1", FileProviderContentPolicy::inherited},
  };
  for (const auto& c : cases) {
    auto item = itemOf(c.record);
    ASSERT_NE(item, nullptr) << c.record;
    EXPECT_EQ(item->itemIdentifier(), c.identifier) << c.record;
    EXPECT_EQ(item->parentItemIdentifier(), c.parent) << c.record;
    EXPECT_EQ(item->contentPolicy(), c.policy) << c.record;
  }
}

TEST(ItemTest, ContentTypeIsTheFolderTypeOrTheTypeOfTheExtension) {
  struct Case {
    std::string_view record;
    std::string type;
  };
  const Case cases[] = {
      {R"({"id":"d","name":"photos.jpg","folder":true})", "public.folder"},
      {R"({"id":"d","name":"Photos","folder":true})", "public.folder"},
      {R"({"id":"","name":"Orvik","folder":true})", "public.folder"},
      {R"({"id":"f","name":"photo.jpg"})", "public.jpeg"},
      {R"({"id":"f","name":"PHOTO.JPEG"})", "public.jpeg"},
      {R"({"id":"f","name":"report.pdf"})", "com.adobe.pdf"},
      {R"({"id":"f","name":"notes.txt"})", "public.plain-text"},
      {R"({"id":"f","name":"backup.tar.gz"})", "org.gnu.gnu-zip-archive"},
      {R"({"id":"f","name":"README"})", "public.data"},
      {R"({"id":"f","name":"file."})", "public.data"},
      {R"({"id":"f","name":".txt"})", "public.data"},  // a hidden name, not an extension
      {R"({"id":"f","name":".notes.txt"})", "public.plain-text"},
      {R"({"id":"f","name":"data.orvikunknown"})", "public.data"},
      {R"({"id":"f","name":""})", "public.data"},
      {R"({"id":"f","name":"photo.jpg","folder":"true"})", "public.jpeg"},
  };
  for (const auto& c : cases) {
    auto item = itemOf(c.record);
    ASSERT_NE(item, nullptr) << c.record;
    EXPECT_EQ(item->contentType(), UTType{c.type}) << c.record;
  }
}

TEST(ItemTest, VersionsAreTheHostVersionAndTheJoinedMetadata) {
  struct Case {
    std::string_view record;
    ByteString content, metadata;
  };
  const Case cases[] = {
      {R"({"id":"f","parent":"p","name":"n","version":"v7"})", "v7", "v7|p|n"},
      {R"({"id":"f","parent":"p","name":"n"})", "", "|p|n"},
      {R"({"id":"f","name":"n"})", "", "||n"},
      {R"({"id":"","name":""})", "", "||"},
      {R"({"id":"f","parent":"a|b","name":"c|d","version":"e|f"})", "e|f", "e|f|a|b|c|d"},
      {R"({"id":"f","parent":"p","name":"é","version":"\u00e9\u0000x"})", std::string("\xc3\xa9\0x", 4),
       std::string("\xc3\xa9\0x|p|\xc3\xa9", 9)},
  };
  for (const auto& c : cases) {
    auto item = itemOf(c.record);
    ASSERT_NE(item, nullptr) << c.record;
    EXPECT_EQ(item->itemVersion(), (FileProviderItemVersion{c.content, c.metadata})) << c.record;
  }
}

TEST(ItemTest, EveryItemAnswersTheSameCapabilitiesAndFoldersHaveNoSize) {
  for (std::string_view record : {R"({"id":"","name":"","folder":true})", R"({"id":"d","name":"d","folder":true})",
                                  R"({"id":"f","name":"f.txt","size":3})"}) {
    auto item = itemOf(record);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->capabilities(), 47u) << record;
    EXPECT_EQ(item->filename(), item->name());
  }
  EXPECT_EQ(itemOf(R"({"id":"d","name":"d","folder":true,"size":4096})")->documentSize(), std::nullopt);
  EXPECT_EQ(itemOf(R"({"id":"f","name":"f","folder":false,"size":4096})")->documentSize(), 4096);
  EXPECT_EQ(itemOf(R"({"id":"f","name":"f","size":"4096"})")->documentSize(), 0);
}

TEST(ItemTest, MakeAllKeepsTheOrderAndSkipsWhatIsNotARecord) {
  auto document = decodeJsonObject(
      R"({"items":[{"id":"a","name":"A"},{"id":"b"},7,{"id":"c","name":"C","size":1},null,)"
      R"({"size":9,"name":"x","version":"v","id":3},{"id":"d","name":"D"},[{"id":"e","name":"E"}]]})");
  ASSERT_TRUE(document.has_value());
  auto items = Item::makeAll(*json::array(document->object(), "items"));
  document = decodeJsonObject("{}");  // the items keep their own copies
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->itemIdentifier(), "a");
  EXPECT_EQ(items[1]->itemIdentifier(), "c");
  EXPECT_EQ(items[1]->documentSize(), 1);
  EXPECT_EQ(items[2]->itemIdentifier(), "d");
  // A rejected record does not leave anything behind in the next item.
  EXPECT_EQ(items[2]->documentSize(), 0);
  EXPECT_EQ(items[2]->filename(), "D");
}

// Everything an item holds, for comparing two.
std::string describe(const Item& item) {
  std::string out;
  auto add = [&](std::string_view text) { out.append(std::to_string(text.size())).append(":").append(text); };
  add(item.id());
  add(item.parent());
  add(item.name());
  add(item.version());
  add(item.policy().value_or("(none)"));
  out += item.policy() ? "+" : "-";
  out += item.folder() ? "F" : "f";
  out += std::to_string(item.size()) + "/";
  out += item.mtime() ? std::to_string(item.mtime()->time_since_epoch().count()) : "-";
  return out;
}

// Records of every kind and of very different sizes, so that a maker's
// blocks fill up at different places, and items too large for a block come
// between small ones.
std::string manyRecords(int count) {
  std::string answer = R"({"items":[)";
  for (int i = 0; i < count; ++i) {
    if (i) answer += ",";
    const std::string name(static_cast<std::size_t>((i * 131) % (i % 7 == 0 ? 3000 : 90)),
                           static_cast<char>('a' + i % 26));
    switch (i % 9) {
      case 0: answer += R"({"id":"only)" + std::to_string(i) + R"(","name":")" + name + R"("})"; break;
      case 1: answer += R"({"name":"no id"})"; break;
      case 2: answer += std::to_string(i); break;
      case 3:
        answer += R"({"id":"f)" + std::to_string(i) + R"(","parent":"d)" + std::to_string(i / 10) + R"(","name":")" +
                  name + R"(","folder":false,"size":)" + std::to_string(i * 1000) +
                  R"(,"mtime":"2026-01-02T03:04:05.)" + std::to_string(100 + i % 900) + R"(Z","version":"v)" +
                  std::to_string(i) + R"("})";
        break;
      case 4:
        answer += R"({"id":"","name":"","folder":true,"policy":"lazy","mtime":"2026-01-02T03:04:05+01:00"})";
        break;
      case 5:
        answer += R"({"id":"g)" + std::to_string(i) + R"(","name":")" + name + R"(","version":")" + name +
                  R"(","mtime":"2026-01-02T03:04:05Z","size":1e300})";
        break;
      default:
        answer += R"({"version":"w","id":"h)" + std::to_string(i) + R"(","name":"n)" + std::to_string(i) +
                  R"(","id":"again","size":-3,"folder":"yes","mtime":"yesterday"})";
        break;
    }
  }
  return answer + "]}";
}

// A maker and a reader make items that are exactly Item::make's, also
// across many blocks, with records too large for a block among them.
TEST(ItemTest, AMakerAndAReaderMakeWhatMakeMakes) {
  const std::string answer = manyRecords(2000);
  auto document = decodeJsonObject(answer);
  ASSERT_TRUE(document.has_value());
  const simdjson::dom::array records = *json::array(document->object(), "items");
  std::vector<std::string> expected;
  for (simdjson::dom::element record : records) {
    if (auto item = Item::make(record)) expected.push_back(describe(*item));
  }
  ASSERT_GT(expected.size(), 1000u);

  ItemMaker maker;
  FileProviderItemList made;
  for (simdjson::dom::element record : records) {
    if (auto item = maker.make(record)) made.push_back(item);
  }
  FileProviderItemList all = Item::makeAll(records);
  // The items keep their own copies of what they read.
  document = decodeJsonObject("{}");
  for (const FileProviderItemList* list : {&made, &all}) {
    ASSERT_EQ(list->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(describe(static_cast<const Item&>(*(*list)[i])), expected[i]) << i;
    }
  }

  // The reader, with the whole answer as one document and element by element.
  for (std::size_t streamAbove : {kJsonStreamAbove, std::size_t{0}}) {
    ItemReader reader("items");
    ASSERT_TRUE(decodeJsonObject(answer, answer.size(), reader, streamAbove).has_value());
    FileProviderItemList read = reader.take();
    ASSERT_EQ(read.size(), expected.size()) << streamAbove;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(describe(static_cast<const Item&>(*read[i])), expected[i]) << i;
    }
  }
}

// Items of one block share it: whichever of them goes last, and on whatever
// thread, the others' going leaves it whole.
TEST(ItemTest, AnItemOutlivesTheMakerAndTheOtherItemsOfItsBlock) {
  const std::string answer = manyRecords(3000);
  FileProviderItemList items;
  std::vector<std::string> expected;
  {
    auto document = decodeJsonObject(answer);
    ASSERT_TRUE(document.has_value());
    const simdjson::dom::array records = *json::array(document->object(), "items");
    ItemMaker maker;
    for (simdjson::dom::element record : records) {
      if (auto item = maker.make(record)) {
        expected.push_back(describe(*item));
        items.push_back(std::move(item));
      }
    }
    // The maker and the document go first.
  }
  // Every 37th item and the last stay; the others go, on four threads at
  // once, while the kept ones are read.
  FileProviderItemList kept;
  std::vector<std::string> keptExpected;
  std::vector<FileProviderItemList> going(4);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i % 37 == 0 || i + 1 == items.size()) {
      kept.push_back(std::move(items[i]));
      keptExpected.push_back(expected[i]);
    } else {
      going[i % 4].push_back(std::move(items[i]));
    }
  }
  items.clear();
  std::vector<std::thread> threads;
  for (auto& list : going) {
    threads.emplace_back([list = std::move(list)]() mutable {
      for (auto& item : list) item.reset();
    });
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(describe(static_cast<const Item&>(*kept[i])), keptExpected[i]) << i;
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(describe(static_cast<const Item&>(*kept[i])), keptExpected[i]) << i;
  }
}

}  // namespace
}  // namespace orvik
