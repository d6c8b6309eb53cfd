#include "extension/extension/extension.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "extension/enumerator/enumerator.h"
#include "extension/item/item.h"
#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/thread_pool.h"
#include "tests/support/fakes.h"
#include "tests/support/queue_fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeApplications;
using testing::FakeClock;
using testing::FakeContainers;
using testing::FaultySockets;
using testing::HostConnection;
using testing::InlineWorkQueue;
using testing::ManualWorkQueue;
using testing::RecordingManagers;
using testing::ScriptedHost;
using testing::TempDir;

// A template or changed item as the platform hands it over. contentType left
// empty means the item does not answer that query.
class TemplateItem final : public FileProviderItem {
 public:
  TemplateItem(ItemIdentifier identifier, ItemIdentifier parent, std::string name,
               std::optional<UTType> type = std::nullopt)
      : identifier_(std::move(identifier)), parent_(std::move(parent)), name_(std::move(name)), type_(std::move(type)) {}
  ItemIdentifier itemIdentifier() const override { return identifier_; }
  ItemIdentifier parentItemIdentifier() const override { return parent_; }
  std::string filename() const override { return name_; }
  std::optional<UTType> contentType() const override { return type_; }

 private:
  ItemIdentifier identifier_, parent_;
  std::string name_;
  std::optional<UTType> type_;
};

const std::string kRecord = R"({"id":"f9","parent":"p1","name":"new.txt","version":"v2","size":3})";
const std::string kRoot(NSFileProviderRootContainerItemIdentifier);

// What one completion handler received, and how often it was called.
struct Outcome {
  std::atomic<int> calls{0};
  FileProviderItemRef item;
  std::optional<std::string> url;
  FileProviderItemFields pending = 99;
  bool shouldFetch = true;
  std::optional<Error> error;
};

class ExtensionTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return dir.path() + "/fp.sock"; }
  std::string upDir() const { return dir.path() + "/up"; }

  void serve(ScriptedHost::Script script) {
    host = std::make_unique<ScriptedHost>(socketPath(), std::move(script));
    host->start();
  }
  void answerWith(std::string text) { serve(ScriptedHost::answer(std::move(text))); }

  std::string source(const std::string& name, std::string_view contents = "abc") {
    std::string path = dir.path() + "/src-" + name;
    std::ofstream(path) << contents;
    return path;
  }

  // The one request the host received, as a decoded object.
  JsonDocument onlyRequest() {
    host->stop();
    auto requests = host->requests();
    EXPECT_EQ(requests.size(), 1u);
    auto decoded = decodeJsonObject(requests.empty() ? "{}" : requests[0]);
    EXPECT_TRUE(decoded.has_value());
    return std::move(*decoded);
  }
  std::string onlyRequestBytes() {
    host->stop();
    auto requests = host->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? "" : requests[0];
  }

  FileProviderExtension::ItemCompletion itemHandler(Outcome& o) {
    return [&o](FileProviderItemRef item, std::optional<Error> error) {
      o.item = std::move(item);
      o.error = std::move(error);
      o.calls++;
    };
  }
  FileProviderExtension::FetchCompletion fetchHandler(Outcome& o) {
    return [&o](std::optional<std::string> url, FileProviderItemRef item, std::optional<Error> error) {
      o.url = std::move(url);
      o.item = std::move(item);
      o.error = std::move(error);
      o.calls++;
    };
  }
  FileProviderExtension::ItemChangeCompletion changeHandler(Outcome& o) {
    return [&o](FileProviderItemRef item, FileProviderItemFields pending, bool fetch, std::optional<Error> error) {
      o.item = std::move(item);
      o.pending = pending;
      o.shouldFetch = fetch;
      o.error = std::move(error);
      o.calls++;
    };
  }
  FileProviderExtension::DeleteCompletion deleteHandler(Outcome& o) {
    return [&o](std::optional<Error> error) {
      o.error = std::move(error);
      o.calls++;
    };
  }

  // A failure reports only the error: no item, no URL, no fields, false.
  static void expectFailure(const Outcome& o, std::int64_t code) {
    EXPECT_EQ(o.calls.load(), 1);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(o.error->code, code);
    EXPECT_EQ(o.item, nullptr);
    EXPECT_FALSE(o.url.has_value());
    if (o.pending != 99) {
      EXPECT_EQ(o.pending, 0u);
      EXPECT_FALSE(o.shouldFetch);
    }
  }
  static void expectChanged(const Outcome& o, const std::string& id) {
    EXPECT_EQ(o.calls.load(), 1);
    ASSERT_FALSE(o.error.has_value()) << o.error->localizedDescription();
    ASSERT_NE(o.item, nullptr);
    EXPECT_EQ(o.item->itemIdentifier(), id);
    EXPECT_EQ(o.pending, 0u);
    EXPECT_FALSE(o.shouldFetch);
  }

  TempDir dir;
  FakeContainers containers{dir.path()};
  PosixUnixSockets realSockets;
  FaultySockets sockets{realSockets};
  FakeApplications applications;
  FakeClock clock;
  RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  InlineWorkQueue queue;
  FileProviderExtension extension{{"library", "Orvik", true}, channel, queue};
  std::unique_ptr<ScriptedHost> host;
};

TEST_F(ExtensionTest, ConstructionRecordsTheDomainAndContactsNobody) {
  EXPECT_EQ(channel.domain()->identifier, "library");
  FileProviderExtension second{{"other", "Other", true}, channel, queue};
  EXPECT_EQ(channel.domain()->identifier, "other");
  EXPECT_EQ(sockets.opened.load(), 0);
  EXPECT_TRUE(applications.launches().empty());
}

TEST_F(ExtensionTest, ItemLookupSendsTheHostIdAndReturnsTheRecord) {
  answerWith(R"({"ok":true,"item":{"id":"","name":"Orvik","folder":true,"policy":"lazy"}})");
  Outcome o;
  extension.item(kRoot, {}, itemHandler(o));
  EXPECT_EQ(onlyRequestBytes(), "{\"op\":\"item\",\"id\":\"\"}\n");
  ASSERT_EQ(o.calls.load(), 1);
  ASSERT_NE(o.item, nullptr);
  EXPECT_EQ(o.item->itemIdentifier(), kRoot);
  EXPECT_EQ(o.item->contentPolicy(), FileProviderContentPolicy::downloadLazily);
  EXPECT_EQ(sockets.lastReceiveTimeout.load(), 120);
}

TEST_F(ExtensionTest, ItemLookupWithoutAUsableRecordIsNoSuchItem) {
  for (const char* answer : {R"({"ok":true})", R"({"ok":true,"item":{"id":"x"}})", R"({"ok":true,"item":[1]})"}) {
    SCOPED_TRACE(answer);
    answerWith(answer);
    Outcome o;
    extension.item("x", {}, itemHandler(o));
    expectFailure(o, NSFileProviderErrorNoSuchItem);
    EXPECT_TRUE(o.error->userInfo.empty());
    host->stop();
  }
}

TEST_F(ExtensionTest, ItemLookupForTheWorkingSetSendsItsOwnStringAndPassesErrors) {
  answerWith(R"({"error":"notAuthenticated","message":"who are you"})");
  Outcome o;
  extension.item(std::string(NSFileProviderWorkingSetContainerItemIdentifier), {}, itemHandler(o));
  expectFailure(o, NSFileProviderErrorNotAuthenticated);
  EXPECT_EQ(json::string(onlyRequest().object(), "id"), NSFileProviderWorkingSetContainerItemIdentifier);
}

TEST_F(ExtensionTest, FetchReturnsTheFileAndTheItemWithTheLongTimeout) {
  answerWith(R"({"ok":true,"file":"/shared/down/f9","item":)" + kRecord + "}");
  Outcome o;
  FileProviderItemVersion wanted{"ignored", "ignored"};
  extension.fetchContents("f9", wanted, {}, fetchHandler(o));
  EXPECT_EQ(onlyRequestBytes(), "{\"op\":\"fetch\",\"id\":\"f9\"}\n");
  EXPECT_EQ(sockets.lastReceiveTimeout.load(), 1200);
  ASSERT_EQ(o.calls.load(), 1);
  EXPECT_EQ(o.url, "/shared/down/f9");
  ASSERT_NE(o.item, nullptr);
  EXPECT_EQ(o.item->itemIdentifier(), "f9");
}

TEST_F(ExtensionTest, FetchWithoutAFileOrAnItemCannotSynchronize) {
  const std::string answers[] = {
      R"({"ok":true,"file":7,"item":)" + kRecord + "}",
      R"({"ok":true,"item":)" + kRecord + "}",
      R"({"ok":true,"file":"/x","item":{"id":"f9"}})",
      R"({"ok":true,"file":"/x"})",
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    answerWith(answer);
    Outcome o;
    extension.fetchContents("f9", std::nullopt, {}, fetchHandler(o));
    expectFailure(o, NSFileProviderErrorCannotSynchronize);
    EXPECT_TRUE(o.error->userInfo.empty());
    host->stop();
  }
  answerWith(R"({"error":"noSuchItem"})");
  Outcome o;
  extension.fetchContents("f9", std::nullopt, {}, fetchHandler(o));
  expectFailure(o, NSFileProviderErrorNoSuchItem);
}

TEST_F(ExtensionTest, FetchMakesARelativePathAbsoluteAsAFileUrlWould) {
  answerWith(R"({"ok":true,"file":"down/f9","item":)" + kRecord + "}");
  Outcome o;
  extension.fetchContents("f9", std::nullopt, {}, fetchHandler(o));
  ASSERT_TRUE(o.url.has_value());
  EXPECT_EQ(*o.url, (fs::current_path() / "down/f9").string());
}

TEST_F(ExtensionTest, CreatingAFolderStagesNothing) {
  answerWith(R"({"ok":true,"item":{"id":"d1","name":"Docs","folder":true}})");
  Outcome o;
  auto folder = std::make_shared<TemplateItem>("tmp-1", kRoot, "Docs", UTType::folder());
  extension.createItem(folder, 0, source("ignored"), 0, {}, changeHandler(o));
  EXPECT_EQ(onlyRequestBytes(), "{\"op\":\"create\",\"parent\":\"\",\"name\":\"Docs\",\"folder\":true}\n");
  expectChanged(o, "d1");
  EXPECT_FALSE(fs::exists(upDir()));
  EXPECT_EQ(sockets.lastReceiveTimeout.load(), 1200);
}

TEST_F(ExtensionTest, CreatingAFileStagesItsContentsAndReturnsTheHostsRecord) {
  answerWith(R"({"ok":true,"item":)" + kRecord + "}");
  Outcome o;
  auto file = std::make_shared<TemplateItem>("tmp-2", "p1", "new.txt", UTType{"public.plain-text"});
  extension.createItem(file, NSFileProviderItemContents, source("new.txt", "hello"), 0, {}, changeHandler(o));
  expectChanged(o, "f9");  // the host's id, not the template's
  auto request = onlyRequest();
  auto object = request.object();
  EXPECT_EQ(json::string(object, "op"), "create");
  EXPECT_EQ(json::string(object, "parent"), "p1");
  EXPECT_EQ(json::string(object, "name"), "new.txt");
  EXPECT_EQ(json::boolean(object, "folder"), false);
  auto staged = json::string(object, "file");
  ASSERT_TRUE(staged.has_value());
  EXPECT_TRUE(staged->starts_with(upDir() + "/"));
  EXPECT_TRUE(staged->ends_with(".txt"));
  std::ifstream in{std::string(*staged)};
  std::string contents;
  in >> contents;
  EXPECT_EQ(contents, "hello");
}

TEST_F(ExtensionTest, TemplatesThatAreNotExactlyFoldersAreFilesAndNeedContents) {
  const std::optional<UTType> types[] = {std::nullopt, UTType{"com.apple.package"}, UTType{"public.directory"}};
  for (const auto& type : types) {
    SCOPED_TRACE(type ? type->identifier : "no answer");
    Outcome o;
    auto item = std::make_shared<TemplateItem>("tmp", kRoot, "Thing", type);
    extension.createItem(item, 0, std::nullopt, 0, {}, changeHandler(o));
    expectFailure(o, NSFileProviderErrorCannotSynchronize);
    EXPECT_EQ(o.error->userInfo,
              (std::map<std::string, std::string, std::less<>>{{"NSLocalizedFailureReason", "no content"}}));
  }
  EXPECT_EQ(sockets.opened.load(), 0);  // nothing reached the host
}

TEST_F(ExtensionTest, CreateFailuresReportOnlyTheError) {
  // Staging fails: the host is not contacted.
  {
    Outcome o;
    auto file = std::make_shared<TemplateItem>("t", kRoot, "a.txt");
    extension.createItem(file, 0, dir.path() + "/missing.txt", 0, {}, changeHandler(o));
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(o.error->domain, NSPOSIXErrorDomain);
    EXPECT_EQ(o.calls.load(), 1);
    EXPECT_EQ(o.item, nullptr);
    EXPECT_EQ(sockets.opened.load(), 0);
  }
  // The host refuses, or answers without a record: the staged copy stays.
  struct Case {
    std::string answer;
    std::int64_t code;
  };
  const Case cases[] = {{R"({"error":"filenameCollision"})", NSFileProviderErrorFilenameCollision},
                        {R"({"ok":true,"item":{"id":"f9"}})", NSFileProviderErrorCannotSynchronize},
                        {R"({"ok":true})", NSFileProviderErrorCannotSynchronize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answerWith(c.answer);
    Outcome o;
    auto file = std::make_shared<TemplateItem>("t", kRoot, "a.txt");
    extension.createItem(file, 0, source("a.txt"), 0, {}, changeHandler(o));
    expectFailure(o, c.code);
    host->stop();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(upDir()), fs::directory_iterator()), 3);
}

TEST_F(ExtensionTest, ModifySendsOnlyWhatChanged) {
  struct Case {
    const char* what;
    TemplateItem item;
    FileProviderItemFields fields;
    std::string expected;
  };
  const Case cases[] = {
      {"rename", {"f1", "p1", "renamed.txt"}, NSFileProviderItemFilename,
       R"({"op":"modify","id":"f1","baseVersion":"v1","name":"renamed.txt"})"},
      {"move to the root", {"f1", kRoot, "a.txt"}, NSFileProviderItemParentItemIdentifier,
       R"({"op":"modify","id":"f1","baseVersion":"v1","parent":""})"},
      {"rename and move", {"f1", "p2", "b.txt"}, NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier,
       R"({"op":"modify","id":"f1","baseVersion":"v1","name":"b.txt","parent":"p2"})"},
      {"contents without a URL", {"f1", "p1", "a.txt"}, NSFileProviderItemContents,
       R"({"op":"modify","id":"f1","baseVersion":"v1"})"},
      {"date only", {"f1", "p1", "a.txt"}, NSFileProviderItemContentModificationDate | NSFileProviderItemTagData,
       R"({"op":"modify","id":"f1","baseVersion":"v1"})"},
      {"the root", {kRoot, kRoot, "Orvik"}, NSFileProviderItemFilename,
       R"({"op":"modify","id":"","baseVersion":"v1","name":"Orvik"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answerWith(R"({"ok":true,"item":)" + kRecord + "}");
    Outcome o;
    extension.modifyItem(std::make_shared<TemplateItem>(c.item), {"v1", "v1|p1|a.txt"}, c.fields, std::nullopt, 0, {},
                         changeHandler(o));
    EXPECT_EQ(onlyRequestBytes(), c.expected + "\n");
    expectChanged(o, "f9");
    EXPECT_EQ(sockets.lastReceiveTimeout.load(), 1200);
  }
}

TEST_F(ExtensionTest, ModifyStagesNewContentsAndSendsBaseVersionsAsText) {
  answerWith(R"({"ok":true,"item":)" + kRecord + "}");
  Outcome o;
  extension.modifyItem(std::make_shared<TemplateItem>("f1", "p1", "a.md"), {"v\xff" "1", "meta"},
                       NSFileProviderItemContents, source("a.md", "new"), 0, {}, changeHandler(o));
  expectChanged(o, "f9");
  auto request = onlyRequest();
  EXPECT_EQ(json::string(request.object(), "baseVersion"), "v\xEF\xBF\xBD" "1");
  auto file = json::string(request.object(), "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with(upDir() + "/") && file->ends_with(".md"));
  EXPECT_FALSE(json::value(request.object(), "name").has_value());
}

TEST_F(ExtensionTest, ModifyFailuresReportOnlyTheError) {
  Outcome staging;
  extension.modifyItem(std::make_shared<TemplateItem>("f1", "p1", "a"), {"v1", ""}, NSFileProviderItemContents,
                       dir.path() + "/missing", 0, {}, changeHandler(staging));
  EXPECT_EQ(staging.calls.load(), 1);
  ASSERT_TRUE(staging.error.has_value());
  EXPECT_EQ(staging.error->domain, NSPOSIXErrorDomain);
  EXPECT_EQ(sockets.opened.load(), 0);

  for (const char* answer : {R"({"ok":true})", R"({"error":"noSuchItem"})"}) {
    SCOPED_TRACE(answer);
    answerWith(answer);
    Outcome o;
    extension.modifyItem(std::make_shared<TemplateItem>("f1", "p1", "a"), {"v1", ""}, NSFileProviderItemFilename,
                         std::nullopt, 0, {}, changeHandler(o));
    expectFailure(o, std::string_view(answer).find("noSuchItem") != std::string_view::npos
                         ? NSFileProviderErrorNoSuchItem
                         : NSFileProviderErrorCannotSynchronize);
    host->stop();
  }
}

TEST_F(ExtensionTest, DeleteSendsThreeKeysWithTheDefaultTimeout) {
  answerWith(R"({"ok":true,"item":{"id":"x","name":"y"},"extra":1})");
  Outcome o;
  extension.deleteItem("f1", {"v1", "whatever"}, NSFileProviderDeleteItemRecursive, {}, deleteHandler(o));
  EXPECT_EQ(onlyRequestBytes(), "{\"op\":\"delete\",\"id\":\"f1\",\"baseVersion\":\"v1\"}\n");
  EXPECT_EQ(sockets.lastReceiveTimeout.load(), 120);
  EXPECT_EQ(o.calls.load(), 1);
  EXPECT_FALSE(o.error.has_value());

  answerWith(R"({"error":"deletionRejected","message":"not yet seen"})");
  Outcome refused;
  extension.deleteItem(kRoot, {"", ""}, 0, {}, deleteHandler(refused));
  EXPECT_EQ(refused.calls.load(), 1);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->code, NSFileProviderErrorDeletionRejected);
}

TEST_F(ExtensionTest, EnumeratorsForTheFourKindsOfContainer) {
  auto trash = extension.enumerator(std::string(NSFileProviderTrashContainerItemIdentifier), {});
  ASSERT_FALSE(trash.has_value());
  EXPECT_EQ(trash.error(), fileProviderError(NSFileProviderErrorNoSuchItem));
  EXPECT_EQ(sockets.opened.load(), 0);

  // Each enumerator lists its own container.
  struct Case {
    std::string container;
    std::string sent;
  };
  const Case cases[] = {{std::string(NSFileProviderWorkingSetContainerItemIdentifier), "*"},
                        {kRoot, ""},
                        {"folder-7", "folder-7"}};
  serve(ScriptedHost::answer(R"({"ok":true,"items":[]})"));
  for (const auto& c : cases) {
    auto enumerator = extension.enumerator(c.container, {});
    ASSERT_TRUE(enumerator.has_value());
    ASSERT_NE(*enumerator, nullptr);
    struct Observer final : FileProviderEnumerationObserver {
      void didEnumerateItems(FileProviderItemList) override {}
      void finishEnumeratingUpToPage(std::optional<FileProviderPage>) override {}
      void finishEnumeratingWithError(Error) override {}
    };
    (*enumerator)->enumerateItems(std::make_shared<Observer>(),
                                  FileProviderPage(NSFileProviderInitialPageSortedByName));
  }
  host->stop();
  auto requests = host->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i], "{\"op\":\"list\",\"id\":\"" + cases[i].sent + "\",\"page\":0}\n");
  }
}

// The progress object and the queue.
class ExtensionProgressTest : public ExtensionTest {
 protected:
  ManualWorkQueue manual;
  FileProviderExtension queued{{"library", "Orvik", true}, channel, manual};
};

TEST_F(ExtensionProgressTest, ProgressIsOneUnitCompletedOnlyAfterTheHandler) {
  answerWith(R"({"ok":true,"item":)" + kRecord + "}");
  std::int64_t completedInsideHandler = -1;
  ProgressRef progress;
  int calls = 0;
  progress = queued.item("f9", {}, [&](FileProviderItemRef item, std::optional<Error>) {
    completedInsideHandler = progress->completedUnitCount();
    calls += item != nullptr;
  });
  // Returned before the work started.
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_EQ(progress->completedUnitCount(), 0);
  EXPECT_EQ(manual.pending(), 1u);
  EXPECT_EQ(sockets.opened.load(), 0);
  progress->cancel();  // changes nothing
  queued.invalidate();  // neither does this
  manual.runAll();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(completedInsideHandler, 0);
  EXPECT_EQ(progress->completedUnitCount(), 1);
}

TEST_F(ExtensionProgressTest, WorkOutlivesTheExtensionObject) {
  answerWith(R"({"ok":true})");
  Outcome deleted, fetched, created, modified, looked;
  std::vector<ProgressRef> progresses;
  {
    FileProviderExtension shortLived{{"library", "Orvik", true}, channel, manual};
    progresses.push_back(shortLived.deleteItem("f1", {"v", ""}, 0, {}, deleteHandler(deleted)));
    progresses.push_back(shortLived.fetchContents("f1", std::nullopt, {}, fetchHandler(fetched)));
    progresses.push_back(shortLived.createItem(std::make_shared<TemplateItem>("t", kRoot, "d", UTType::folder()), 0,
                                               std::nullopt, 0, {}, changeHandler(created)));
    progresses.push_back(shortLived.modifyItem(std::make_shared<TemplateItem>("f1", kRoot, "d"), {"v", ""}, 0,
                                               std::nullopt, 0, {}, changeHandler(modified)));
    progresses.push_back(shortLived.item("f1", {}, itemHandler(looked)));
    shortLived.invalidate();
  }
  manual.runAll();
  for (const auto& p : progresses) EXPECT_EQ(p->completedUnitCount(), 1);
  EXPECT_EQ(deleted.calls.load(), 1);
  EXPECT_FALSE(deleted.error.has_value());
  expectFailure(fetched, NSFileProviderErrorCannotSynchronize);
  expectFailure(created, NSFileProviderErrorCannotSynchronize);
  expectFailure(modified, NSFileProviderErrorCannotSynchronize);
  expectFailure(looked, NSFileProviderErrorNoSuchItem);
}

TEST_F(ExtensionTest, EveryOperationCompletesOnceWhenTheHostIsDown) {
  // No host: each operation runs the whole (virtual) retry schedule and fails
  // with the not-running error; nothing else reaches the handler.
  Outcome looked, fetched, created, modified, deleted;
  extension.item("f1", {}, itemHandler(looked));
  extension.fetchContents("f1", std::nullopt, {}, fetchHandler(fetched));
  extension.createItem(std::make_shared<TemplateItem>("t", kRoot, "a.txt"), 0, source("a.txt"), 0, {},
                       changeHandler(created));
  extension.modifyItem(std::make_shared<TemplateItem>("f1", kRoot, "a.txt"), {"v", ""}, NSFileProviderItemFilename,
                       std::nullopt, 0, {}, changeHandler(modified));
  extension.deleteItem("f1", {"v", ""}, 0, {}, deleteHandler(deleted));
  for (Outcome* o : {&looked, &fetched, &created, &modified}) {
    expectFailure(*o, NSFileProviderErrorServerUnreachable);
    EXPECT_EQ(o->error->localizedDescription(), "Orvik没在运行");
  }
  EXPECT_EQ(deleted.calls.load(), 1);
  EXPECT_EQ(deleted.error, Channel::notRunning());
  EXPECT_EQ(applications.launches().size(), 5u);
}

TEST_F(ExtensionTest, ManyOperationsInFlightOnAPoolEachCompleteOnce) {
  serve([](HostConnection& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.send(R"({"ok":true,"item":{"id":"f","name":"n"}})");
  });
  ThreadPool pool;
  FileProviderExtension pooled{{"library", "Orvik", true}, channel, pool};
  constexpr int kOperations = 100;
  std::atomic<int> calls{0};
  std::latch done(kOperations);
  std::vector<ProgressRef> progresses;
  for (int i = 0; i < kOperations; ++i) {
    progresses.push_back(pooled.item("f" + std::to_string(i), {}, [&](FileProviderItemRef item, std::optional<Error>) {
      if (item) calls++;
      done.count_down();
    }));
  }
  done.wait();
  EXPECT_EQ(calls.load(), kOperations);
  host->stop();
  EXPECT_EQ(host->requests().size(), static_cast<std::size_t>(kOperations));
}

}  // namespace
}  // namespace orvik
