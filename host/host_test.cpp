// The reference host in process, on a real socket in a temporary container,
// driven through the extension's real Channel.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>

#include "extension/channel/channel.h"
#include "host/answer.h"
#include "host/client.h"
#include "host/conformance.h"
#include "host/request.h"
#include "host/request_handler.h"
#include "host/server.h"
#include "host/store.h"
#include "host/faulty_disk.h"
#include "host/store_disk.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/posix_socket.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik::host {
namespace {
using orvik::testing::readFile;

namespace fs = std::filesystem;
using orvik::testing::FakeApplications;
using orvik::testing::FakeClock;
using orvik::testing::FakeContainers;
using orvik::testing::RecordingManagers;
using orvik::testing::TempDir;

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

JsonObject req(std::initializer_list<std::pair<std::string, JsonScalar>> entries) { return JsonObject(entries); }
JsonScalar s(std::string_view text) { return std::string(text); }

// ---- Request decoding -----------------------------------------------------

TEST(DecodeRequest, AcceptsEveryOpWithItsKeys) {
  struct Case {
    std::string_view line;
    Op op;
  } cases[] = {
      {R"({"op":"list","id":"","page":0})", Op::kList},
      {R"({"op":"anchor"})", Op::kAnchor},
      {R"({"op":"changes","anchor":"a\/b"})", Op::kChanges},
      {R"({"op":"item","id":"7"})", Op::kItem},
      {R"({"op":"fetch","id":"7"})", Op::kFetch},
      {R"({"op":"create","parent":"","name":"d","folder":true})", Op::kCreate},
      {R"({"op":"create","parent":"","name":"f","folder":false,"file":"\/x"})", Op::kCreate},
      {R"({"op":"modify","id":"7","baseVersion":"3"})", Op::kModify},
      {R"({"op":"delete","id":"7","baseVersion":"3","extra":[1]})", Op::kDelete},
      {" {\"auth\":\"t\", \"op\":\"anchor\"} ", Op::kAnchor},
  };
  for (const auto& c : cases) {
    auto request = decodeRequest(c.line);
    ASSERT_TRUE(request.has_value()) << c.line;
    EXPECT_EQ(request->op, c.op) << c.line;
  }
  auto changes = decodeRequest(R"({"op":"changes","anchor":"a\/b"})");
  EXPECT_EQ(changes->anchor, "a/b");
  auto modify = decodeRequest(R"({"op":"modify","id":"7","baseVersion":"3","name":"n","parent":"","file":"\/u\/f"})");
  EXPECT_EQ(modify->newName, "n");
  EXPECT_EQ(modify->newParent, "");
  EXPECT_EQ(modify->file, "/u/f");
}

TEST(DecodeRequest, RejectsMalformedRequestsWithAMessage) {
  const std::string_view errors[] = {
      "",
      "not json",
      "[1]",
      R"({"op":"anchor")",
      R"({"op":1})",
      R"({"op":"Anchor"})",
      R"({"op":"nuke"})",
      R"({"op":"anchor","auth":5})",
      R"({"op":"list","id":""})",
      R"({"op":"list","id":"","page":"0"})",
      R"({"op":"list","id":"","page":1.5})",
      R"({"op":"list","id":5,"page":0})",
      R"({"op":"changes"})",
      R"({"op":"item"})",
      R"({"op":"create","parent":"","name":"x"})",
      R"({"op":"create","parent":"","name":"x","folder":"true"})",
      R"({"op":"create","parent":"","name":"x","folder":false,"file":3})",
      R"({"op":"modify","id":"1"})",
      R"({"op":"modify","id":"1","baseVersion":"1","name":null})",
      R"({"op":"delete","id":"1"})",
      "{\"op\":\"item\",\"id\":\"\xff\"}",
  };
  for (auto line : errors) {
    auto request = decodeRequest(line);
    ASSERT_FALSE(request.has_value()) << line;
    EXPECT_EQ(hostErrorName(request.error()), "cannotSynchronize") << line;
    EXPECT_FALSE(hostErrorMessage(request.error()).empty()) << line;
  }
}

TEST(StoreText, ConflictNamesAndDates) {
  EXPECT_EQ(conflictName("report.txt", 1), "report (conflict 1).txt");
  EXPECT_EQ(conflictName("archive.tar.gz", 2), "archive.tar (conflict 2).gz");
  EXPECT_EQ(conflictName(".profile", 1), ".profile (conflict 1)");
  EXPECT_EQ(conflictName("Makefile", 3), "Makefile (conflict 3)");
  EXPECT_EQ(internetDateTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(internetDateTime(1797744356'000000000LL), "2026-12-20T05:25:56Z");
  EXPECT_EQ(internetDateTime(1797744356'123456789LL), "2026-12-20T05:25:56.123Z");
  EXPECT_EQ(internetDateTime(-1), "1969-12-31T23:59:59.999Z");
}

TEST(AnswerWriter, ErrorAnswersCarryTheNameAndAMessageWhenThereIsOne) {
  EXPECT_EQ(errorAnswer("noSuchItem"), R"({"error":"noSuchItem"})");
  EXPECT_EQ(errorAnswer("cannotSynchronize", "why"), R"({"error":"cannotSynchronize","message":"why"})");
}

// ---- The host on a socket ---------------------------------------------------

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { startHost(); }

  // This test process is not the signed extension: unless a test asks for
  // the tool's check, any process of the user is admitted.
  static ServerOptions sameUser() {
    ServerOptions options;
    options.peerCheck = PeerCheck::kSameUser;
    return options;
  }

  void startHost(int pageSize = 4, std::int64_t journalKeep = 100000, ServerOptions extra = sameUser()) {
    StoreOptions options;
    options.directory = storeDir;
    options.pageSize = pageSize;
    options.journalKeep = journalKeep;
    options.trimEvery = 1;
    auto opened = Store::open(options);
    ASSERT_TRUE(opened.has_value()) << hostErrorMessage(opened.error());
    store = std::move(*opened);
    handler = std::make_unique<RequestHandler>(*store, container);
    extra.container = container;
    auto started = Server::start(*handler, extra);
    ASSERT_TRUE(started.has_value()) << started.error().localizedDescription();
    server = std::move(*started);
    // Tokens live in the host's memory: after a restart the channel's old
    // token is refused once, and the next call gets a new one.
    if (channel.token()) {
      auto refused = call(req({{"op", s("anchor")}}));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, NSFileProviderErrorNotAuthenticated);
      EXPECT_FALSE(channel.token().has_value());
    }
  }

  void stopHost() {
    server.reset();
    handler.reset();
    store.reset();
  }

  Result<Answer> call(const JsonObject& request) { return channel.call(request, 10); }

  // The answer's "item" record, or a failed test.
  struct Rec {
    std::string id, name, parent, version;
    bool folder = false;
    std::int64_t size = 0;
  };
  static Rec record(simdjson::dom::object object) {
    Rec r;
    r.id = std::string(json::string(object, "id").value_or("?"));
    r.name = std::string(json::string(object, "name").value_or("?"));
    r.parent = std::string(json::string(object, "parent").value_or("?"));
    r.version = std::string(json::string(object, "version").value_or("?"));
    r.folder = json::boolean(object, "folder").value_or(false);
    r.size = json::integer(object, "size").value_or(-1);
    return r;
  }
  Rec item(const JsonObject& request) {
    auto answer = call(request);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().localizedDescription() + " " +
                                                        [&] {
                                                          auto it = answer.error().userInfo.find(NSLocalizedFailureReasonErrorKey);
                                                          return it == answer.error().userInfo.end() ? std::string() : it->second;
                                                        }());
    if (!answer) return {};
    auto object = json::object(answer->object(), "item");
    EXPECT_TRUE(object.has_value());
    return object ? record(*object) : Rec{};
  }
  std::int64_t errorCode(const JsonObject& request) {
    auto answer = call(request);
    return answer ? 0 : answer.error().code;
  }

  std::string stage(std::string_view contents, std::string_view name = "f.txt") {
    std::string source = dir.path() + "/src-" + std::string(name);
    writeFile(source, contents);
    auto staged = channel.stage(source);
    EXPECT_TRUE(staged.has_value());
    return staged.value_or("");
  }

  Rec createFile(std::string_view parent, std::string_view name, std::string_view contents) {
    return item(req({{"op", s("create")}, {"parent", s(parent)}, {"name", s(name)}, {"folder", false},
                     {"file", s(stage(contents))}}));
  }
  Rec createFolder(std::string_view parent, std::string_view name) {
    return item(req({{"op", s("create")}, {"parent", s(parent)}, {"name", s(name)}, {"folder", true}}));
  }
  std::string fetch(const std::string& id) {
    auto answer = call(req({{"op", s("fetch")}, {"id", s(id)}}));
    if (!answer) return "<error " + std::to_string(answer.error().code) + ">";
    auto path = json::string(answer->object(), "file");
    return path ? readFile(std::string(*path)) : "<no file>";
  }
  std::string anchor() {
    auto answer = call(req({{"op", s("anchor")}}));
    EXPECT_TRUE(answer.has_value());
    return answer ? std::string(json::string(answer->object(), "anchor").value_or("")) : "";
  }
  struct ChangeSet {
    std::set<std::string> updated, deleted;
    std::string anchor;
    std::int64_t error = 0;
  };
  ChangeSet changes(const std::string& since) {
    ChangeSet result;
    auto answer = call(req({{"op", s("changes")}, {"anchor", s(since)}}));
    if (!answer) {
      result.error = answer.error().code;
      return result;
    }
    auto updated = json::array(answer->object(), "updated");
    auto deletedIds = json::array(answer->object(), "deleted");
    EXPECT_TRUE(updated && deletedIds);
    if (!updated || !deletedIds) return result;
    for (auto r : *updated) result.updated.insert(record(r.get_object().value()).id);
    for (auto d : *deletedIds) result.deleted.insert(std::string(d.get_string().value()));
    result.anchor = std::string(json::string(answer->object(), "anchor").value_or(""));
    return result;
  }
  // Every page of a listing; between pages `between` runs with the page number.
  std::vector<Rec> listAll(std::string_view id, const std::function<void(int)>& between = {}) {
    std::vector<Rec> all;
    std::int64_t page = 0;
    for (int n = 0; n < 1000; ++n) {
      auto answer = call(req({{"op", s("list")}, {"id", s(id)}, {"page", page}}));
      EXPECT_TRUE(answer.has_value());
      if (!answer) break;
      auto items = json::array(answer->object(), "items");
      EXPECT_TRUE(items.has_value());
      if (!items) break;
      for (auto r : *items) all.push_back(record(r.get_object().value()));
      auto next = json::integer(answer->object(), "next");
      if (!next) break;
      page = *next;
      if (between) between(n);
    }
    return all;
  }
  std::string raw(std::string_view bytes) { return rawExchange(socketPath(), bytes, 5).bytes; }
  std::string socketPath() const { return container + "/fp.sock"; }

  TempDir dir;
  std::string container = dir.path() + "/c";
  std::string storeDir = dir.path() + "/store";
  FakeContainers containers{container};
  PosixUnixSockets sockets;
  FakeApplications applications;
  FakeClock clock;
  RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  std::unique_ptr<Store> store;
  std::unique_ptr<RequestHandler> handler;
  std::unique_ptr<Server> server;
};

TEST_F(HostTest, RootRecordAndAToken) {
  auto answer = call(req({{"op", s("item")}, {"id", s("")}}));
  ASSERT_TRUE(answer.has_value());
  auto root = *json::object(answer->object(), "item");
  EXPECT_EQ(json::string(root, "id"), "");
  EXPECT_EQ(json::boolean(root, "folder"), true);
  EXPECT_EQ(json::string(root, "policy"), "eager");
  EXPECT_TRUE(json::string(root, "mtime").has_value());
  // The first answer hands out a token, which the channel sends from now on.
  ASSERT_TRUE(channel.token().has_value());
  EXPECT_EQ(channel.token()->size(), 64u);
  EXPECT_TRUE(call(req({{"op", s("anchor")}})).has_value());
  EXPECT_EQ(raw("{\"op\":\"anchor\",\"auth\":\"forged\"}\n"), "{\"error\":\"notAuthenticated\"}\n");
  EXPECT_EQ(applications.launches().size(), 0u);
}

TEST_F(HostTest, CreateFetchRenameMoveRewriteDelete) {
  auto folder = createFolder("", "Docs");
  EXPECT_TRUE(folder.folder);
  EXPECT_EQ(folder.parent, "");
  EXPECT_TRUE(fs::is_directory(storeDir + "/Docs"));
  auto file = createFile("", "a.txt", "first");
  EXPECT_EQ(file.size, 5);
  EXPECT_EQ(fetch(file.id), "first");
  EXPECT_EQ(readFile(storeDir + "/a.txt"), "first");
  EXPECT_EQ(errorCode(req({{"op", s("create")}, {"parent", s("")}, {"name", s("a.txt")}, {"folder", false},
                           {"file", s(stage("x"))}})),
            NSFileProviderErrorFilenameCollision);
  // The same creation sent again, its answer lost, answers the item it made;
  // another kind or other bytes under the name still collide.
  EXPECT_EQ(createFolder("", "Docs").id, folder.id);
  auto again = createFile("", "a.txt", "first");
  EXPECT_EQ(again.id, file.id);
  EXPECT_EQ(again.version, file.version);
  EXPECT_EQ(errorCode(req({{"op", s("create")}, {"parent", s("")}, {"name", s("a.txt")}, {"folder", true}})),
            NSFileProviderErrorFilenameCollision);
  EXPECT_EQ(errorCode(req({{"op", s("create")}, {"parent", s("")}, {"name", s("Docs")}, {"folder", false},
                           {"file", s(stage("first"))}})),
            NSFileProviderErrorFilenameCollision);
  EXPECT_EQ(errorCode(req({{"op", s("create")}, {"parent", s("")}, {"name", s("a.txt")}, {"folder", false},
                           {"file", s(stage("firsT"))}})),
            NSFileProviderErrorFilenameCollision);
  EXPECT_EQ(listAll("").size(), 2u);
  EXPECT_TRUE(fs::is_empty(storeDir + "/.orvik/tmp")) << "the resent contents are not kept";

  // Rename, move and new contents in one step.
  auto changed = item(req({{"op", s("modify")}, {"id", s(file.id)}, {"baseVersion", s(file.version)},
                           {"name", s("b.txt")}, {"parent", s(folder.id)}, {"file", s(stage("second!"))}}));
  EXPECT_EQ(changed.id, file.id);
  EXPECT_EQ(changed.name, "b.txt");
  EXPECT_EQ(changed.parent, folder.id);
  EXPECT_EQ(changed.size, 7);
  EXPECT_NE(changed.version, file.version);
  EXPECT_EQ(fetch(file.id), "second!");
  EXPECT_FALSE(fs::exists(storeDir + "/a.txt"));
  EXPECT_EQ(readFile(storeDir + "/Docs/b.txt"), "second!");

  // A rename alone keeps the version.
  auto renamed = item(req({{"op", s("modify")}, {"id", s(file.id)}, {"baseVersion", s(changed.version)},
                           {"name", s("c.txt")}}));
  EXPECT_EQ(renamed.version, changed.version);
  // Moving a folder into itself, to a file, or onto a taken name fails.
  EXPECT_EQ(errorCode(req({{"op", s("modify")}, {"id", s(folder.id)}, {"baseVersion", s(folder.version)},
                           {"parent", s(folder.id)}})),
            NSFileProviderErrorCannotSynchronize);
  EXPECT_EQ(errorCode(req({{"op", s("modify")}, {"id", s(folder.id)}, {"baseVersion", s(folder.version)},
                           {"parent", s(file.id)}})),
            NSFileProviderErrorNoSuchItem);
  createFile("", "taken", "t");
  EXPECT_EQ(errorCode(req({{"op", s("modify")}, {"id", s(file.id)}, {"baseVersion", s(renamed.version)},
                           {"name", s("taken")}, {"parent", s("")}})),
            NSFileProviderErrorFilenameCollision);

  // Deleting: the root never, a stale version never, a folder with its contents.
  EXPECT_EQ(errorCode(req({{"op", s("delete")}, {"id", s("")}, {"baseVersion", s("0")}})),
            NSFileProviderErrorDeletionRejected);
  EXPECT_EQ(errorCode(req({{"op", s("delete")}, {"id", s(file.id)}, {"baseVersion", s(file.version)}})),
            NSFileProviderErrorDeletionRejected);
  EXPECT_TRUE(call(req({{"op", s("delete")}, {"id", s(folder.id)}, {"baseVersion", s(folder.version)}})).has_value());
  EXPECT_EQ(errorCode(req({{"op", s("item")}, {"id", s(file.id)}})), NSFileProviderErrorNoSuchItem);
  EXPECT_FALSE(fs::exists(storeDir + "/Docs"));
  EXPECT_EQ(errorCode(req({{"op", s("item")}, {"id", s("999")}})), NSFileProviderErrorNoSuchItem);
  EXPECT_EQ(errorCode(req({{"op", s("item")}, {"id", s("docs/b.txt")}})), NSFileProviderErrorNoSuchItem);
  EXPECT_TRUE(store->verify().empty());
}

TEST_F(HostTest, PagingStaysCorrectWhileItemsComeAndGo) {
  std::vector<Rec> files;
  for (int i = 0; i < 10; ++i) files.push_back(createFile("", "f" + std::to_string(i), "x"));
  // Between pages: delete an item not yet listed and one already listed, and
  // add new ones.
  std::set<std::string> deleted;
  auto all = listAll("", [&](int page) {
    const Rec& victim = files[static_cast<std::size_t>(page == 0 ? 9 : 1)];
    ASSERT_TRUE(call(req({{"op", s("delete")}, {"id", s(victim.id)}, {"baseVersion", s(victim.version)}})).has_value());
    deleted.insert(victim.id);
    createFile("", "new" + std::to_string(page), "y");
  });
  std::multiset<std::string> seen;
  for (const auto& r : all) seen.insert(r.id);
  for (const auto& f : files) {
    if (!deleted.contains(f.id)) {
      EXPECT_EQ(seen.count(f.id), 1u) << f.name;
    }
  }
  EXPECT_EQ(seen.count(files[9].id), 0u);  // gone before its page came
  std::set<std::string> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "no item twice";
  // "*" lists the whole domain, folders' contents included.
  auto sub = createFolder("", "sub");
  auto inner = createFile(sub.id, "inner", "z");
  std::set<std::string> everything;
  for (const auto& r : listAll("*")) everything.insert(r.id);
  EXPECT_TRUE(everything.contains(inner.id));
  EXPECT_TRUE(everything.contains(sub.id));
  EXPECT_FALSE(everything.contains(""));
  // Listing a file or an unknown folder fails; a negative page too.
  EXPECT_EQ(errorCode(req({{"op", s("list")}, {"id", s(inner.id)}, {"page", std::int64_t{0}}})),
            NSFileProviderErrorNoSuchItem);
  EXPECT_EQ(errorCode(req({{"op", s("list")}, {"id", s("")}, {"page", std::int64_t{-1}}})),
            NSFileProviderErrorCannotSynchronize);
}

TEST_F(HostTest, APageIsReadAlongAnIndexWithoutSortingTheFolder) {
  for (bool everything : {false, true}) {
    std::string plan = store->listPlan(everything);
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_NE(plan.find(everything ? "PRIMARY KEY" : "items_by_parent"), std::string::npos) << plan;
  }
}

TEST_F(HostTest, ChangesSinceAnAnchorAfterEachStep) {
  std::string a0 = anchor();
  EXPECT_LT(a0.size(), 500u);
  auto c = changes(a0);
  EXPECT_TRUE(c.updated.empty() && c.deleted.empty());
  EXPECT_EQ(c.anchor, a0);

  auto folder = createFolder("", "F");
  auto file = createFile(folder.id, "x", "1");
  c = changes(a0);
  EXPECT_EQ(c.updated, (std::set<std::string>{folder.id, file.id}));
  std::string a1 = c.anchor;
  EXPECT_EQ(a1, anchor());

  auto moved = item(req({{"op", s("modify")}, {"id", s(file.id)}, {"baseVersion", s(file.version)}, {"parent", s("")}}));
  c = changes(a1);
  EXPECT_EQ(c.updated, std::set<std::string>{file.id});
  std::string a2 = c.anchor;

  ASSERT_TRUE(call(req({{"op", s("delete")}, {"id", s(folder.id)}, {"baseVersion", s(folder.version)}})).has_value());
  c = changes(a2);
  EXPECT_TRUE(c.updated.empty());
  EXPECT_EQ(c.deleted, std::set<std::string>{folder.id});
  // From the start: what exists is updated, what went is deleted.
  c = changes(a0);
  EXPECT_EQ(c.updated, std::set<std::string>{file.id});
  EXPECT_EQ(c.deleted, std::set<std::string>{folder.id});

  // Not ours, from the future, of another store: expired.
  for (const std::string& bad : std::vector<std::string>{"garbage", std::string(""), a2 + "0", a2.substr(0, a2.size() - 1) + "99",
                          "orvik1.00000000000000000000000000000000.1"}) {
    EXPECT_EQ(changes(bad).error, NSFileProviderErrorSyncAnchorExpired) << bad;
  }
}

TEST_F(HostTest, AnAnchorOlderThanTheJournalExpires) {
  stopHost();
  startHost(4, /*journalKeep=*/2);
  std::string a0 = anchor();
  std::vector<Rec> files;
  for (int i = 0; i < 4; ++i) files.push_back(createFile("", "f" + std::to_string(i), "x"));
  std::string a1 = anchor();
  for (const auto& f : files) {
    ASSERT_TRUE(call(req({{"op", s("delete")}, {"id", s(f.id)}, {"baseVersion", s(f.version)}})).has_value());
  }
  EXPECT_EQ(changes(a0).error, NSFileProviderErrorSyncAnchorExpired);
  EXPECT_EQ(changes(a1).error, NSFileProviderErrorSyncAnchorExpired);
  auto recent = changes(anchor());
  EXPECT_EQ(recent.error, 0);
}

TEST_F(HostTest, TwoWritersOnTheSameBaseVersionKeepBoth) {
  auto file = createFile("", "report.txt", "base");
  auto mine = item(req({{"op", s("modify")}, {"id", s(file.id)}, {"baseVersion", s(file.version)},
                        {"file", s(stage("mine"))}}));
  EXPECT_EQ(mine.size, 4);
  // The second writer saw only the base version.
  auto theirs = item(req({{"op", s("modify")}, {"id", s(file.id)}, {"baseVersion", s(file.version)},
                          {"file", s(stage("theirs!"))}}));
  EXPECT_EQ(theirs.version, mine.version) << "the item keeps the first writer's contents";
  EXPECT_EQ(fetch(file.id), "mine");
  std::map<std::string, std::string> byName;
  for (const auto& r : listAll("")) byName[r.name] = r.id;
  ASSERT_TRUE(byName.contains("report (conflict 1).txt"));
  EXPECT_EQ(fetch(byName["report (conflict 1).txt"]), "theirs!");
  // A stale deletion deletes nothing.
  EXPECT_EQ(errorCode(req({{"op", s("delete")}, {"id", s(file.id)}, {"baseVersion", s(file.version)}})),
            NSFileProviderErrorDeletionRejected);
  EXPECT_EQ(fetch(file.id), "mine");
  EXPECT_TRUE(store->verify().empty());
}

// Folders of 250-byte names nest until the whole path would pass what the
// store's file system allows (about 16 deep): that creation, and a move that
// would take a deep tree deeper, are refused before anything is committed,
// with a reason the platform shows; the store goes on and starts again.
TEST_F(HostTest, APathLongerThanTheStoreAllowsIsRefusedBeforeAnythingIsCommitted) {
  auto reasonOf = [](const Error& error) {
    auto it = error.userInfo.find(NSLocalizedFailureReasonErrorKey);
    return it == error.userInfo.end() ? std::string() : it->second;
  };
  auto chain = [&](char letter, int depth, std::optional<Error>* refused) {
    std::vector<std::string> ids;
    std::string parent;
    for (int i = 0; i < depth; ++i) {
      std::string before = anchor();
      auto answer = call(req({{"op", s("create")}, {"parent", s(parent)}, {"name", s(std::string(250, letter))},
                              {"folder", true}}));
      if (!answer) {
        if (refused != nullptr) *refused = answer.error();
        EXPECT_EQ(anchor(), before) << "a refused creation changed the store";
        break;
      }
      parent = std::string(*json::string(*json::object(answer->object(), "item"), "id"));
      ids.push_back(parent);
    }
    return ids;
  };
  std::optional<Error> refused;
  auto deep = chain('a', 40, &refused);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, NSFileProviderErrorCannotSynchronize);
  EXPECT_NE(reasonOf(*refused).find("longer than the store's file system allows"), std::string::npos)
      << reasonOf(*refused);
  EXPECT_GE(deep.size(), 10u);
  auto file = call(req({{"op", s("create")}, {"parent", s(deep.back())}, {"name", s(std::string(250, 'f'))},
                        {"folder", false}, {"file", s(stage("deep"))}}));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, NSFileProviderErrorCannotSynchronize);

  auto other = chain('b', 8, nullptr);
  ASSERT_EQ(other.size(), 8u);
  auto moving = item(req({{"op", s("item")}, {"id", s(deep[1])}}));
  auto moved = call(req({{"op", s("modify")}, {"id", s(deep[1])}, {"baseVersion", s(moving.version)},
                         {"parent", s(other.back())}}));
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(reasonOf(moved.error()).find("longer than"), std::string::npos);
  EXPECT_EQ(item(req({{"op", s("item")}, {"id", s(deep[1])}})).parent, deep[0]);

  EXPECT_EQ(createFile("", "after.txt", "shallow").name, "after.txt");
  EXPECT_EQ(store->verify(), std::vector<std::string>{});
  stopHost();
  startHost();
  EXPECT_FALSE(anchor().empty());
  EXPECT_EQ(store->verify(), std::vector<std::string>{});
}

TEST_F(HostTest, StagedFilesMustBeRegularFilesInsideUp) {
  std::string before = anchor();
  std::string staged = stage("ok");
  std::string up = container + "/up";
  writeFile(container + "/outside", "secret");
  fs::create_symlink(container + "/outside", up + "/link");
  fs::create_directory(up + "/dir");
  fs::create_hard_link(container + "/outside", up + "/hardlink");
  fs::create_symlink(up, up + "/uplink");
  const std::string refused[] = {
      "/etc/passwd", container + "/outside", up + "/link", up + "/dir", up + "/../outside", up + "/missing",
      "relative/path", up, up + "/uplink", up + "/hardlink",
  };
  for (const auto& path : refused) {
    EXPECT_EQ(errorCode(req({{"op", s("create")}, {"parent", s("")}, {"name", s("n")}, {"folder", false},
                             {"file", s(path)}})),
              NSFileProviderErrorCannotSynchronize)
        << path;
  }
  EXPECT_EQ(readFile(container + "/outside"), "secret");
  EXPECT_EQ(anchor(), before) << "nothing reached the store";
  // A link inside up to a staged file inside up is fine: it resolves there.
  fs::create_symlink(staged, up + "/alias");
  auto created = item(req({{"op", s("create")}, {"parent", s("")}, {"name", s("n")}, {"folder", false},
                           {"file", s(up + "/alias")}}));
  EXPECT_EQ(fetch(created.id), "ok");
  EXPECT_FALSE(fs::exists(staged)) << "the store took the staged file over";
  EXPECT_TRUE(store->verify().empty());
}

TEST_F(HostTest, MalformedRequestsGetAnErrorAndNeverTouchTheStore) {
  std::string before = anchor();
  const std::string_view lines[] = {
      "not json\n", "{\"op\":\"create\",\"parent\":\"\",\"name\":\"x\"}\n", "{\"op\":\"bogus\"}\n",
      "{\"op\":\"delete\",\"id\":\"\"}\n", "[]\n", "{\"op\":\"create\",\"parent\":\"\",\"name\":\"..\",\"folder\":true}\n",
      "{\"op\":\"create\",\"parent\":\"\",\"name\":\"a/b\",\"folder\":true}\n",
      "{\"op\":\"create\",\"parent\":\"\",\"name\":\".orvik\",\"folder\":true}\n",
  };
  for (auto line : lines) {
    auto answer = raw(line);
    ASSERT_FALSE(answer.empty()) << line;
    EXPECT_EQ(answer.back(), '\n');
    auto decoded = decodeJsonObject(answer);
    ASSERT_TRUE(decoded.has_value()) << answer;
    EXPECT_TRUE(json::string(decoded->object(), "error").has_value()) << answer;
  }
  // Longer than the limit: an error answer, not a crash.
  std::string huge = "{\"op\":\"anchor\",\"x\":\"" + std::string(2 << 20, 'a') + "\"}\n";
  auto answer = rawExchange(socketPath(), huge, 5);
  EXPECT_NE(answer.bytes.find("too long"), std::string::npos);
  EXPECT_EQ(anchor(), before);
  EXPECT_TRUE(store->verify().empty());
}

TEST_F(HostTest, SilentClientsAreDroppedAndOthersServedMeanwhile) {
  stopHost();
  ServerOptions options = sameUser();
  options.idleSeconds = 1;
  startHost(4, 100000, options);
  IdleConnection silent(socketPath());
  IdleConnection halfway(socketPath());
  ASSERT_TRUE(silent.connected() && halfway.connected());
  ASSERT_TRUE(halfway.send("{\"op\":\"anch"));
  // Served while the silent ones hold their connections.
  EXPECT_FALSE(anchor().empty());
  // Dropped without an answer: nothing, not even an error, for a request
  // that never ended.
  EXPECT_TRUE(silent.closedWithin(10));
  EXPECT_TRUE(halfway.closedWithin(10));
}

TEST_F(HostTest, IdleAndDrippingClientsNeitherStarveRealRequestsNorStay) {
  stopHost();
  ServerOptions options = sameUser();
  options.firstByteSeconds = 1;
  options.idleSeconds = 3;
  startHost(4, 100000, options);
  // More silent connections than the host has places for them and than
  // the listen queue holds, and a few that drip a byte at a time.
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<IdleConnection>(socketPath()));
  std::vector<std::unique_ptr<IdleConnection>> drippers;
  for (int i = 0; i < 16; ++i) drippers.push_back(std::make_unique<IdleConnection>(socketPath()));
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string request = "{\"op\":\"anchor\"}";
    for (std::size_t n = 0; n < 150 && dripping; ++n) {
      for (auto& dripper : drippers) (void)dripper->send(request.substr(n % request.size(), 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Real requests are served meanwhile, each well within the time a client
  // would wait (a silent client used to hold a place for 30 s).
  for (int i = 0; i < 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto answer = channel.call(req({{"op", s("anchor")}}), 10);
    EXPECT_TRUE(answer.has_value()) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << i;
  }
  // The silent ones go after their first-byte deadline, the dripping ones
  // when their request is not whole in time, although bytes keep coming.
  for (auto* sample : {idle.front().get(), idle[150].get(), idle.back().get()}) EXPECT_TRUE(sample->closedWithin(15));
  for (auto& dripper : drippers) EXPECT_TRUE(dripper->closedWithin(15));
  dripping = false;
  drip.join();
  EXPECT_FALSE(anchor().empty());
}

TEST_F(HostTest, FiftyOperationsInParallel) {
  auto folder = createFolder("", "P");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "p" + std::to_string(i);
      Result<Answer> answer = std::unexpected(Error{});
      switch (i % 3) {
        case 0:
          answer = call(req({{"op", s("create")}, {"parent", s(folder.id)}, {"name", s(name)}, {"folder", false},
                             {"file", s(stage(name, name))}}));
          break;
        case 1:
          answer = call(req({{"op", s("create")}, {"parent", s(folder.id)}, {"name", s(name)}, {"folder", true}}));
          break;
        default:
          answer = call(req({{"op", s("list")}, {"id", s(folder.id)}, {"page", std::int64_t{0}}}));
      }
      if (!answer) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(listAll(folder.id).size(), 34u);
  EXPECT_TRUE(store->verify().empty());
}

TEST_F(HostTest, OneHostPerContainerAndTheSocketIsOwnerOnly) {
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second host on the same container (with its own store) refuses.
  StoreOptions other;
  other.directory = dir.path() + "/other";
  auto otherStore = Store::open(other);
  ASSERT_TRUE(otherStore.has_value());
  RequestHandler otherHandler(**otherStore, container);
  ServerOptions options;
  options.container = container;
  EXPECT_FALSE(Server::start(otherHandler, options).has_value());
  // A second host on the same store refuses too.
  StoreOptions same;
  same.directory = storeDir;
  EXPECT_FALSE(Store::open(same).has_value());
  EXPECT_FALSE(anchor().empty());
}

TEST_F(HostTest, AStaleSocketIsReplacedALiveOneIsNot) {
  stopHost();
  // A live listener that is not ours, without the lock: left alone.
  {
    orvik::testing::ScriptedHost other(socketPath(), orvik::testing::ScriptedHost::answer("{}"));
    other.start();
    StoreOptions options;
    options.directory = storeDir;
    auto s2 = Store::open(options);
    ASSERT_TRUE(s2.has_value());
    RequestHandler second(**s2, container);
    ServerOptions so;
    so.container = container;
    EXPECT_FALSE(Server::start(second, so).has_value());
    EXPECT_TRUE(rawExchange(socketPath(), "{}\n", 5).connected) << "the live socket was left alone";
  }
  // A socket file nobody listens on: replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath().c_str());
  ::unlink(socketPath().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  startHost();
  EXPECT_FALSE(anchor().empty());
}

TEST_F(HostTest, StopLeavesNoDescriptorsBehind) {
  stopHost();
  int before = orvik::testing::openDescriptorCount();
  startHost();
  EXPECT_FALSE(anchor().empty());
  createFile("", "d", "x");
  EXPECT_EQ(fetch("1"), "x");
  stopHost();
  EXPECT_EQ(orvik::testing::openDescriptorCount(), before);
  startHost();
}

TEST_F(HostTest, PeerCheckByTheTool) {
  stopHost();
  // A stand-in for orvik-files: says yes only when descriptor 3 is a socket.
  std::string tool = dir.path() + "/orvik-files";
  writeFile(tool,
            "#!/bin/sh\n[ \"$1\" = peer ] && [ -S /dev/fd/3 ] && { echo '{\"ok\":true}'; exit 0; }\n"
            "echo '{\"error\":\"not our extension\"}'; exit 1\n");
  fs::permissions(tool, fs::perms::owner_all);
  ServerOptions options;
  options.peerCheck = PeerCheck::kTool;
  options.toolPath = tool;
  startHost(4, 100000, options);
  EXPECT_TRUE(call(req({{"op", s("anchor")}})).has_value());
  EXPECT_TRUE(channel.token().has_value());

  // A tool that says no: no token, and nothing served.
  stopHost();
  writeFile(tool, "#!/bin/sh\necho '{\"error\":\"not our extension\"}'\nexit 1\n");
  startHost(4, 100000, options);
  auto answer = raw("{\"op\":\"anchor\"}\n");
  EXPECT_EQ(answer, "{\"error\":\"notAuthenticated\",\"message\":\"the peer is not the extension\"}\n");
  // A tool that claims yes but exits 1, or prints something else, is a no.
  stopHost();
  writeFile(tool, "#!/bin/sh\necho '{\"ok\":true}'\nexit 1\n");
  startHost(4, 100000, options);
  EXPECT_NE(raw("{\"op\":\"anchor\"}\n").find("notAuthenticated"), std::string::npos);
  EXPECT_FALSE(runPeerTool(dir.path() + "/missing-tool", 0, 5));
}

TEST_F(HostTest, AnExistingTreeIsImportedAndOfflineEditsBecomeChanges) {
  std::string a0 = anchor();
  createFile("", "kept", "k");
  stopHost();
  fs::create_directories(storeDir + "/Imported/Deep");
  writeFile(storeDir + "/Imported/Deep/file.bin", "12345");
  writeFile(storeDir + "/kept", "changed offline");
  fs::create_symlink("/etc/passwd", storeDir + "/link");
  startHost();
  std::map<std::string, Rec> byName;
  for (const auto& r : listAll("*")) byName[r.name] = r;
  ASSERT_TRUE(byName.contains("file.bin"));
  EXPECT_EQ(byName["file.bin"].size, 5);
  EXPECT_FALSE(byName.contains("link")) << "links are not part of the store";
  EXPECT_FALSE(byName.contains(".orvik"));
  EXPECT_EQ(fetch(byName["kept"].id), "changed offline");
  auto c = changes(a0);
  EXPECT_TRUE(c.updated.contains(byName["file.bin"].id));
  EXPECT_TRUE(c.updated.contains(byName["kept"].id));
  fs::remove_all(storeDir + "/Imported");
  stopHost();
  startHost();
  c = changes(a0);
  EXPECT_TRUE(c.deleted.contains(byName["file.bin"].id));
  EXPECT_TRUE(c.deleted.contains(byName["Deep"].id));
}

// A host killed between a mutation's commit and its disk steps: the next open
// finishes the steps, so the tree and the database agree and the mutation
// that was committed holds.
TEST(StoreRecovery, StepsLeftByACrashAreFinishedOnOpen) {
  struct Case {
    const char* name;
    // Does the mutation that gets interrupted; gives the path it should leave
    // (relative to the store) and the contents there ("" for a folder).
    std::function<std::pair<std::string, std::string>(Store&, const std::string& up)> mutate;
  };
  auto staged = [](const std::string& up, std::string_view contents) {
    std::string path = up + "/" + std::to_string(std::rand()) + ".txt";
    writeFile(path, contents);
    return path;
  };
  const Case cases[] = {
      {"create file",
       [&](Store& st, const std::string& up) {
         (void)st.create("", "new.txt", false, staged(up, "created"));
         return std::pair<std::string, std::string>("new.txt", "created");
       }},
      {"create folder",
       [&](Store& st, const std::string&) {
         (void)st.create("1", "inner", true, std::nullopt);
         return std::pair<std::string, std::string>("dir/inner", "");
       }},
      {"rename, move and rewrite",
       [&](Store& st, const std::string& up) {
         auto r = st.item("2");
         (void)st.modify("2", r->version, "moved.txt", std::string("1"), staged(up, "rewritten"));
         return std::pair<std::string, std::string>("dir/moved.txt", "rewritten");
       }},
      {"conflict copy",
       [&](Store& st, const std::string& up) {
         (void)st.modify("2", "stale", std::nullopt, std::nullopt, staged(up, "other writer"));
         return std::pair<std::string, std::string>("old (conflict 1).txt", "other writer");
       }},
      {"delete folder",
       [&](Store& st, const std::string&) {
         auto r = st.item("1");
         (void)st.remove("1", r->version);
         return std::pair<std::string, std::string>("", "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string up = dir.path() + "/up";
    fs::create_directories(up);
    StoreOptions options;
    options.directory = dir.path() + "/store";
    std::string a0;
    {
      auto st = Store::open(options);
      ASSERT_TRUE(st.has_value());
      a0 = (*st)->anchor();
      ASSERT_TRUE((*st)->create("", "dir", true, std::nullopt).has_value());                // id 1
      ASSERT_TRUE((*st)->create("", "old.txt", false, staged(up, "old")).has_value());      // id 2
      ASSERT_TRUE((*st)->create("1", "child", false, staged(up, "child")).has_value());     // id 3
    }
    std::pair<std::string, std::string> expected;
    {
      StoreOptions crashing = options;
      crashing.beforeSteps = [] { return false; };
      auto st = Store::open(crashing);
      ASSERT_TRUE(st.has_value());
      expected = c.mutate(**st, up);
    }
    auto st = Store::open(options);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ((*st)->verify(), std::vector<std::string>{});
    if (!expected.first.empty()) {
      std::string path = options.directory + "/" + expected.first;
      if (expected.second.empty()) {
        EXPECT_TRUE(fs::is_directory(path));
      } else {
        EXPECT_EQ(readFile(path), expected.second);
      }
    } else {
      EXPECT_FALSE(fs::exists(options.directory + "/dir"));
      EXPECT_FALSE((*st)->item("3").has_value());
      auto changes = (*st)->changes(a0);
      ASSERT_TRUE(changes.has_value());
      EXPECT_EQ(changes->deleted, (std::vector<std::string>{"1", "3"}));
    }
    EXPECT_TRUE(fs::is_empty(options.directory + "/.orvik/tmp"));
    // The trash is emptied in the background, so that a large deleted tree
    // does not hold up the start.
    EXPECT_TRUE(orvik::testing::waitFor([&] { return fs::is_empty(options.directory + "/.orvik/trash"); }));
  }
}

class StoreSteps : public ::testing::Test {
 protected:
  std::string staged(std::string_view contents) {
    std::string path = up + "/" + std::to_string(serial++) + ".txt";
    writeFile(path, contents);
    return path;
  }
  std::unique_ptr<Store> open() {
    auto opened = Store::open(options);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }
  std::string contentsOf(Store& st, const std::string& id) {
    auto fetched = st.fetch(id, dir.path() + "/down");
    return fetched ? readFile(fetched->path) : "<error>";
  }

  TempDir dir;
  std::string up = [this] {
    fs::create_directories(dir.path() + "/up");
    return dir.path() + "/up";
  }();
  FaultyDisk disk;
  StoreOptions options = [this] {
    StoreOptions o;
    o.directory = dir.path() + "/store";
    o.disk = &disk;
    return o;
  }();
  int serial = 0;
};

// The disk is full (no inodes) when a folder is made: the creation is
// committed, so it is answered with its record, not an error; its mkdir is
// retried until it works, what goes into the folder waits for it, and
// everything else goes on.
TEST_F(StoreSteps, AStepThatFailsAfterItsCommitIsRetriedAndHoldsBackOnlyItsOwnPaths) {
  std::atomic<bool> full{true};
  disk.fault = [&](std::string_view call, const std::string& name) {
    return full && call == "mkdir" && name == "Full" ? ENOSPC : 0;
  };
  auto st = open();
  auto folder = st->create("", "Full", true, std::nullopt);
  ASSERT_TRUE(folder.has_value()) << hostErrorMessage(folder.error());
  EXPECT_FALSE(fs::exists(options.directory + "/Full"));
  auto inner = st->create(folder->id, "inner.txt", false, staged("inside"));
  ASSERT_TRUE(inner.has_value()) << hostErrorMessage(inner.error());
  auto other = st->create("", "other.txt", false, staged("elsewhere"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(readFile(options.directory + "/other.txt"), "elsewhere") << "an unrelated step is not held back";
  EXPECT_EQ(st->unfinishedSteps(), 2u);
  EXPECT_EQ(contentsOf(*st, inner->id), "inside") << "contents waiting for their step can be fetched";

  // A restart while the disk is still full: the host opens, and the scan
  // neither drops the items whose steps wait nor takes anything in twice.
  st.reset();
  st = open();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->item(folder->id).has_value());
  EXPECT_TRUE(st->item(inner->id).has_value());
  EXPECT_EQ(st->list("", 0)->items.size(), 2u);

  full = false;
  EXPECT_TRUE(orvik::testing::waitFor([&] { return st->unfinishedSteps() == 0; }));
  EXPECT_EQ(readFile(options.directory + "/Full/inner.txt"), "inside");
  EXPECT_EQ(st->verify(), std::vector<std::string>{});
}

// A deletion is committed before its tree leaves the folder. When the disk
// has no room even for the trash's entry, the tree goes in place; when the
// move fails otherwise, the deletion still holds: nothing comes back, not
// even after a restart, and the tree goes once the move works.
TEST_F(StoreSteps, ADeletionWhoseTreeCannotLeaveAtOnceStillHolds) {
  const struct {
    int error;
    bool goneAtOnce;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(options.directory);
    std::atomic<bool> failing{true};
    disk.fault = [&](std::string_view call, const std::string& name) {
      return failing && call == "rename" && name == "doomed" ? c.error : 0;
    };
    auto st = open();
    auto doomed = st->create("", "doomed", true, std::nullopt);
    ASSERT_TRUE(doomed.has_value());
    ASSERT_TRUE(st->create(doomed->id, "a.txt", false, staged("a")).has_value());
    std::string a0 = st->anchor();
    ASSERT_TRUE(st->remove(doomed->id, doomed->version).has_value());
    EXPECT_FALSE(st->item(doomed->id).has_value());
    EXPECT_EQ(fs::exists(options.directory + "/doomed"), !c.goneAtOnce);
    st.reset();
    st = open();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->list("", 0)->items.empty()) << "the deleted tree came back";
    EXPECT_TRUE(st->changes(a0)->updated.empty());
    failing = false;
    EXPECT_TRUE(orvik::testing::waitFor([&] { return st->unfinishedSteps() == 0; }));
    EXPECT_FALSE(fs::exists(options.directory + "/doomed"));
    EXPECT_EQ(st->verify(), std::vector<std::string>{});
  }
}

TEST(StoreQuota, AFullDatabaseIsInsufficientQuotaAndLeavesTheStoreWhole) {
  TempDir dir;
  StoreOptions options;
  options.directory = dir.path() + "/store";
  ASSERT_TRUE(Store::open(options).has_value());
  // The database may not grow past the size it has now.
  options.databasePageLimit = 1;
  std::optional<Error> refused;
  {
    auto st = Store::open(options);
    ASSERT_TRUE(st.has_value());
    for (int i = 0; i < 5000 && !refused; ++i) {
      auto made = (*st)->create("", std::string(200, 'a') + std::to_string(i), true, std::nullopt);
      if (!made) refused = made.error();
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(hostErrorName(*refused), "insufficientQuota") << hostErrorMessage(*refused);
    EXPECT_EQ((*st)->verify(), std::vector<std::string>{});
  }
  options.databasePageLimit = 0;
  auto st = Store::open(options);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE((*st)->create("", "room again", true, std::nullopt).has_value());
  EXPECT_EQ((*st)->verify(), std::vector<std::string>{});
}

TEST_F(HostTest, TheReferenceHostPassesTheConformanceCheck) {
  ConformanceOptions options;
  options.socketPath = socketPath();
  options.upDirectory = container + "/up";
  options.timeoutSeconds = 10;
  for (const auto& result : runConformance(options)) {
    EXPECT_TRUE(result.passed) << result.name << ": " << result.detail;
  }
  EXPECT_TRUE(store->verify().empty());
}

TEST_F(HostTest, TheCheckTellsAHostThatServesOneConnectionAtATime) {
  // The reference host's answers behind a loop that accepts, reads and
  // answers one connection at a time, as a careless host would.
  server.reset();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath().c_str());
  ::unlink(socketPath().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  std::atomic<bool> done{false};
  std::thread serial([&] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char c = 0;
      while (line.size() <= (1u << 20) && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
      std::string answer = line.size() > (1u << 20) ? errorAnswer("cannotSynchronize", "the request is too long")
                                                     : handler->handle(line, [] { return true; });
      answer += '\n';
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  ConformanceOptions options;
  options.socketPath = socketPath();
  options.upDirectory = container + "/up";
  options.timeoutSeconds = 10;
  options.concurrencySeconds = 1;
  for (const auto& result : runConformance(options)) {
    EXPECT_EQ(result.passed, result.name != "framing: connections are served concurrently") << result.name;
  }
  done = true;
  serial.join();
  ::close(listener);
}

TEST(Conformance, AHostThatSaysYesToEverythingFails) {
  TempDir dir;
  orvik::testing::ScriptedHost yes(dir.path() + "/fp.sock", orvik::testing::ScriptedHost::answer("{\"ok\":true}\n"));
  yes.start();
  ConformanceOptions options;
  options.socketPath = dir.path() + "/fp.sock";
  options.upDirectory = dir.path() + "/up";
  options.timeoutSeconds = 5;
  auto results = runConformance(options);
  std::set<std::string> failed;
  for (const auto& result : results) {
    if (!result.passed) failed.insert(result.name);
  }
  EXPECT_TRUE(failed.contains("auth: the first answer carries a token"));
  EXPECT_TRUE(failed.contains("create: a taken name is filenameCollision"));
  EXPECT_TRUE(failed.contains("safety: a file outside the staging directory is refused"));
  EXPECT_TRUE(failed.contains("errors: unknown op, missing and mistyped keys get an error answer"));
  EXPECT_FALSE(failed.contains("framing: one compact line in, one JSON object line out"));
}

}  // namespace
}  // namespace orvik::host
