// What the reference host answers, op by op, through the extension's real
// Channel on a real socket.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/testing/host_fixture.h"

namespace orvik::host {
namespace {

using orvik::testing::readFile;
using orvik::testing::writeFile;
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace orvik::host
