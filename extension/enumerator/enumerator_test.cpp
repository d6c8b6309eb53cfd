#include "extension/enumerator/enumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/thread_pool.h"
#include "json/json.h"
#include "tests/support/fakes.h"
#include "tests/support/queue_fakes.h"
#include "tests/support/recording_observers.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

using testing::FakeApplications;
using testing::FakeClock;
using testing::FakeContainers;
using testing::HostConnection;
using testing::ManualWorkQueue;
using testing::RecordingAnchorCompletion;
using testing::RecordingChangeObserver;
using testing::RecordingEnumerationObserver;
using testing::RecordingManagers;
using testing::ScriptedHost;
using testing::TempDir;

const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::vector<ItemIdentifier> identifiersOf(const FileProviderItemList& items) {
  std::vector<ItemIdentifier> identifiers;
  for (const auto& item : items) identifiers.push_back(item->itemIdentifier());
  return identifiers;
}

TEST(PageCursorTest, CursorsReadAsAPageNumberOrStartAgain) {
  using Limits = std::numeric_limits<std::int64_t>;
  struct Case {
    FileProviderPage cursor;
    std::int64_t number;
  };
  const Case cases[] = {
      {FileProviderPage(NSFileProviderInitialPageSortedByName), 0},
      {FileProviderPage(NSFileProviderInitialPageSortedByDate), 0},
      {"5", 5},
      {"+5", 5},
      {"-2", -2},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", Limits::max()},
      {"-9223372036854775808", Limits::min()},
      {"9223372036854775808", 0},    // one past the largest
      {"-9223372036854775809", 0},
      {"12345678901234567890", 0},   // 20 digits
      {"", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5\n", 0},
      {"abc", 0},
      {"5a", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {std::string("5\0", 2), 0},
      {"\xff" "5", 0},
      {"\xd9\xa5", 0},               // ARABIC-INDIC DIGIT FIVE is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(Enumerator::pageNumber(c.cursor), c.number) << '"' << c.cursor << '"';
}

TEST(PageCursorTest, PageNumbersBecomeTheirDecimalText) {
  using Limits = std::numeric_limits<std::int64_t>;
  EXPECT_EQ(Enumerator::page(3), FileProviderPage("\x33"));
  EXPECT_EQ(Enumerator::page(4), FileProviderPage(1, '\x34'));
  EXPECT_EQ(Enumerator::page(0), "0");
  EXPECT_EQ(Enumerator::page(-2), "-2");
  EXPECT_EQ(Enumerator::page(120), "120");
  for (std::int64_t n : {Limits::min(), std::int64_t{-1}, std::int64_t{0}, std::int64_t{41}, Limits::max()}) {
    EXPECT_EQ(Enumerator::pageNumber(Enumerator::page(n)), n);
  }
}

TEST(SyncAnchorTest, AnchorBytesAreDecodedWithOneReplacementPerMalformedSequence) {
  struct Case {
    FileProviderSyncAnchor anchor;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"a1", "a1"},
      {"é-ü", "é-ü"},
      {"\xff", kReplacement},
      {"a\xc3", "a" + kReplacement},                         // cut short at the end
      {"\xe2\x82z", kReplacement + "z"},                     // a cut three-byte sequence is one
      {"\xc0\xaf", kReplacement + kReplacement},             // overlong: each byte on its own
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // past U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Enumerator::anchorText(c.anchor), c.text) << c.anchor;
  EXPECT_EQ(Enumerator::anchor("é"), FileProviderSyncAnchor("\xc3\xa9"));
  EXPECT_EQ(Enumerator::anchor(""), FileProviderSyncAnchor());
}

class EnumeratorTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return dir.path() + "/fp.sock"; }

  void serve(ScriptedHost::Script script) {
    host.reset();
    host = std::make_unique<ScriptedHost>(socketPath(), std::move(script));
    host->start();
  }
  // Serves `answer` to every connection from now on. One host serves all
  // the answers of a test, so that a table of cases does not pay for a new
  // listener each time.
  void serve(std::string answer) {
    {
      std::lock_guard lock(answerMutex);
      currentAnswer = std::move(answer);
    }
    if (host) return;
    serve([this](HostConnection& c) {
      std::string text;
      {
        std::lock_guard lock(answerMutex);
        text = currentAnswer;
      }
      c.send(text);
    });
  }

  // Lists one page and runs its job; the observer has heard everything when
  // this returns.
  std::shared_ptr<RecordingEnumerationObserver> list(Enumerator& enumerator, FileProviderPage page) {
    auto observer = std::make_shared<RecordingEnumerationObserver>();
    enumerator.enumerateItems(observer, std::move(page));
    EXPECT_EQ(queue.runAll(), 1u);
    return observer;
  }
  std::shared_ptr<RecordingChangeObserver> changes(Enumerator& enumerator, FileProviderSyncAnchor anchor) {
    auto observer = std::make_shared<RecordingChangeObserver>();
    enumerator.enumerateChanges(observer, std::move(anchor));
    EXPECT_EQ(queue.runAll(), 1u);
    return observer;
  }
  std::vector<std::optional<FileProviderSyncAnchor>> currentAnchor(Enumerator& enumerator) {
    RecordingAnchorCompletion recorder;
    enumerator.currentSyncAnchor(recorder.completion());
    EXPECT_EQ(queue.runAll(), 1u);
    return recorder.anchors();
  }

  std::string lastRequest() const {
    auto requests = host->requests();
    return requests.empty() ? std::string() : requests.back();
  }

  TempDir dir;
  FakeContainers containers{dir.path()};
  PosixUnixSockets sockets;
  FakeApplications applications;
  FakeClock clock;
  RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  ManualWorkQueue queue;
  Enumerator docs{"docs", channel, queue};
  std::mutex answerMutex;
  std::string currentAnswer;
  std::unique_ptr<ScriptedHost> host;
};

TEST_F(EnumeratorTest, EachPageIsOneJobWithOneListRequest) {
  serve(R"({"ok":true})");
  auto observer = std::make_shared<RecordingEnumerationObserver>();
  docs.enumerateItems(observer, FileProviderPage(NSFileProviderInitialPageSortedByDate));
  // The call returned before anything reached the host.
  EXPECT_EQ(queue.pending(), 1u);
  EXPECT_EQ(host->connections(), 0);
  EXPECT_TRUE(observer->calls().empty());
  queue.runAll();
  EXPECT_EQ(host->requests(), std::vector<std::string>{"{\"op\":\"list\",\"id\":\"docs\",\"page\":0}\n"});
  // No items and no "next": an empty page that ends the listing.
  auto calls = observer->calls();
  ASSERT_EQ(observer->kinds(), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  EXPECT_TRUE(calls[0].items.empty());
  EXPECT_EQ(calls[1].page, std::nullopt);
}

TEST_F(EnumeratorTest, CursorsBecomeThePageOfTheRequest) {
  serve(R"({"ok":true})");
  struct Case {
    FileProviderPage cursor;
    std::string page;
  };
  const Case cases[] = {
      {FileProviderPage(NSFileProviderInitialPageSortedByName), "0"},
      {FileProviderPage(NSFileProviderInitialPageSortedByDate), "0"},
      {"5", "5"},
      {"+5", "5"},
      {"-2", "-2"},
      {"", "0"},
      {" 5", "0"},
      {"letters", "0"},
      {"12345678901234567890", "0"},
  };
  for (const auto& c : cases) {
    list(docs, c.cursor);
    EXPECT_EQ(lastRequest(), "{\"op\":\"list\",\"id\":\"docs\",\"page\":" + c.page + "}\n") << c.cursor;
  }
}

TEST_F(EnumeratorTest, RecordsKeepTheirOrderAndNextBecomesTheFollowingCursor) {
  serve(R"({"ok":true,"items":[{"id":"a","name":"A"},{"id":"b"},{"id":"c","name":"C","folder":true},)"
        R"(7,{"id":"","name":"Orvik"}],"next":4})");
  auto observer = list(docs, FileProviderPage(NSFileProviderInitialPageSortedByName));
  auto calls = observer->calls();
  ASSERT_EQ(observer->kinds(), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  EXPECT_EQ(identifiersOf(calls[0].items), (std::vector<ItemIdentifier>{"a", "c", kRoot}));
  EXPECT_EQ(calls[0].items[1]->contentType(), UTType::folder());
  EXPECT_EQ(calls[1].page, FileProviderPage(1, '\x34'));
  // The platform hands the cursor back for the next page.
  list(docs, *calls[1].page);
  EXPECT_EQ(lastRequest(), "{\"op\":\"list\",\"id\":\"docs\",\"page\":4}\n");
}

TEST_F(EnumeratorTest, OnlyAnIntegerNextContinuesTheListing) {
  struct Case {
    std::string answer;
    std::optional<FileProviderPage> page;
  };
  const Case cases[] = {
      {R"({"ok":true,"next":4})", "4"},
      {R"({"ok":true,"next":0})", "0"},  // the host only sends "next" when a page follows
      {R"({"ok":true,"next":-7})", "-7"},
      {R"({"ok":true,"next":"4"})", std::nullopt},
      {R"({"ok":true,"next":4.5})", std::nullopt},
      {R"({"ok":true,"next":4.0})", std::nullopt},
      {R"({"ok":true,"next":true})", std::nullopt},
      {R"({"ok":true,"next":null})", std::nullopt},
      {R"({"ok":true,"next":18446744073709551615})", std::nullopt},
      {R"({"ok":true,"items":"nope","next":[4]})", std::nullopt},
  };
  for (const auto& c : cases) {
    serve(c.answer);
    auto observer = list(docs, "1");
    auto calls = observer->calls();
    ASSERT_EQ(observer->kinds(), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}))
        << c.answer;
    EXPECT_TRUE(calls[0].items.empty()) << c.answer;
    EXPECT_EQ(calls[1].page, c.page) << c.answer;
  }
  // A cursor of 0 asks for page 0 again.
  serve(R"({"ok":true})");
  list(docs, Enumerator::page(0));
  EXPECT_EQ(lastRequest(), "{\"op\":\"list\",\"id\":\"docs\",\"page\":0}\n");
}

TEST_F(EnumeratorTest, AFailingCallGivesOnlyTheError) {
  serve(R"({"error":"noSuchItem","items":[{"id":"a","name":"A"}],"next":2})");
  auto observer = list(docs, "0");
  ASSERT_EQ(observer->kinds(), std::vector<std::string>{"finishEnumeratingWithError"});
  EXPECT_EQ(observer->calls()[0].error, fileProviderError(NSFileProviderErrorNoSuchItem));

  // With nobody listening, the channel launches the host and retries on the
  // fake clock, then gives up.
  host.reset();
  observer = list(docs, "0");
  ASSERT_EQ(observer->kinds(), std::vector<std::string>{"finishEnumeratingWithError"});
  EXPECT_EQ(observer->calls()[0].error, Channel::notRunning());
}

TEST_F(EnumeratorTest, TheWorkingSetAndTheRootSendTheirContainerStrings) {
  serve(R"({"ok":true})");
  Enumerator workingSet{"*", channel, queue};
  Enumerator root{"", channel, queue};
  list(workingSet, "0");
  list(root, "0");
  EXPECT_EQ(host->requests(), (std::vector<std::string>{"{\"op\":\"list\",\"id\":\"*\",\"page\":0}\n",
                                                         "{\"op\":\"list\",\"id\":\"\",\"page\":0}\n"}));
  EXPECT_EQ(workingSet.container(), "*");
}

TEST_F(EnumeratorTest, InvalidatedEnumeratorsStillReport) {
  serve(R"({"ok":true,"items":[{"id":"a","name":"A"}]})");
  auto observer = std::make_shared<RecordingEnumerationObserver>();
  {
    Enumerator gone{"docs", channel, queue};
    gone.enumerateItems(observer, "0");
    gone.invalidate();
  }
  queue.runAll();
  EXPECT_EQ(observer->kinds(), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
}

TEST_F(EnumeratorTest, ChangesReportUpdatesThenDeletionsThenTheAnchor) {
  struct Case {
    std::string answer;
    std::vector<std::string> kinds;
    std::vector<ItemIdentifier> updated;
    std::vector<ItemIdentifier> deleted;
    FileProviderSyncAnchor anchor;
  };
  const std::string finish = "finishEnumeratingChangesUpToSyncAnchor";
  const Case cases[] = {
      {R"({"ok":true,"anchor":"a2"})", {finish}, {}, {}, "a2"},
      {R"({"ok":true,"updated":[],"deleted":[],"anchor":"a2"})", {finish}, {}, {}, "a2"},
      {R"({"ok":true,"updated":[{"id":"a","name":"A"},{"name":"x"},{"id":"b","name":"B"}],)"
       R"("deleted":["x",""],"anchor":"a3"})",
       {"didUpdateItems", "didDeleteItemsWithIdentifiers", finish},
       {"a", "b"},
       {"x", kRoot},
       "a3"},
      {R"({"ok":true,"deleted":["x",5],"anchor":"a4"})", {finish}, {}, {}, "a4"},
      {R"({"ok":true,"deleted":[5,"x"],"anchor":"a4"})", {finish}, {}, {}, "a4"},
      {R"({"ok":true,"deleted":["x",null]})", {finish}, {}, {}, ""},
      {R"({"ok":true,"deleted":"x","updated":{"id":"a","name":"A"}})", {finish}, {}, {}, ""},
      {R"({"ok":true,"updated":[{"id":"a"}],"deleted":["y"],"anchor":7})",
       {"didDeleteItemsWithIdentifiers", finish},
       {},
       {"y"},
       ""},
      {R"({"ok":true,"anchor":"é\u0000"})", {finish}, {}, {}, std::string("\xc3\xa9\0", 3)},
  };
  for (const auto& c : cases) {
    serve(c.answer);
    auto observer = changes(docs, "a1");
    EXPECT_EQ(observer->kinds(), c.kinds) << c.answer;
    std::vector<ItemIdentifier> updated, deleted;
    FileProviderSyncAnchor anchor = "(none)";
    bool moreComing = true;
    for (const auto& call : observer->calls()) {
      if (call.kind == "didUpdateItems") updated = identifiersOf(call.items);
      if (call.kind == "didDeleteItemsWithIdentifiers") deleted = call.identifiers;
      if (call.kind == finish) {
        anchor = call.anchor;
        moreComing = call.moreComing;
      }
    }
    EXPECT_EQ(updated, c.updated) << c.answer;
    EXPECT_EQ(deleted, c.deleted) << c.answer;
    EXPECT_EQ(anchor, c.anchor) << c.answer;
    EXPECT_FALSE(moreComing) << c.answer;
  }
}

// An answer above the size that is read element by element: records made
// while it is read, with every thousandth one lacking its name.
std::string largeAnswer(std::string_view key, std::string_view tail) {
  std::string text = "{\"ok\":true,\"" + std::string(key) + "\":[";
  for (std::size_t i = 0; text.size() <= kJsonStreamAbove + 4096; ++i) {
    if (i) text += ',';
    text += "{\"id\":\"f" + std::to_string(i) + "\"";
    if (i % 1000 != 999) text += ",\"name\":\"n" + std::to_string(i) + ".txt\"";
    text += ",\"size\":" + std::to_string(i) + "}";
  }
  return text + "]" + std::string(tail) + "}";
}

TEST_F(EnumeratorTest, LargeAnswersBecomeItemsAndAFaultAnywhereFailsTheWholePage) {
  serve(largeAnswer("items", R"(,"next":9)"));
  auto observer = list(docs, "0");
  ASSERT_EQ(observer->kinds(), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  const FileProviderItemList items = observer->calls()[0].items;
  ASSERT_GT(items.size(), 30000u);
  for (std::size_t at : {std::size_t{0}, std::size_t{998}, std::size_t{999}, items.size() - 1}) {
    // Record 999 has no name, so from it on the items are one record behind.
    std::size_t record = at + at / 999;
    EXPECT_EQ(items[at]->itemIdentifier(), "f" + std::to_string(record));
    EXPECT_EQ(items[at]->documentSize(), static_cast<std::int64_t>(record));
  }
  EXPECT_EQ(observer->calls()[1].page, FileProviderPage("9"));

  // The same answer with a fault in a value nobody reads, and cut short.
  for (std::string tail : {R"(,"next":9,"extra":[tru])", R"(,"next":9)"}) {
    std::string answer = largeAnswer("items", tail);
    if (tail == R"(,"next":9)") answer.pop_back();
    serve(answer);
    observer = list(docs, "0");
    ASSERT_EQ(observer->kinds(), std::vector<std::string>{"finishEnumeratingWithError"});
    EXPECT_EQ(observer->calls()[0].error, Channel::notRunning());
  }

  serve(largeAnswer("updated", R"(,"deleted":["x"],"anchor":"a9")"));
  auto changed = changes(docs, "a1");
  ASSERT_EQ(changed->kinds(), (std::vector<std::string>{"didUpdateItems", "didDeleteItemsWithIdentifiers",
                                                        "finishEnumeratingChangesUpToSyncAnchor"}));
  EXPECT_EQ(changed->calls()[0].items.size(), items.size());
  EXPECT_EQ(changed->calls()[1].identifiers, std::vector<ItemIdentifier>{"x"});
  EXPECT_EQ(changed->calls()[2].anchor, "a9");
}

TEST_F(EnumeratorTest, ChangeRequestsCarryTheAnchorTextWhateverTheContainer) {
  serve(R"({"ok":true,"anchor":"a2"})");
  Enumerator workingSet{"*", channel, queue};
  changes(workingSet, "a1");
  changes(docs, "a1");
  changes(docs, "a\xff");
  auto requests = host->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "{\"op\":\"changes\",\"anchor\":\"a1\"}\n");
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(requests[2], "{\"op\":\"changes\",\"anchor\":\"a" + kReplacement + "\"}\n");
}

TEST_F(EnumeratorTest, AnExpiredAnchorGivesOnlyTheError) {
  serve(R"({"error":"syncAnchorExpired","updated":[{"id":"a","name":"A"}],"anchor":"a9"})");
  auto observer = changes(docs, "a1");
  ASSERT_EQ(observer->kinds(), std::vector<std::string>{"finishEnumeratingWithError"});
  EXPECT_EQ(observer->calls()[0].error, fileProviderError(NSFileProviderErrorSyncAnchorExpired));
}

TEST_F(EnumeratorTest, CurrentAnchorIsTheAnswersStringOrNothing) {
  struct Case {
    std::string answer;
    std::optional<FileProviderSyncAnchor> anchor;
  };
  const Case cases[] = {
      {R"({"ok":true,"anchor":"a9"})", "a9"},
      {R"({"ok":true,"anchor":""})", ""},  // an empty anchor is an anchor
      {R"({"ok":true})", std::nullopt},
      {R"({"ok":true,"anchor":7})", std::nullopt},
      {R"({"ok":true,"anchor":null})", std::nullopt},
      {R"({"error":"serverUnreachable","anchor":"a9"})", std::nullopt},
  };
  for (const auto& c : cases) {
    serve(c.answer);
    EXPECT_EQ(currentAnchor(docs), std::vector<std::optional<FileProviderSyncAnchor>>{c.anchor}) << c.answer;
    EXPECT_EQ(lastRequest(), "{\"op\":\"anchor\"}\n");
  }
}

TEST_F(EnumeratorTest, CurrentAnchorWithTheHostDownGivesNoAnchorAndNoError) {
  EXPECT_EQ(currentAnchor(docs), std::vector<std::optional<FileProviderSyncAnchor>>{std::nullopt});
  EXPECT_EQ(applications.launches().size(), 1u);
  // The failure still counts for the channel: the next success signals it.
  EXPECT_EQ(channel.reported(), std::vector<std::int64_t>{NSFileProviderErrorServerUnreachable});
}

// A hundred pages of different containers in flight at once on the real
// pool, against a host that holds each answer back until many connections
// are open together.
TEST(EnumeratorConcurrencyTest, AHundredPagesInFlightEachReportExactlyOnce) {
  constexpr int kPages = 100;
  TempDir dir;
  FakeContainers containers{dir.path()};
  PosixUnixSockets sockets;
  FakeApplications applications;
  FakeClock clock;
  RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::atomic<int> active{0};
  std::atomic<int> mostActive{0};
  ScriptedHost host(dir.path() + "/fp.sock", [&](HostConnection& c) {
    int now = ++active;
    int seen = mostActive.load();
    while (now > seen && !mostActive.compare_exchange_weak(seen, now)) {
    }
    // Wait for company, so that the pages overlap for certain; the shared
    // deadline keeps a failing run short.
    while (mostActive.load() < kPages / 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto request = decodeJsonObject(c.request());
    std::string id(json::string(request->object(), "id").value_or("?"));
    auto page = json::integer(request->object(), "page").value_or(-1);
    --active;
    c.send(R"({"ok":true,"items":[{"id":")" + id + R"(/1","name":"one"},{"id":")" + id +
           R"(/2","name":"two"}],"next":)" + std::to_string(page + 1) + "}");
  });
  host.start();

  std::vector<std::shared_ptr<RecordingEnumerationObserver>> observers;
  {
    ThreadPool pool;
    std::vector<Enumerator> enumerators;
    enumerators.reserve(kPages);
    for (int i = 0; i < kPages; ++i) enumerators.emplace_back("folder" + std::to_string(i), channel, pool);
    for (int i = 0; i < kPages; ++i) {
      observers.push_back(std::make_shared<RecordingEnumerationObserver>());
      enumerators[static_cast<std::size_t>(i)].enumerateItems(observers.back(), Enumerator::page(i));
    }
    for (auto& observer : observers) ASSERT_TRUE(observer->waitForFinish());
  }  // the pool drains and joins here: nothing may report after this point

  EXPECT_GE(mostActive.load(), kPages / 2) << "the pages were in flight together";
  for (int i = 0; i < kPages; ++i) {
    const auto& observer = observers[static_cast<std::size_t>(i)];
    std::string id = "folder" + std::to_string(i);
    auto calls = observer->calls();
    ASSERT_EQ(observer->kinds(), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"})) << id;
    EXPECT_EQ(identifiersOf(calls[0].items), (std::vector<ItemIdentifier>{id + "/1", id + "/2"}));
    EXPECT_EQ(calls[1].page, Enumerator::page(i + 1));
  }
  EXPECT_EQ(host.connections(), kPages);
  EXPECT_TRUE(applications.launches().empty());
}

}  // namespace
}  // namespace orvik
