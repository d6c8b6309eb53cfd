#include "fpd/replica/sync_engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "fpd/replica/testing/memory_extension.h"
#include "platform/file_provider_error_codes.h"
#include "tests/support/scripted_host.h"

namespace orvik::replica {
namespace {

using testing::MemoryExtension;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The "list <container> <page>" calls among the host's calls, in order.
std::vector<std::string> listings(MemoryExtension& host) {
  std::vector<std::string> found;
  for (const auto& call : host.calls())
    if (call.starts_with("list ")) found.push_back(call.substr(5));
  return found;
}

std::string slurp(const std::string& path) { return orvik::testing::readFile(path); }

void spill(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A host in memory and a replica of its own, with the engine's log, for a
// table test that needs a fresh pair per case.
struct FreshReplica {
  FreshReplica() : host(std::make_shared<MemoryExtension>(scratch.path())) {}
  bool logHas(const std::string& part) {
    std::lock_guard lock(logMutex);
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  orvik::testing::TempDir scratch;
  orvik::testing::TempDir replicaDir;
  std::shared_ptr<MemoryExtension> host;
  std::mutex logMutex;
  std::vector<std::string> log;  // guarded by logMutex
  SyncEngine::Feedback feedback{[this](const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
  }};
};

class SyncEngineTest : public ::testing::Test {
 protected:
  SyncEngineTest() : host(std::make_shared<MemoryExtension>(scratch.path())) {}

  SyncEngine& engine() {
    if (!engine_) {
      auto opened = SyncEngine::open(host, replicaDir.path(), feedback);
      EXPECT_TRUE(opened) << opened.error().localizedDescription();
      engine_ = std::move(*opened);
    }
    return *engine_;
  }
  void reopen() { engine_.reset(); }

  std::vector<std::string> names(std::int64_t folder) {
    auto items = engine().list(folder);
    EXPECT_TRUE(items) << items.error().localizedDescription();
    std::vector<std::string> result;
    for (const auto& item : *items) result.push_back(item.name);
    return result;
  }
  ReplicaItem at(std::int64_t folder, const std::string& name) {
    auto found = engine().lookup(folder, name);
    EXPECT_TRUE(found) << name << ": " << found.error().localizedDescription();
    return found.value_or(ReplicaItem{});
  }
  std::int64_t root() { return engine().rootIno(); }
  // Writes a new file through the replica as a closed file would.
  Status write(std::int64_t folder, const std::string& name, const std::string& contents) {
    auto item = engine().createFile(folder, name);
    if (!item) return std::unexpected(item.error());
    spill(engine().cachePath(item->ino), contents);
    return engine().commitContents(item->ino);
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(logMutex_);
    return lines_;
  }
  // The first line of the log that starts with prefix, or "".
  std::string logLine(const std::string& prefix) {
    for (const auto& line : logged())
      if (line.starts_with(prefix)) return line;
    return "";
  }

  orvik::testing::TempDir scratch;
  orvik::testing::TempDir replicaDir;
  std::shared_ptr<MemoryExtension> host;
  SyncEngine::Feedback feedback{[this](const std::string& line) {
    std::lock_guard lock(logMutex_);
    lines_.push_back(line);
  }};

 private:
  std::mutex logMutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<SyncEngine> engine_;
};

TEST_F(SyncEngineTest, FirstLookEnumeratesPageByPageOnceAndKeepsTheReplicaOnDisk) {
  for (int i = 0; i < 5; ++i) host->addFile(kRoot, "f" + std::to_string(i), "x");
  host->setPageSize(2);
  EXPECT_EQ(names(root()), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  EXPECT_EQ(host->count("list " + kRoot), 3u);
  EXPECT_EQ(host->count("anchor"), 1u);
  host->clearCalls();
  EXPECT_EQ(names(root()).size(), 5u);
  reopen();
  EXPECT_EQ(names(root()).size(), 5u);
  EXPECT_EQ(host->count("list"), 0u) << "a listed folder is served from the replica, also after a restart";
}

TEST_F(SyncEngineTest, ChangesSinceTheStoredAnchorUpdateAddAndRemove) {
  auto docs = host->addFolder(kRoot, "docs");
  auto a = host->addFile(docs, "a", "1");
  auto b = host->addFile(docs, "b", "2");
  auto docsIno = at(root(), "docs").ino;
  EXPECT_EQ(names(docsIno), (std::vector<std::string>{"a", "b"}));
  host->addFile(docs, "c", "3");
  host->removeItem(a);
  host->setContents(b, "22");
  host->addFile(host->addFolder(kRoot, "unlisted"), "deep", "");
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(docsIno), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(at(docsIno, "b").size, 2);
  EXPECT_EQ(at(docsIno, "b").version.contentVersion, "2");
  EXPECT_EQ(names(root()), (std::vector<std::string>{"docs", "unlisted"}));
  host->clearCalls();
  ASSERT_TRUE(engine().syncChanges());
  ASSERT_EQ(host->calls().size(), 1u);
  EXPECT_EQ(host->calls()[0].rfind("changes ", 0), 0u);
}

TEST_F(SyncEngineTest, AnExpiredAnchorListsAgainWithoutLosingPendingChanges) {
  auto gone = host->addFile(kRoot, "gone", "g");
  host->addFile(kRoot, "stays", "s");
  EXPECT_EQ(names(root()).size(), 2u);
  host->setReachable(false);
  ASSERT_TRUE(engine().makeFolder(root(), "offline"));
  ASSERT_TRUE(write(root(), "note", "written offline"));
  host->setReachable(true);
  host->removeItem(gone);
  host->addFile(kRoot, "new", "n");
  host->expireAnchors();
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"new", "note", "offline", "stays"}));
  EXPECT_EQ(engine().pending()->size(), 2u);
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(host->at("offline").has_value());
  EXPECT_EQ(host->at("note")->contents, "written offline");
  host->clearCalls();
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(host->count("list"), 0u) << "the new anchor is stored";
}

TEST_F(SyncEngineTest, LazyDomainFetchesOnOpenOnlyAndAgainAfterARemoteChange) {
  host->setLazy(true);
  auto id = host->addFile(kRoot, "big", "old");
  host->addFile(kRoot, "other", "never opened");
  auto file = at(root(), "big");
  ASSERT_TRUE(engine().lazy());
  EXPECT_FALSE(engine().backgroundStep()) << "a lazy domain downloads nothing by itself";
  EXPECT_EQ(host->count("fetch"), 0u);
  auto path = engine().openContents(file.ino, false);
  ASSERT_TRUE(path) << path.error().localizedDescription();
  EXPECT_EQ(slurp(path->path), "old");
  ASSERT_TRUE(engine().openContents(file.ino, false));
  EXPECT_EQ(host->count("fetch"), 1u);
  host->setContents(id, "new contents");
  ASSERT_TRUE(engine().syncChanges());
  auto changed = at(root(), "big");
  EXPECT_FALSE(changed.local) << "the old version is never served again";
  EXPECT_FALSE(exists(engine().cachePath(file.ino)));
  EXPECT_EQ(changed.size, 12) << "until the next open the file has the host's size";
  EXPECT_EQ(host->count("fetch"), 1u);
  path = engine().openContents(file.ino, false);
  ASSERT_TRUE(path);
  EXPECT_EQ(slurp(path->path), "new contents");
  EXPECT_EQ(host->count("fetch " + id), 2u);
  EXPECT_EQ(host->count("fetch"), 2u);
}

TEST_F(SyncEngineTest, DefaultPolicyDownloadsEverythingAfterListing) {
  auto folder = host->addFolder(kRoot, "f");
  host->addFile(kRoot, "a", "A");
  host->addFile(folder, "b", "B");
  names(at(root(), "f").ino);
  EXPECT_FALSE(engine().lazy());
  for (int steps = 0; engine().backgroundStep(); ++steps) ASSERT_LT(steps, 1000);
  EXPECT_EQ(host->count("fetch"), 2u);
  host->clearCalls();
  EXPECT_EQ(slurp(engine().openContents(at(root(), "a").ino, false)->path), "A");
  EXPECT_EQ(host->count("fetch"), 0u);
}

TEST_F(SyncEngineTest, LocalChangesReachTheExtensionWithTheReplicasBaseVersion) {
  auto from = host->addFolder(kRoot, "from");
  host->addFolder(kRoot, "to");
  auto doc = host->addFile(from, "doc", "v1");
  auto fromIno = at(root(), "from").ino;
  auto toIno = at(root(), "to").ino;
  auto docIno = at(fromIno, "doc").ino;

  ASSERT_TRUE(write(toIno, "made", "hello"));
  EXPECT_EQ(host->at("to/made")->contents, "hello");
  EXPECT_EQ(at(toIno, "made").state, ItemState::kSynced);

  auto path = engine().openContents(docIno, false);
  ASSERT_TRUE(path);
  spill(path->path, "v2 contents");
  ASSERT_TRUE(engine().commitContents(docIno));
  EXPECT_EQ(host->count("modify " + doc + " 1 base=1"), 1u);
  EXPECT_EQ(host->at("from/doc")->contents, "v2 contents");

  ASSERT_TRUE(engine().rename(docIno, toIno, "renamed"));
  EXPECT_EQ(host->count("modify " + doc + " 6 base=2"), 1u) << "name and parent travel in one request";
  EXPECT_TRUE(host->at("to/renamed").has_value());

  auto sub = engine().makeFolder(toIno, "sub");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(write(sub->ino, "inner", "i"));
  EXPECT_EQ(host->at("to/sub/inner")->contents, "i");

  ASSERT_TRUE(engine().remove(docIno));
  EXPECT_EQ(host->count("delete " + doc + " base=2"), 1u);
  EXPECT_FALSE(host->at("to/renamed").has_value());
  EXPECT_EQ(engine().remove(sub->ino).error().code, ENOTEMPTY);
  EXPECT_TRUE(engine().pending()->empty());
}

TEST_F(SyncEngineTest, ChangesMadeWhileTheHostIsAwayArriveInOrderAfterARestart) {
  auto keep = host->addFile(kRoot, "keep", "k");
  auto drop = host->addFile(kRoot, "drop", "d");
  EXPECT_EQ(names(root()).size(), 2u);
  host->setReachable(false);
  auto folder = engine().makeFolder(root(), "new");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(write(folder->ino, "inside", "offline bytes"));
  ASSERT_TRUE(engine().rename(at(root(), "keep").ino, folder->ino, "kept"));
  ASSERT_TRUE(engine().remove(at(root(), "drop").ino));
  EXPECT_EQ(names(root()), (std::vector<std::string>{"new"}));
  EXPECT_EQ(names(folder->ino), (std::vector<std::string>{"inside", "kept"}));
  EXPECT_EQ(engine().pending()->size(), 4u);
  engine().pushPending();
  EXPECT_EQ(engine().pending()->size(), 4u) << "still away: nothing is dropped";

  reopen();
  host->setReachable(true);
  host->clearCalls();
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  auto calls = host->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "create " + kRoot + " new folder");
  EXPECT_EQ(calls[1].rfind("create ", 0), 0u);
  EXPECT_NE(calls[1].find(" inside file"), std::string::npos);
  EXPECT_EQ(calls[2].rfind("modify " + keep + " 6 ", 0), 0u);
  EXPECT_EQ(calls[3], "delete " + drop + " base=1");
  EXPECT_EQ(host->at("new/inside")->contents, "offline bytes");
  EXPECT_EQ(host->at("new/kept")->contents, "k");
  EXPECT_FALSE(host->at("drop").has_value());
}

TEST_F(SyncEngineTest, RefusalsKeepWhatWasWrittenAndGiveTheirErrno) {
  host->addFile(kRoot, "file", "f");
  EXPECT_EQ(names(root()).size(), 1u);
  auto file = at(root(), "file");

  host->rejectDeletes(true);
  auto removed = engine().remove(file.ino);
  ASSERT_FALSE(removed);
  EXPECT_EQ(errnoFor(removed.error()), EACCES);
  EXPECT_EQ(names(root()), (std::vector<std::string>{"file"})) << "a refused deletion brings the item back";

  // An empty folder holds nothing of the user's: mkdir fails as on a disk
  // where the name is taken, and the host's item shows.
  host->addFile(kRoot, "taken", "host's");  // not seen by the replica yet
  auto made = engine().makeFolder(root(), "taken");
  ASSERT_FALSE(made);
  EXPECT_EQ(errnoFor(made.error()), EEXIST);
  EXPECT_EQ(names(root()), (std::vector<std::string>{"file", "taken"}));

  // New contents the host has no room for: the close hears it, the bytes
  // stay, and they go once there is room.
  host->setQuotaExceeded(true);
  auto path = engine().openContents(file.ino, false);
  ASSERT_TRUE(path);
  spill(path->path, "too much");
  auto committed = engine().commitContents(file.ino);
  ASSERT_FALSE(committed);
  EXPECT_EQ(errnoFor(committed.error()), EDQUOT);
  EXPECT_EQ(engine().pending()->size(), 1u);
  EXPECT_EQ(slurp(engine().openContents(file.ino, false)->path), "too much");
  EXPECT_NE(logLine("sync: \"/file\" waits for room: "), "");
  EXPECT_EQ(host->at("file")->contents, "f");
  host->setQuotaExceeded(false);
  engine().workingSetChanged();  // the resolution signal
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->at("file")->contents, "too much");
}

TEST_F(SyncEngineTest, ChangesMadeWhileTheQueueIsRetriedAfterAnOutageDoNotWaitForTheRetry) {
  EXPECT_TRUE(names(root()).empty());
  host->setReachable(false);
  ASSERT_TRUE(engine().makeFolder(root(), "first"));
  host->hold(true);
  std::thread retry([&] { engine().pushPending(); });
  while (host->count("create") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = std::async(std::launch::async, [&] { return engine().makeFolder(root(), "second"); });
  bool returned = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  host->hold(false);
  retry.join();
  ASSERT_TRUE(returned) << "the new change waited for the retry";
  EXPECT_TRUE(second.get());
  EXPECT_EQ(engine().pending()->size(), 2u) << "both stay queued: the host is still away";
  host->setReachable(true);
  engine().pushPending();
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SyncEngineTest, EagerDomainsListFoldersNobodyLookedAtBreadthFirstAPageAtATimeAndDownloadTheirFiles) {
  host->setPageSize(2);
  auto a = host->addFolder(kRoot, "a");
  auto b = host->addFolder(kRoot, "b");
  auto a1 = host->addFolder(a, "a1");
  host->addFile(a1, "deep", "D");
  for (int i = 0; i < 3; ++i) host->addFile(a, "fa" + std::to_string(i), "A" + std::to_string(i));
  host->addFile(b, "fb", "B");
  host->addFile(kRoot, "top", "T");
  EXPECT_FALSE(engine().backgroundStep()) << "nothing before the root's record says which policy holds";
  EXPECT_TRUE(host->calls().empty());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"a", "b", "top"}));
  host->clearCalls();
  int steps = 0;
  while (engine().backgroundStep()) ASSERT_LT(++steps, 100);
  EXPECT_EQ(listings(*host), (std::vector<std::string>{a + " 0", a + " 1", b + " 0", a1 + " 0"}));
  EXPECT_EQ(host->count("fetch"), 6u);
  host->clearCalls();
  const struct {
    const char* path;
    const char* contents;
  } files[] = {{"top", "T"}, {"a/fa0", "A0"}, {"a/fa2", "A2"}, {"b/fb", "B"}, {"a/a1/deep", "D"}};
  for (const auto& f : files) {
    std::int64_t at_ = root();
    std::string rest = f.path;
    for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
      at_ = at(at_, rest.substr(0, slash)).ino;
      rest = rest.substr(slash + 1);
    }
    auto file = at(at_, rest);
    EXPECT_TRUE(file.contentsCurrent()) << f.path;
    EXPECT_EQ(slurp(engine().cachePath(file.ino)), f.contents) << f.path;
  }
  EXPECT_TRUE(host->calls().empty()) << "every folder listed and every file local already";
  EXPECT_FALSE(engine().backgroundStep());

  // A folder that arrives with the changes is crawled and downloaded too.
  auto c = host->addFolder(b, "c");
  host->addFile(c, "fc", "C");
  ASSERT_TRUE(engine().syncChanges());
  while (engine().backgroundStep()) ASSERT_LT(++steps, 200);
  EXPECT_EQ(slurp(engine().cachePath(at(at(at(root(), "b").ino, "c").ino, "fc").ino)), "C");
}

TEST_F(SyncEngineTest, BackgroundDownloadsMakeWayForASignal) {
  // Many more files than downloads on their way at once.
  constexpr int kFiles = 8 * Downloader::kInFlight;
  for (int i = 0; i < kFiles; ++i) host->addFile(kRoot, "f" + std::to_string(i), "x");
  EXPECT_EQ(names(root()).size(), static_cast<std::size_t>(kFiles));
  host->clearCalls();
  host->holdFetches(true);
  engine().start({std::chrono::seconds(60), std::chrono::seconds(60)});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && host->count("fetch") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  host->addFile(kRoot, "signalled", "s");
  engine().workingSetChanged();
  host->holdFetches(false);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && host->count("fetch") < kFiles + 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine().stop();
  auto calls = host->calls();
  auto changes = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("changes "); });
  ASSERT_NE(changes, calls.end());
  // Only those on their way when the signal came (and one more that may
  // have started meanwhile) go before the changes.
  EXPECT_LE(std::count_if(calls.begin(), changes, [](const auto& c) { return c.starts_with("fetch "); }),
            Downloader::kInFlight + 1)
      << "the changes query waited for the downloads";
  EXPECT_EQ(host->count("fetch"), static_cast<std::size_t>(kFiles) + 1);
}

TEST_F(SyncEngineTest, LazyDomainsListOnlyWhatIsLookedAt) {
  host->setLazy(true);
  auto sub = host->addFolder(kRoot, "sub");
  host->addFile(sub, "inside", "i");
  host->addFile(kRoot, "file", "f");
  EXPECT_EQ(names(root()), (std::vector<std::string>{"file", "sub"}));
  host->clearCalls();
  EXPECT_FALSE(engine().backgroundStep());
  EXPECT_TRUE(host->calls().empty());
  EXPECT_EQ(names(at(root(), "sub").ino), (std::vector<std::string>{"inside"}));
  EXPECT_EQ(host->count("fetch"), 0u);
}

// A folder deleted on the host takes its tree out of the replica and the
// cache, except what holds a local change the host has not taken: that is
// kept where it was, with its folders, and created on the host again. Hosts
// differ in what they report (the folder alone, or everything in it), and
// the queue may meet the deletion before the changes query reports it.
TEST(SyncEngineOrphansTest, ItemsWithLocalChangesOutliveTheirFolderAndReachTheHostAgain) {
  const struct {
    bool onlyTop;
    bool queueFirst;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.onlyTop ? "host reports the folder alone" : "host reports every item") +
                 (c.queueFirst ? ", queue sent first" : ", changes first"));
    FreshReplica fresh;
    auto& host = fresh.host;
    auto docs = host->addFolder(kRoot, "docs");
    auto sub = host->addFolder(docs, "sub");
    for (const char* name : {"clean", "edited", "renamed", "open", "removed"}) host->addFile(docs, name, name);
    host->addFile(sub, "kept", "k");
    host->addFile(sub, "plain", "p");
    auto alone = host->addFile(kRoot, "alone", "a");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto find = [&](std::int64_t parent, const std::string& name) {
      auto found = engine.lookup(parent, name);
      EXPECT_TRUE(found) << name;
      return found.value_or(ReplicaItem{});
    };
    auto names = [&](std::int64_t folder) {
      std::vector<std::string> result;
      for (const auto& item : engine.list(folder).value_or(std::vector<ReplicaItem>{})) result.push_back(item.name);
      return result;
    };
    auto rewrite = [&](std::int64_t ino, const std::string& contents) {
      auto path = engine.openContents(ino, false);
      ASSERT_TRUE(path);
      spill(path->path, contents);
    };
    std::int64_t root = engine.rootIno();
    auto docsIno = find(root, "docs").ino;
    auto subIno = find(docsIno, "sub").ino;
    auto clean = find(docsIno, "clean");
    auto edited = find(docsIno, "edited");
    auto open = find(docsIno, "open");
    auto kept = find(subIno, "kept");
    auto plain = find(subIno, "plain");
    auto aloneItem = find(root, "alone");
    for (auto ino : {clean.ino, edited.ino, open.ino, kept.ino, plain.ino, aloneItem.ino})
      ASSERT_TRUE(engine.openContents(ino, false));

    host->setReachable(false);
    rewrite(edited.ino, "mine");
    ASSERT_TRUE(engine.commitContents(edited.ino));
    rewrite(kept.ino, "kept here");
    ASSERT_TRUE(engine.commitContents(kept.ino));
    rewrite(aloneItem.ino, "alone, edited");
    ASSERT_TRUE(engine.commitContents(aloneItem.ino));
    auto made = engine.createFile(docsIno, "new");
    ASSERT_TRUE(made);
    spill(engine.cachePath(made->ino), "n");
    ASSERT_TRUE(engine.commitContents(made->ino));
    // Renamed but never downloaded: nothing to send again, so it goes.
    ASSERT_TRUE(engine.rename(find(docsIno, "renamed").ino, docsIno, "renamed2"));
    ASSERT_TRUE(engine.remove(find(docsIno, "removed").ino));
    engine.beginWrite(open.ino);
    rewrite(open.ino, "being written");

    host->removeItem(docs, c.onlyTop);
    host->removeItem(alone);
    host->setReachable(true);
    if (c.queueFirst) engine.pushPending();
    // Written after the host lost the folder, before anyone here knew: the
    // close that waits for it succeeds and the file is kept.
    auto late = engine.createFile(docsIno, "late");
    ASSERT_TRUE(late);
    spill(engine.cachePath(late->ino), "l");
    EXPECT_TRUE(engine.commitContents(late->ino));
    ASSERT_TRUE(engine.syncChanges());
    engine.pushPending();
    ASSERT_TRUE(engine.commitContents(open.ino));
    engine.endWrite(open.ino);

    EXPECT_EQ(host->at("docs/edited")->contents, "mine");
    EXPECT_EQ(host->at("docs/new")->contents, "n");
    EXPECT_EQ(host->at("docs/open")->contents, "being written");
    EXPECT_EQ(host->at("docs/sub/kept")->contents, "kept here");
    EXPECT_EQ(host->at("alone")->contents, "alone, edited");
    EXPECT_EQ(host->at("docs/late")->contents, "l");
    EXPECT_EQ(host->namesIn(*host->idAt("docs")), (std::vector<std::string>{"edited", "late", "new", "open", "sub"}));
    EXPECT_EQ(host->namesIn(*host->idAt("docs/sub")), (std::vector<std::string>{"kept"}));

    EXPECT_EQ(names(root), (std::vector<std::string>{"alone", "docs"}));
    EXPECT_EQ(names(docsIno), (std::vector<std::string>{"edited", "late", "new", "open", "sub"}));
    EXPECT_EQ(names(subIno), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(find(docsIno, "edited").ino, edited.ino) << "the same item, under the same inode";
    EXPECT_EQ(find(docsIno, "edited").id, *host->idAt("docs/edited"));
    EXPECT_EQ(find(docsIno, "edited").state, ItemState::kSynced);
    EXPECT_FALSE(exists(engine.cachePath(clean.ino)));
    EXPECT_FALSE(exists(engine.cachePath(plain.ino)));
    EXPECT_FALSE(engine.item(clean.ino));
    auto left = engine.pending();
    ASSERT_TRUE(left);
    for (const auto& change : *left) ADD_FAILURE() << "left: ino " << change.ino << " " << change.lastError;
    EXPECT_TRUE(fresh.logHas("\"/docs/sub/kept\" is gone from the host but has local changes"));
  }
}

// Another client moves an item out of a folder, then removes the folder,
// while the item holds a change made here: the host's report of the move
// waits for that change, and the item stays with the folder, kept and sent
// again as a creation. The host's item, which no later change names, shows
// where the host has it all the same, whether the host's changes said the
// folder was gone or an expired anchor made the engine list it again.
TEST(SyncEngineOrphansTest, AnItemMovedOutOfAFolderTheHostLostShowsWhereTheHostHasIt) {
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "the anchor expired" : "the host's changes");
    FreshReplica fresh;
    auto& host = fresh.host;
    auto docs = host->addFolder(kRoot, "docs");
    auto edited = host->addFile(docs, "edited", "theirs");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto names = [&](std::int64_t folder) {
      std::vector<std::string> result;
      for (const auto& item : engine.list(folder).value_or(std::vector<ReplicaItem>{})) result.push_back(item.name);
      return result;
    };
    std::int64_t root = engine.rootIno();
    auto docsIno = engine.lookup(root, "docs")->ino;
    auto file = engine.lookup(docsIno, "edited");
    ASSERT_TRUE(file);
    auto path = engine.openContents(file->ino, false);
    ASSERT_TRUE(path);
    host->setReachable(false);
    spill(path->path, "mine");
    ASSERT_TRUE(engine.commitContents(file->ino));

    host->moveItem(edited, kRoot, "moved");
    host->removeItem(docs);
    if (expired) host->expireAnchors();
    host->setReachable(true);
    ASSERT_TRUE(engine.syncChanges());
    engine.pushPending();
    ASSERT_TRUE(engine.syncChanges());
    EXPECT_TRUE(engine.pending()->empty());

    ASSERT_TRUE(host->at("docs/edited"));
    EXPECT_EQ(host->at("docs/edited")->contents, "mine");
    EXPECT_EQ(host->at("moved")->contents, "theirs");
    EXPECT_EQ(names(root), (std::vector<std::string>{"docs", "moved"}));
    auto moved = engine.lookup(root, "moved");
    EXPECT_TRUE(moved && moved->id == edited) << "the host's item, under its own identifier";
    EXPECT_EQ(engine.lookup(docsIno, "edited")->ino, file->ino) << "the user's file stays where it was written";
  }
}

// Another client deletes a folder just after the host made a file the user
// wrote in it, before the creation's answer comes back. The replica hears
// of the deletion first and keeps the folder, with the file on its way in
// it, to be made again. The answer then names a folder the replica no
// longer has: the file does not go into that folder (it would be in none
// here, left for good with its cache file); its creation goes again, into
// the folder made again, whether the user still writes it or not.
TEST(SyncEngineOrphansTest, AFileWhoseFolderWentWhileItsCreationWasOnItsWayIsMadeAgainWithTheFolder) {
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "still being written" : "closed");
    FreshReplica fresh;
    auto& host = fresh.host;
    auto docs = host->addFolder(kRoot, "docs");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto docsIno = engine.lookup(engine.rootIno(), "docs")->ino;
    ASSERT_TRUE(engine.list(docsIno));
    auto made = engine.createFile(docsIno, "new");
    ASSERT_TRUE(made);
    spill(engine.cachePath(made->ino), "mine");
    if (writing) engine.beginWrite(made->ino);
    host->holdCreationAnswers(true);
    auto closed = std::async(std::launch::async, [&] { return engine.commitContents(made->ino); });
    bool reached = orvik::testing::waitFor([&] { return host->idAt("docs/new").has_value(); }, 10);
    if (reached) host->removeItem(docs);
    bool heard = reached && engine.syncChanges().has_value();
    host->holdCreationAnswers(false);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(heard);
    EXPECT_TRUE(closed.get());
    engine.pushPending();
    if (writing) engine.endWrite(made->ino);
    ASSERT_TRUE(engine.syncChanges());
    EXPECT_TRUE(engine.pending()->empty());
    EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"docs"}));
    ASSERT_TRUE(host->at("docs/new"));
    EXPECT_EQ(host->at("docs/new")->contents, "mine");
    auto there = engine.lookup(docsIno, "new");
    ASSERT_TRUE(there) << "the file is in no folder here";
    EXPECT_EQ(there->ino, made->ino);
  }
}

// Another client removes a folder while the creation of a folder made in
// it here is on its way: the folder is made again here, under a new
// identifier, and the creation's answer, which comes after, names the
// folder by the identifier it had when the creation went. The new folder
// stays in the folder made again, and it and a file written into it reach
// the host there.
TEST(SyncEngineOrphansTest, AFolderMadeInAFolderTheHostLostStaysInItWhenItsAnswerComesAfter) {
  FreshReplica fresh;
  auto& host = fresh.host;
  auto docs = host->addFolder(kRoot, "docs");
  auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
  ASSERT_TRUE(opened);
  SyncEngine& engine = **opened;
  auto names = [&](std::int64_t folder) {
    std::vector<std::string> result;
    for (const auto& item : engine.list(folder).value_or(std::vector<ReplicaItem>{})) result.push_back(item.name);
    return result;
  };
  auto docsIno = engine.lookup(engine.rootIno(), "docs")->ino;
  host->holdCreationAnswers(true);
  auto made = engine.makeFolder(docsIno, "sub", SyncEngine::Sending::kBackground);
  ASSERT_TRUE(made);
  bool reached = orvik::testing::waitFor([&] { return host->idAt("docs/sub").has_value(); }, 10);
  host->removeItem(docs);
  auto synced = engine.syncChanges();
  host->holdCreationAnswers(false);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(synced);
  ASSERT_TRUE(orvik::testing::waitFor(
      [&] {
        engine.pushPending();
        return engine.pending()->empty();
      },
      10));
  EXPECT_EQ(names(docsIno), (std::vector<std::string>{"sub"})) << "the new folder left the folder made again";
  ASSERT_TRUE(engine.syncChanges());
  ASSERT_TRUE(host->at("docs/sub")) << "the new folder never reached the host";
  EXPECT_NE(*host->idAt("docs"), docs);
  EXPECT_EQ(engine.item(made->ino)->id, *host->idAt("docs/sub"));
  auto file = engine.createFile(made->ino, "notes");
  ASSERT_TRUE(file);
  spill(engine.cachePath(file->ino), "n");
  EXPECT_TRUE(engine.commitContents(file->ino));
  engine.pushPending();
  ASSERT_TRUE(engine.syncChanges());
  EXPECT_TRUE(engine.pending()->empty());
  ASSERT_TRUE(host->at("docs/sub/notes"));
  EXPECT_EQ(host->at("docs/sub/notes")->contents, "n");
  EXPECT_EQ(names(docsIno), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(names(made->ino), (std::vector<std::string>{"notes"}));
}

// A file's creation is on its way, to the host that then loses its answer,
// when another client removes the folder it went to; the folder is made
// again here, under a new identifier, and the creation goes again into it.
// The look for what the lost attempt made, in the folder it went to, finds
// that folder gone: that tells nothing of the folder made again, which is
// made once only, with the file in it.
TEST(SyncEngineOrphansTest, ACreationWhoseFolderWasMadeAgainDoesNotTakeThatFolderForGone) {
  FreshReplica fresh;
  auto& host = fresh.host;
  host->takeFolderCreationsByName(true);
  auto docs = host->addFolder(kRoot, "docs");
  auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
  ASSERT_TRUE(opened);
  SyncEngine& engine = **opened;
  auto docsIno = engine.lookup(engine.rootIno(), "docs")->ino;
  auto made = engine.createFile(docsIno, "draft");
  ASSERT_TRUE(made);
  spill(engine.cachePath(made->ino), "mine");
  host->hold(true);
  auto closed = std::async(std::launch::async, [&] { return engine.commitContents(made->ino); });
  bool reached = orvik::testing::waitFor([&] { return host->count("create " + docs + " draft") > 0; }, 10);
  host->removeItem(docs);
  auto synced = engine.syncChanges();
  host->setReachable(false);
  host->hold(false);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(synced);
  (void)closed.get();
  host->setReachable(true);
  ASSERT_TRUE(orvik::testing::waitFor(
      [&] {
        engine.pushPending();
        return engine.pending()->empty();
      },
      10));
  ASSERT_TRUE(engine.syncChanges());
  EXPECT_EQ(host->count("create " + std::string(kRoot) + " docs"), 1u) << "the folder made again was taken for gone";
  EXPECT_NE(*host->idAt("docs"), docs);
  ASSERT_TRUE(host->at("docs/draft"));
  EXPECT_EQ(host->at("docs/draft")->contents, "mine");
  EXPECT_EQ(engine.lookup(docsIno, "draft")->ino, made->ino);
}

// A folder moved here into another one, its move still to go, while
// another client deleted that other folder and a folder inside the moved
// one: the moved folder stays for its move, and what the host deleted in
// it goes, though it lies below the deleted folder here (and was known
// here before that folder, whose deletion then comes first).
TEST_F(SyncEngineTest, WhatTheHostDeletedInAFolderMovedHereIntoAnotherItDeletedGoesToo) {
  auto docs = host->addFolder(kRoot, "docs");
  auto old = host->addFolder(docs, "old");
  host->addFile(old, "f.txt", "theirs");
  EXPECT_EQ(names(root()), (std::vector<std::string>{"docs"}));
  auto docsIno = at(root(), "docs").ino;
  EXPECT_EQ(names(docsIno), (std::vector<std::string>{"old"}));
  EXPECT_EQ(names(at(docsIno, "old").ino).size(), 1u);
  auto box = host->addFolder(kRoot, "box");
  ASSERT_TRUE(engine().syncChanges());
  ASSERT_GT(at(root(), "box").ino, at(docsIno, "old").ino);

  host->setReachable(false);
  ASSERT_TRUE(engine().rename(docsIno, at(root(), "box").ino, "docs"));  // kept queued: the host is away
  host->removeItem(old);
  host->removeItem(box);
  host->setReachable(true);
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_TRUE(names(docsIno).empty()) << "the folder the host deleted is gone";
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"box"}));
  EXPECT_EQ(host->namesIn(*host->idAt("box")), (std::vector<std::string>{"docs"}));
  EXPECT_TRUE(host->namesIn(docs).empty());
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_TRUE(names(docsIno).empty());
}

// A file moved here into a folder and then removed, while the move is on
// its way and another client deletes the folder on the host: the move is
// refused for the folder, which the replica has forgotten by then. The
// deletion behind it is the user's last word on the file and goes; held
// for a folder that never comes back, the move kept it from going for
// ever (seed 2247).
TEST_F(SyncEngineTest, AMoveOfARemovedFileIntoAFolderTheHostLostLetsTheDeletionGo) {
  auto folder = host->addFolder(kRoot, "A");
  host->addFile(kRoot, "g.txt", "x");
  ASSERT_TRUE(engine().syncChanges());
  auto folderIno = at(root(), "A").ino;
  ASSERT_TRUE(engine().list(folderIno));
  auto file = at(root(), "g.txt");
  host->hold(true);
  ASSERT_TRUE(engine().rename(file.ino, folderIno, "g.txt", SyncEngine::Sending::kBackground));
  auto pushed = std::async(std::launch::async, [&] { engine().pushPending(); });
  bool reached = orvik::testing::waitFor([&] { return host->count("modify") == 1; }, 10);
  bool removed = reached && engine().remove(file.ino, SyncEngine::Sending::kBackground).has_value();
  host->removeItem(folder);
  bool heard = removed && engine().syncChanges().has_value();
  host->refuseChanges(fileProviderError(NSFileProviderErrorNoSuchItem), 1);
  host->hold(false);
  pushed.get();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(removed);
  ASSERT_TRUE(heard);
  for (int i = 0; i < 4 && !engine().pending()->empty(); ++i) engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(host->namesIn(kRoot).empty());
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_TRUE(names(root()).empty());
}

// A file whose creation is on its way is moved here into a folder that
// another client then deletes on the host, and written to again. The
// replica keeps the folder, with the file in it, to be made again; the
// creation's answer names where the creation went, and the move and the
// new contents go after it, as they would have: folded into nothing, they
// left the file where the creation went, its cache holding bytes the host
// never got and passing for the host's (seed 1077).
TEST(SyncEngineOrphansTest, AFileMovedIntoAFolderTheHostLostWhileItsCreationWasOnItsWayKeepsTheMoveAndItsContents) {
  FreshReplica fresh;
  auto& host = fresh.host;
  auto docs = host->addFolder(kRoot, "docs");
  auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
  ASSERT_TRUE(opened);
  SyncEngine& engine = **opened;
  auto docsIno = engine.lookup(engine.rootIno(), "docs")->ino;
  ASSERT_TRUE(engine.list(docsIno));
  auto made = engine.createFile(engine.rootIno(), "draft");
  ASSERT_TRUE(made);
  spill(engine.cachePath(made->ino), "first");
  host->holdCreationAnswers(true);
  auto closed = std::async(std::launch::async, [&] { return engine.commitContents(made->ino); });
  bool reached = orvik::testing::waitFor([&] { return host->idAt("draft").has_value(); }, 10);
  bool moved = reached && engine.rename(made->ino, docsIno, "final", SyncEngine::Sending::kBackground).has_value();
  if (moved) {
    spill(engine.cachePath(made->ino), "second");
    moved = engine.commitContents(made->ino, SyncEngine::Sending::kBackground).has_value();
    host->removeItem(docs);
  }
  bool heard = moved && engine.syncChanges().has_value();
  host->holdCreationAnswers(false);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(heard);
  EXPECT_TRUE(closed.get());
  for (int i = 0; i < 4 && !engine.pending()->empty(); ++i) engine.pushPending();
  EXPECT_TRUE(engine.pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"docs"}));
  ASSERT_TRUE(host->at("docs/final"));
  EXPECT_EQ(host->at("docs/final")->contents, "second");
  ASSERT_TRUE(engine.syncChanges());
  auto file = engine.lookup(docsIno, "final");
  ASSERT_TRUE(file) << "the file stays where the user moved it";
  EXPECT_EQ(file->ino, made->ino);
  EXPECT_EQ(slurp(engine.cachePath(made->ino)), "second");
}

// The host's changes name a file while it is being downloaded: its record
// waits for the download, whose own record may be older, or fail to come.
// Another client renamed it meanwhile; once the download is over the file
// shows under its new name, though no later change names it.
TEST_F(SyncEngineTest, AFileRenamedOnTheHostWhileItIsDownloadedShowsItsNewNameOnceTheDownloadIsOver) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the download fails" : "the download succeeds");
    const std::string name = fails ? "failing" : "fetched";
    auto id = host->addFile(kRoot, name, "bytes");
    ASSERT_TRUE(engine().syncChanges());
    auto file = at(root(), name);
    host->holdFetches(true);
    auto opened = std::async(std::launch::async, [&] { return engine().openContents(file.ino, false); });
    ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("fetch " + id) > 0; }, 10));
    host->moveItem(id, kRoot, name + " renamed");
    ASSERT_TRUE(engine().syncChanges());
    if (fails) host->failFetches(1);
    host->holdFetches(false);
    EXPECT_EQ(opened.get().has_value(), !fails);
    ASSERT_TRUE(engine().syncChanges());
    auto renamed = engine().lookup(root(), name + " renamed");
    EXPECT_TRUE(renamed && renamed->ino == file.ino) << "the same file, under its new name";
    EXPECT_FALSE(engine().lookup(root(), name)) << "the old name is gone";
  }
}

TEST_F(SyncEngineTest, AChangeRefusedForGoodStaysVisibleIsListedAndLogged) {
  EXPECT_TRUE(names(root()).empty());
  host->setReachable(false);
  ASSERT_TRUE(write(root(), "refused", "mine"));
  host->setReachable(true);
  host->refuseName("refused", fileProviderError(NSFileProviderErrorCannotSynchronize));
  engine().pushPending();
  auto refused = engine().refusedChanges();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ((*refused)[0].path, "/refused");
  EXPECT_EQ((*refused)[0].kind, ChangeKind::kCreate);
  EXPECT_FALSE((*refused)[0].reason.empty());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"refused"}));
  EXPECT_EQ(slurp(engine().openContents(at(root(), "refused").ino, false)->path), "mine");
  EXPECT_NE(logLine("sync: \"/refused\" was not accepted by the host and is kept here: "), "");
  host->clearCalls();
  engine().pushPending();
  EXPECT_EQ(host->count("create"), 0u) << "not sent again";
  reopen();
  (void)engine();
  EXPECT_NE(logLine("sync: 1 change(s) refused by the host are kept here, oldest \"/refused\""), "");
  // Written again, it is sent again, with what was written.
  host->refuseName("refused", std::nullopt);
  spill(engine().cachePath(at(root(), "refused").ino), "mine, again");
  ASSERT_TRUE(engine().commitContents(at(root(), "refused").ino));
  EXPECT_TRUE(engine().refusedChanges()->empty());
  EXPECT_EQ(host->at("refused")->contents, "mine, again");
}

TEST_F(SyncEngineTest, RenamingARefusedCreationSendsItAgainWithWhatWasMadeInside) {
  EXPECT_TRUE(names(root()).empty());
  host->setReachable(false);
  auto folder = engine().makeFolder(root(), "refused");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(write(folder->ino, "inner", "i"));
  host->setReachable(true);
  host->refuseName("refused", fileProviderError(NSFileProviderErrorCannotSynchronize));
  engine().pushPending();
  auto refused = engine().refusedChanges();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ((*refused)[0].path, "/refused");
  // What is inside waits for its folder, refused or not.
  EXPECT_EQ(engine().status(at(folder->ino, "inner").ino)->state, SyncState::kWaitingToUpload);

  ASSERT_TRUE(engine().rename(folder->ino, root(), "mine"));
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->at("mine/inner")->contents, "i");
  EXPECT_EQ(at(root(), "mine").state, ItemState::kSynced);
  EXPECT_EQ(at(at(root(), "mine").ino, "inner").state, ItemState::kSynced);
}

// A folder nobody looked in yet, renamed here while the host was away, is
// deleted on the host by another client. The first look in it finds it gone
// from the host, but it holds the user's rename and stays, to be made again:
// it is there for the user meanwhile, and a file made in it goes with it.
TEST_F(SyncEngineTest, AFolderGoneFromTheHostThatHoldsAChangeMadeHereCanBeLookedInAndWrittenIn) {
  auto docs = host->addFolder(kRoot, "docs");
  host->addFile(docs, "theirs", "t");
  auto docsIno = at(root(), "docs").ino;
  host->setReachable(false);
  ASSERT_TRUE(engine().rename(docsIno, root(), "papers"));
  host->removeItem(docs);
  host->setReachable(true);

  auto looked = engine().lookup(docsIno, "new");
  ASSERT_FALSE(looked);
  EXPECT_EQ(errnoFor(looked.error()), ENOENT);
  EXPECT_EQ(host->count("list " + docs), 1u);
  ASSERT_TRUE(write(docsIno, "new", "mine")) << "a file made in a folder that is there";
  engine().pushPending();
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_TRUE(engine().pending()->empty());
  ASSERT_TRUE(host->at("papers/new"));
  EXPECT_EQ(host->at("papers/new")->contents, "mine");
  EXPECT_EQ(at(docsIno, "new").state, ItemState::kSynced);
}

TEST_F(SyncEngineTest, LongTransfersReportTheirStartProgressAndEndInTheLog) {
  // Long enough that a one-byte download on a loaded machine ends within
  // it; the slow one below is held until it has reported.
  feedback.interval = std::chrono::milliseconds(250);
  const std::string big(2 << 20, 'x');
  host->addFile(kRoot, "big\nfile", big);
  host->addFile(kRoot, "small", "s");
  host->addFile(kRoot, "slow", "slow");
  EXPECT_EQ(names(root()).size(), 3u);

  ASSERT_TRUE(engine().openContents(at(root(), "big\nfile").ino, false));
  EXPECT_EQ(logLine("download of \"/big\\x0afile\" started: "), "download of \"/big\\x0afile\" started: 2097152 bytes");
  EXPECT_NE(logLine("download of \"/big\\x0afile\" done: 2097152 bytes in "), "");
  ASSERT_TRUE(engine().openContents(at(root(), "small").ino, false));
  EXPECT_EQ(logLine("download of \"/small\""), "") << "a small, quick download says nothing";

  host->holdFetches(true);
  auto slow = std::async(std::launch::async, [&] { return engine().openContents(at(root(), "slow").ino, false); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && logLine("download of \"/slow\": ").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  host->holdFetches(false);
  ASSERT_TRUE(slow.get());
  EXPECT_EQ(logLine("download of \"/slow\" started: "), "download of \"/slow\" started: 4 bytes");
  EXPECT_NE(logLine("download of \"/slow\": "), "") << "a slow one reports while it runs";
  EXPECT_NE(logLine("download of \"/slow\" done: 4 bytes in "), "");

  ASSERT_TRUE(write(root(), "up", big));
  EXPECT_EQ(logLine("upload of \"/up\" started: "), "upload of \"/up\" started: 2097152 bytes");
  EXPECT_NE(logLine("upload of \"/up\" done: 2097152 bytes in "), "");
  host->setReachable(false);
  auto path = engine().openContents(at(root(), "up").ino, false);
  ASSERT_TRUE(path);
  spill(path->path, big + "more");
  ASSERT_TRUE(engine().commitContents(at(root(), "up").ino));
  EXPECT_NE(logLine("upload of \"/up\" failed after "), "");
  for (const auto& line : logged()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// Every kind of refusal, for a new file and for new contents of a file the
// host has: what was written stays in the replica exactly as written, the
// log names the file, and the host has the bytes once it takes them.
TEST(SyncEngineRefusalsTest, WhatWasWrittenStaysAndReachesTheHostOnceItIsTaken) {
  const Error cocoaWrite{std::string(NSCocoaErrorDomain), 3851, {}};
  const struct {
    const char* what;
    Error error;
    int times;           // sends refused in a row
    int closeErrno;      // what the close hears (0: nothing)
    const char* logged;  // a line of the log starts so, after the path
    bool refused;        // refused for good: sent again by a rewrite
  } cases[] = {
      {"authentication once (a restarted host)", fileProviderError(NSFileProviderErrorNotAuthenticated), 1, 0, nullptr,
       false},
      {"authentication", fileProviderError(NSFileProviderErrorNotAuthenticated), 3, EACCES,
       " waits: the host did not take", false},
      {"quota", fileProviderError(NSFileProviderErrorInsufficientQuota), 1, EDQUOT, " waits for room: ", false},
      {"a full disk when staging", posixError(ENOSPC, "copy"), 1, ENOSPC, " waits for room: ", false},
      {"cannotSynchronize", fileProviderError(NSFileProviderErrorCannotSynchronize), 1, EIO,
       " was not accepted by the host and is kept here: ", true},
      {"a request that cannot be written", cocoaWrite, 1, EIO,
       " was not accepted by the host and is kept here: ", true},
  };
  for (const auto& c : cases) {
    for (bool rewrite : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rewrite ? ", rewrite" : ", new file"));
      FreshReplica fresh;
      auto& host = fresh.host;
      host->addFile(kRoot, "old", "old bytes");
      auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
      ASSERT_TRUE(opened);
      SyncEngine& engine = **opened;
      auto root = engine.rootIno();
      ASSERT_TRUE(engine.lookup(root, "old"));
      std::int64_t ino;
      std::string name = rewrite ? "old" : "new";
      if (rewrite) {
        ino = engine.lookup(root, "old")->ino;
        spill(engine.openContents(ino, false)->path, "the user's bytes");
      } else {
        auto made = engine.createFile(root, "new");
        ASSERT_TRUE(made);
        ino = made->ino;
        spill(engine.cachePath(ino), "the user's bytes");
      }
      host->refuseChanges(c.error, c.times);
      auto closed = engine.commitContents(ino);
      if (c.closeErrno == 0) {
        EXPECT_TRUE(closed) << closed.error().localizedDescription();
      } else {
        ASSERT_FALSE(closed);
        EXPECT_EQ(errnoFor(closed.error()), c.closeErrno);
      }
      EXPECT_EQ(slurp(engine.cachePath(ino)), "the user's bytes");
      ASSERT_TRUE(engine.lookup(root, name)) << "still there";
      EXPECT_EQ(engine.lookup(root, name)->ino, ino);
      if (c.logged) {
        EXPECT_TRUE(fresh.logHas("sync: \"/" + name + "\"" + c.logged)) << name << c.logged;
      }
      EXPECT_EQ(engine.refusedChanges()->size(), c.refused ? 1u : 0u);
      if (c.refused) {
        // The user writes it again: it goes again.
        spill(engine.cachePath(ino), "the user's bytes");
        EXPECT_TRUE(engine.commitContents(ino));
      } else {
        engine.workingSetChanged();  // the resolution signal
        engine.pushPending();
      }
      EXPECT_TRUE(engine.pending()->empty());
      ASSERT_TRUE(host->at(name));
      EXPECT_EQ(host->at(name)->contents, "the user's bytes");
      const std::vector<std::string> expected =
          rewrite ? std::vector<std::string>{"old"} : std::vector<std::string>{"new", "old"};
      EXPECT_EQ(host->namesIn(kRoot), expected);
    }
  }
}

// New contents queued for a file, then the file removed: the deletion drops
// them. When the host refuses the deletion the file comes back as the host
// has it, and what the cache held of the dropped contents does not pass for
// the host's version (whether the host's record came with the refusal or
// not).
TEST(SyncEngineRefusedDeletionTest, BringsBackTheHostsContentsNotWhatTheDeletionDropped) {
  const struct {
    const char* what;
    std::optional<Error> refusal;  // none: the host rejects deletions
  } cases[] = {
      {"deletionRejected", std::nullopt},
      {"cannotSynchronize", fileProviderError(NSFileProviderErrorCannotSynchronize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    host->addFile(kRoot, "file", "the host's");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto file = engine.lookup(engine.rootIno(), "file");
    ASSERT_TRUE(file);
    ASSERT_TRUE(engine.openContents(file->ino, false));

    // Both queued while the host is away.
    host->setReachable(false);
    spill(engine.cachePath(file->ino), "never sent");
    ASSERT_TRUE(engine.commitContents(file->ino));
    ASSERT_TRUE(engine.remove(file->ino));
    host->setReachable(true);
    if (c.refusal)
      host->refuseChanges(*c.refusal, 1);
    else
      host->rejectDeletes(true);
    engine.pushPending();
    EXPECT_TRUE(engine.pending()->empty());

    auto back = engine.status(file->ino);
    ASSERT_TRUE(back) << "the refused deletion brings the file back";
    EXPECT_NE(back->state, SyncState::kSynced) << "the cache does not hold the host's version";
    auto contents = engine.openContents(file->ino, false);
    ASSERT_TRUE(contents);
    EXPECT_EQ(slurp(contents->path), "the host's");
    EXPECT_EQ(engine.status(file->ino)->state, SyncState::kSynced);
    EXPECT_EQ(host->at("file")->contents, "the host's");
  }
}

// An open that truncates is the file's first write: the cut file is not
// evicted, and when the service stops before the close, the replica opens
// again with the empty file taken as written and sends it, rather than take
// it for the host's version.
TEST(SyncEngineStopTest, ATruncatingOpenCutShortByAStopIsSentWhenTheReplicaOpensAgain) {
  for (bool downloaded : {true, false}) {
    SCOPED_TRACE(downloaded ? "downloaded before" : "never downloaded");
    FreshReplica fresh;
    auto& host = fresh.host;
    host->addFile(kRoot, "file", "the host's");
    std::int64_t ino = 0;
    {
      auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
      ASSERT_TRUE(opened);
      SyncEngine& engine = **opened;
      auto file = engine.lookup(engine.rootIno(), "file");
      ASSERT_TRUE(file);
      ino = file->ino;
      if (downloaded) {
        ASSERT_TRUE(engine.openContents(ino, false));
      }
      auto cut = engine.openContents(ino, true);
      ASSERT_TRUE(cut);
      ASSERT_EQ(::truncate(cut->path.c_str(), 0), 0);
      EXPECT_FALSE(engine.evict(ino)) << "the cut file holds a write of the user's";
    }  // the service stops before the close
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    EXPECT_EQ(engine.status(ino)->state, SyncState::kWaitingToUpload);
    engine.pushPending();
    EXPECT_TRUE(engine.pending()->empty());
    EXPECT_EQ(host->at("file")->contents, "");
    EXPECT_EQ(engine.status(ino)->state, SyncState::kSynced);
  }
}

// New contents on their way while the host may get another client's of the
// same size: the host's answer describes its item either way, so the
// engine tells by the bytes of the version it names whether the upload was
// taken or put beside it as a copy, and when it cannot tell, the cache does
// not pass for that version.
TEST(SyncEngineUploadTest, AnAnswerOfTheSizeSentIsTakenForTheUploadOnlyWhenItsBytesAreWhatWasSent) {
  enum class Meanwhile { kNothing, kAnotherWrite, kFetchFails };
  const struct {
    const char* what;
    Meanwhile meanwhile;
    std::vector<std::string> names;  // the folder's, and the host's
    SyncState state;                 // of the file written here, once sent
  } cases[] = {
      {"the host takes it", Meanwhile::kNothing, {"doc"}, SyncState::kSynced},
      {"another client writes as many bytes first", Meanwhile::kAnotherWrite, {"doc", "doc (conflict)"},
       SyncState::kSynced},
      {"the host's version cannot be fetched", Meanwhile::kFetchFails, {"doc"}, SyncState::kNotDownloaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    auto id = host->addFile(kRoot, "doc", "original");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto doc = engine.lookup(engine.rootIno(), "doc");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(engine.openContents(doc->ino, false));
    host->clearCalls();

    spill(engine.cachePath(doc->ino), "mine!!!!");
    const bool fetchFails = c.meanwhile == Meanwhile::kFetchFails;
    host->hold(true);
    host->holdFetches(fetchFails);
    auto sent = std::async(std::launch::async, [&] { return engine.commitContents(doc->ino); });
    ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("modify") > 0; }, 10));
    if (c.meanwhile == Meanwhile::kAnotherWrite) host->setContents(id, "theirs!!");
    host->hold(false);
    if (fetchFails) {
      // The host is gone once it has answered the upload.
      ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("fetch") > 0; }, 10));
      host->setReachable(false);
      host->holdFetches(false);
    }
    ASSERT_TRUE(sent.get());
    host->setReachable(true);

    EXPECT_EQ(host->namesIn(kRoot), c.names);
    auto listed = engine.list(engine.rootIno());
    ASSERT_TRUE(listed);
    std::vector<std::string> shown;
    for (const auto& item : *listed) shown.push_back(item.name);
    EXPECT_EQ(shown, c.names);
    // The user's file is the one that holds what was written.
    auto mine = engine.item(doc->ino);
    ASSERT_TRUE(mine);
    ASSERT_TRUE(host->at(mine->name));
    EXPECT_EQ(host->at(mine->name)->contents, "mine!!!!");
    EXPECT_EQ(engine.status(doc->ino)->state, c.state);
    EXPECT_EQ(slurp(engine.openContents(doc->ino, false)->path), "mine!!!!");
    EXPECT_EQ(engine.status(doc->ino)->state, SyncState::kSynced);
    auto there = engine.lookup(engine.rootIno(), "doc");
    ASSERT_TRUE(there);
    EXPECT_EQ(slurp(engine.openContents(there->ino, false)->path), host->at("doc")->contents);
  }
}

// Written here while another client moved the file to another folder and
// wrote it there: the host keeps its version and puts the user's beside
// it, in the folder it has the file in. That copy is found there and
// becomes the user's file, so that neither a resend nor a later write
// goes to the host's version (a second copy, or the same bytes twice);
// when the folder cannot be listed at once, the upload goes again and
// looks for the copy first.
TEST(SyncEngineConflictTest, TheCopyOfAFileMovedElsewhereOnTheHostIsFoundWhereTheHostHasIt) {
  enum class Then { kAnswerLost, kWrittenAgain, kWrittenAgainNotListed };
  const struct {
    const char* what;
    Then then;
    std::string last;  // what the user's file holds at the end
  } cases[] = {
      {"its answer is lost and it goes again", Then::kAnswerLost, "mine"},
      {"written again while on its way", Then::kWrittenAgain, "mine, more"},
      {"written again, the copy's folder not listed at first", Then::kWrittenAgainNotListed, "mine, more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    auto id = host->addFile(kRoot, "doc", "original");
    auto box = host->addFolder(kRoot, "box");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto doc = engine.lookup(engine.rootIno(), "doc");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(engine.openContents(doc->ino, false));
    host->moveItem(id, box, "doc");
    host->setContents(id, "theirs");

    spill(engine.cachePath(doc->ino), "mine");
    if (c.then == Then::kAnswerLost) {
      host->loseAnswers(1);
      ASSERT_TRUE(engine.commitContents(doc->ino));
    } else {
      host->hold(true);
      auto first = std::async(std::launch::async, [&] { return engine.commitContents(doc->ino); });
      ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("modify") > 0; }, 10));
      spill(engine.cachePath(doc->ino), "mine, more");
      ASSERT_TRUE(engine.commitContents(doc->ino, SyncEngine::Sending::kBackground));
      if (c.then == Then::kWrittenAgainNotListed) host->failListings(1);
      host->hold(false);
      EXPECT_TRUE(first.get());
    }
    for (int round = 0; round < 3 && !engine.pending()->empty(); ++round) {
      engine.workingSetChanged();  // what was held goes at once
      engine.pushPending();
    }
    EXPECT_TRUE(engine.pending()->empty());

    EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"box"}));
    EXPECT_EQ(host->namesIn(box), (std::vector<std::string>{"doc", "doc (conflict)"})) << "one copy";
    EXPECT_EQ(host->at("box/doc")->contents, "theirs");
    EXPECT_EQ(host->at("box/doc (conflict)")->contents, c.last);
    auto mine = engine.item(doc->ino);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->name, "doc (conflict)");
    EXPECT_EQ(mine->id, *host->idAt("box/doc (conflict)"));
  }
}

TEST_F(SyncEngineTest, ANameTakenOnTheHostKeepsBothAndTheUsersFileGoesUnderAFreeName) {
  EXPECT_TRUE(names(root()).empty());
  host->setReachable(false);
  ASSERT_TRUE(write(root(), "report.txt", "mine"));
  ASSERT_TRUE(write(root(), "twin.txt", "same bytes"));
  auto folder = engine().makeFolder(root(), "box");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(write(folder->ino, "inside", "i"));
  host->setReachable(true);
  // Meanwhile another client made the same names: a file with other
  // bytes, a file with the same bytes, and a folder.
  host->addFile(kRoot, "report.txt", "theirs");
  host->addFile(kRoot, "report (2).txt", "theirs too");
  host->addFile(kRoot, "twin.txt", "same bytes");
  auto box = host->addFolder(kRoot, "box");
  host->addFile(box, "theirs", "t");
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(engine().refusedChanges()->empty());
  EXPECT_EQ(host->at("report.txt")->contents, "theirs");
  EXPECT_EQ(host->at("report (3).txt")->contents, "mine") << "a name free on the host too";
  EXPECT_EQ(host->at("twin.txt")->contents, "same bytes");
  EXPECT_EQ(host->at("box/inside")->contents, "i") << "the folder is the host's, with what was made in it";
  EXPECT_EQ(host->namesIn(kRoot),
            (std::vector<std::string>{"box", "report (2).txt", "report (3).txt", "report.txt", "twin.txt"}));
  EXPECT_EQ(slurp(engine().cachePath(at(root(), "report (3).txt").ino)), "mine");
  EXPECT_NE(logLine("sync: the host has another item named \"/report.txt\"; the one made here is kept as "
                    "\"/report (3).txt\""),
            "");
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), host->namesIn(kRoot));
  EXPECT_EQ(names(at(root(), "box").ino), (std::vector<std::string>{"inside", "theirs"}));
}

// A file replaced here by another one moved over it, while another client
// moved it elsewhere: the host refuses to delete it for good (not
// deletionRejected), and it comes back where the host has it, not over
// the file that replaced it.
TEST_F(SyncEngineTest, ARefusedDeletionOfAReplacedFileComesBackWhereTheHostHasIt) {
  auto box = host->addFolder(kRoot, "box");
  host->addFile(box, "g.txt", "old");
  host->addFile(kRoot, "f.txt", "new");
  EXPECT_EQ(names(root()).size(), 2u);
  auto boxIno = at(root(), "box").ino;
  EXPECT_EQ(names(boxIno).size(), 1u);
  host->setReachable(false);
  ASSERT_TRUE(engine().rename(at(root(), "f.txt").ino, boxIno, "g.txt", SyncEngine::Sending::kBackground, true));
  host->moveItem(*host->idAt("box/g.txt"), kRoot, "moved.txt");
  host->setReachable(true);
  host->rejectDeletes(true, fileProviderError(NSFileProviderErrorCannotSynchronize));
  // Sent in the background, as rename(2) returned at once.
  EXPECT_TRUE(orvik::testing::waitFor(
      [&] {
        engine().pushPending();
        return engine().pending()->empty();
      },
      10));
  EXPECT_EQ(names(root()), (std::vector<std::string>{"box", "moved.txt"}));
  EXPECT_EQ(names(boxIno), (std::vector<std::string>{"g.txt"})) << "no name twice";
  EXPECT_EQ(host->at("box/g.txt")->contents, "new");
  EXPECT_EQ(host->at("moved.txt")->contents, "old");
  EXPECT_EQ(at(root(), "moved.txt").id, *host->idAt("moved.txt"));
}

// An editor's save: the new contents into a temporary file, renamed over
// the file. The temporary file's creation was on its way as the rename came
// and came back stopped (a host started again that refuses the new token
// too, or a host away that made nothing), so that it is queued before the
// deletion of the file it replaced. It waits for that deletion: sent first,
// it found the name taken on the host and the save went under a free name
// ("doc (2).txt") beside the old file.
TEST(SyncEngineSaveTest, ASaveWhoseTemporaryFileCameBackStoppedTakesTheNameOfTheFileItReplaces) {
  const struct {
    const char* what;
    Error error;
    int times;
  } cases[] = {
      {"authentication, twice", fileProviderError(NSFileProviderErrorNotAuthenticated), 2},
      {"the host away", fileProviderError(NSFileProviderErrorServerUnreachable), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    host->addFile(kRoot, "doc.txt", "old");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto root = engine.rootIno();
    ASSERT_TRUE(engine.lookup(root, "doc.txt"));
    auto temp = engine.createFile(root, ".doc.txt.tmp");
    ASSERT_TRUE(temp);
    spill(engine.cachePath(temp->ino), "new");
    host->refuseChanges(c.error, c.times);
    host->hold(true);
    ASSERT_TRUE(engine.commitContents(temp->ino, SyncEngine::Sending::kBackground));
    bool reached = orvik::testing::waitFor([&] { return host->count("create") == 1; }, 10);
    auto renamed = engine.rename(temp->ino, root, "doc.txt", SyncEngine::Sending::kBackground, true);
    host->hold(false);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(orvik::testing::waitFor(
        [&] {
          engine.workingSetChanged();
          engine.pushPending();
          return engine.pending()->empty();
        },
        20));
    EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"doc.txt"}));
    ASSERT_TRUE(host->at("doc.txt"));
    EXPECT_EQ(host->at("doc.txt")->contents, "new");
    EXPECT_FALSE(fresh.logHas("another item named")) << "no free name for the save";
    ASSERT_TRUE(engine.syncChanges());
    auto shown = engine.list(root);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->size(), 1u);
    EXPECT_EQ(shown->front().name, "doc.txt");
    EXPECT_EQ(shown->front().ino, temp->ino);
    EXPECT_EQ(shown->front().id, *host->idAt("doc.txt"));
  }
}

// An editor's save whose temporary file's creation was on its way when the
// service stopped: the queue it opens with holds that creation, the
// deletion of the file the save replaced, and the rename over it. The
// creation goes where the rename starts from, the temporary name, whether
// the first attempt got there or not; sent under the file's name before the
// deletion, it found the name taken on the host and the save was kept as
// "doc (2).txt" beside the file it replaced. Where the first attempt made
// the temporary file on the host, the host's changes show it here again
// before the creation goes; a user who writes to it keeps it, with what
// they wrote, rather than have it dropped as the creation's duplicate.
TEST(SyncEngineSaveTest, ASaveWhoseCreationWasOnItsWayWhenTheServiceStoppedTakesTheNameOfTheFileItReplaces) {
  const struct {
    const char* what;
    bool reached;        // the first attempt made the temporary file on the host
    bool writtenAgain;   // ...which the user writes to once it shows here
  } cases[] = {
      {"the first attempt never got there", false, false},
      {"the first attempt made it, its answer lost", true, false},
      {"made, shown here again and written to", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool reached = c.reached;
    FreshReplica fresh;
    auto& host = fresh.host;
    host->addFile(kRoot, "doc.txt", "old");
    orvik::testing::TempDir stopped;  // the replica as the stop left it
    std::int64_t temp = 0;
    {
      auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
      ASSERT_TRUE(opened);
      SyncEngine& engine = **opened;
      auto root = engine.rootIno();
      ASSERT_TRUE(engine.lookup(root, "doc.txt"));
      auto made = engine.createFile(root, ".doc.txt.tmp");
      ASSERT_TRUE(made);
      temp = made->ino;
      spill(engine.cachePath(temp), "new");
      // Made on the host with its answer still to come, or not taken yet.
      if (reached)
        host->holdCreationAnswers(true);
      else
        host->hold(true);
      ASSERT_TRUE(engine.commitContents(temp, SyncEngine::Sending::kBackground));
      ASSERT_TRUE(orvik::testing::waitFor(
          [&] { return reached ? host->at(".doc.txt.tmp").has_value() : host->count("create") == 1; }, 10));
      ASSERT_TRUE(engine.rename(temp, root, "doc.txt", SyncEngine::Sending::kBackground, true));
      for (const auto& entry : std::filesystem::directory_iterator(fresh.replicaDir.path())) {
        auto name = entry.path().filename().string();
        if (!name.ends_with("-shm"))
          std::filesystem::copy(entry.path(), stopped.path() + "/" + name, std::filesystem::copy_options::recursive);
      }
      // Nothing more of this life reaches the host.
      host->setReachable(false);
      host->loseAnswers(1);
      host->holdCreationAnswers(false);
      host->hold(false);
      ASSERT_TRUE(orvik::testing::waitFor([&] { return engine.pending()->size() != 3; }, 10));
    }
    host->setReachable(true);
    auto opened = SyncEngine::open(host, stopped.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    std::vector<std::string> names{"doc.txt"};
    if (c.writtenAgain) {
      ASSERT_TRUE(engine.syncChanges());
      auto back = engine.lookup(engine.rootIno(), ".doc.txt.tmp");
      ASSERT_TRUE(back) << "the host's temporary file shows";
      auto contents = engine.openContents(back->ino, true);
      ASSERT_TRUE(contents);
      spill(contents->path, "kept");
      ASSERT_TRUE(engine.commitContents(back->ino, SyncEngine::Sending::kBackground));
      names = {".doc.txt.tmp", "doc.txt"};
    }
    EXPECT_TRUE(orvik::testing::waitFor(
        [&] {
          engine.pushPending();
          return engine.pending()->empty();
        },
        20));
    EXPECT_EQ(host->namesIn(kRoot), names);
    ASSERT_TRUE(host->at("doc.txt"));
    EXPECT_EQ(host->at("doc.txt")->contents, "new");
    if (c.writtenAgain) {
      ASSERT_TRUE(host->at(".doc.txt.tmp"));
      EXPECT_EQ(host->at(".doc.txt.tmp")->contents, "kept");
    }
    EXPECT_FALSE(fresh.logHas("another item named")) << "no free name for the save";
    ASSERT_TRUE(engine.syncChanges());
    auto shown = engine.list(engine.rootIno());
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->size(), names.size());
    EXPECT_EQ(shown->back().name, "doc.txt");
    EXPECT_EQ(shown->back().ino, temp);
    EXPECT_EQ(shown->back().id, *host->idAt("doc.txt"));
  }
}

// An editor's save whose temporary file's creation reached the host with
// its answer lost (the extension's process killed under it): the creation
// goes again behind the replaced file's deletion, and the host's changes
// that name the temporary file made by the first attempt meanwhile are
// that creation's, still to settle. Taken for another client's file, the
// temporary file showed here again, and stayed when the creation went
// again anew while it was being downloaded.
TEST_F(SyncEngineTest, TheTemporaryFileOfASaveWhoseAnswerWasLostDoesNotShowAgain) {
  host->addFile(kRoot, "doc.txt", "old");
  ASSERT_TRUE(engine().lookup(root(), "doc.txt"));
  auto temp = engine().createFile(root(), ".doc.txt.tmp");
  ASSERT_TRUE(temp);
  spill(engine().cachePath(temp->ino), "new");
  host->holdCreationAnswers(true);
  ASSERT_TRUE(engine().commitContents(temp->ino, SyncEngine::Sending::kBackground));
  ASSERT_TRUE(orvik::testing::waitFor([&] { return host->at(".doc.txt.tmp").has_value(); }, 10));
  ASSERT_TRUE(engine().rename(temp->ino, root(), "doc.txt", SyncEngine::Sending::kBackground, true));
  host->setReachable(false);
  host->loseAnswers(1);
  host->holdCreationAnswers(false);
  ASSERT_TRUE(orvik::testing::waitFor([&] { return engine().pending()->size() == 2; }, 10));
  host->setReachable(true);
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"doc.txt"}));
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"doc.txt"}));
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"doc.txt"}));
  EXPECT_EQ(host->at("doc.txt")->contents, "new");
  EXPECT_EQ(at(root(), "doc.txt").ino, temp->ino);
}

// A file renamed (a -> c) while the host is away, then renamed again over
// a name another item frees (c -> b, replacing b or after b was moved
// away): the first rename goes to where the second starts from, c, not to
// where the file is now. Sent as "b" before the deletion or move of the
// other b, it found the name taken on the host, and the user's own rename
// was kept as "b (2)" beside the host's b.
TEST(SyncEngineRenameTest, ARenameQueuedBeforeAnotherOntoAFreedNameGoesToWhereTheNextStarts) {
  const struct {
    const char* what;
    const char* movedAway;  // b goes there first; none: c replaces it
    std::vector<std::string> names;
  } cases[] = {
      {"c replaces b", nullptr, {"b"}},
      {"b moved away first", "d", {"b", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    host->addFile(kRoot, "a", "A");
    host->addFile(kRoot, "b", "B");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto root = engine.rootIno();
    auto a = engine.lookup(root, "a");
    auto b = engine.lookup(root, "b");
    ASSERT_TRUE(a && b);
    host->setReachable(false);
    ASSERT_TRUE(engine.rename(a->ino, root, "c", SyncEngine::Sending::kBackground, false));
    if (c.movedAway) {
      ASSERT_TRUE(engine.rename(b->ino, root, c.movedAway, SyncEngine::Sending::kBackground, false));
    }
    ASSERT_TRUE(engine.rename(a->ino, root, "b", SyncEngine::Sending::kBackground, true));
    host->setReachable(true);
    engine.pushPending();
    EXPECT_TRUE(orvik::testing::waitFor(
        [&] {
          engine.pushPending();
          return engine.pending()->empty();
        },
        20));
    EXPECT_EQ(host->namesIn(kRoot), c.names);
    ASSERT_TRUE(host->at("b"));
    EXPECT_EQ(host->at("b")->contents, "A");
    if (c.movedAway) {
      EXPECT_EQ(host->at(c.movedAway)->contents, "B");
    }
    EXPECT_FALSE(fresh.logHas("another item named")) << "no free name for the user's own rename";
    ASSERT_TRUE(engine.syncChanges());
    auto shown = engine.lookup(root, "b");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->ino, a->ino);
    EXPECT_EQ(shown->id, *host->idAt("b"));
  }
}

// A file moved out of a folder whose change is passed over (its new
// contents held: the host has no room), then the folder removed: the
// folder's deletion waits for the move. Sent before it, the host found the
// file still in the folder and refused, and the folder came back, empty.
TEST_F(SyncEngineTest, AFolderRemovedAfterAFileWasMovedOutOfItWaitsForTheMove) {
  auto box = host->addFolder(kRoot, "box");
  host->addFile(box, "f", "old");
  auto boxIno = at(root(), "box").ino;
  auto f = at(boxIno, "f");
  auto opened = engine().openContents(f.ino, false);
  ASSERT_TRUE(opened);
  spill(opened->path, "new");
  host->setQuotaExceeded(true);
  EXPECT_FALSE(engine().commitContents(f.ino)) << "held for room";
  ASSERT_TRUE(engine().rename(f.ino, root(), "f", SyncEngine::Sending::kBackground));
  ASSERT_TRUE(engine().remove(boxIno, SyncEngine::Sending::kBackground));
  engine().pushPending();
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"box"})) << "nothing went past the held change";
  host->setQuotaExceeded(false);
  EXPECT_TRUE(orvik::testing::waitFor(
      [&] {
        engine().workingSetChanged();
        engine().pushPending();
        return engine().pending()->empty();
      },
      20));
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"f"}));
  EXPECT_EQ(host->at("f")->contents, "new");
  EXPECT_EQ(logLine("sync: the host refused to delete"), "");
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"f"}));
}

// Renamed here while another client moved it to a folder that has the new
// name: the rename clashes there, not in the folder it was in, and the
// user's name goes under a free one.
TEST_F(SyncEngineTest, ARenameOfAnItemMovedElsewhereOnTheHostClashesWhereTheHostHasIt) {
  host->addFile(kRoot, "notes", "mine");
  auto box = host->addFolder(kRoot, "box");
  host->addFile(box, "h.md", "theirs");
  EXPECT_EQ(names(root()).size(), 2u);
  host->setReachable(false);
  ASSERT_TRUE(engine().rename(at(root(), "notes").ino, root(), "h.md"));
  host->moveItem(*host->idAt("notes"), box, "f.txt");
  host->setReachable(true);
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(engine().refusedChanges()->empty());
  EXPECT_EQ(host->namesIn(box), (std::vector<std::string>{"h (2).md", "h.md"}));
  EXPECT_EQ(host->at("box/h (2).md")->contents, "mine");
  EXPECT_EQ(host->at("box/h.md")->contents, "theirs");
}

// A modification resent after its answer was lost looks at the host's
// bytes first; when they cannot be fetched, they may still be its own, and
// the upload waits rather than land beside them as a copy.
TEST_F(SyncEngineTest, AResentModificationWhoseHostBytesCannotBeFetchedWaitsInsteadOfMakingACopy) {
  host->addFile(kRoot, "log", "one\n");
  EXPECT_EQ(names(root()).size(), 1u);
  auto log = at(root(), "log");
  spill(engine().openContents(log.ino, false)->path, "two\n");
  host->loseAnswers(1);
  host->failFetches(1);
  ASSERT_TRUE(engine().commitContents(log.ino));
  engine().pushPending();
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"log"})) << "no copy of its own bytes";
  EXPECT_EQ(host->at("log")->contents, "two\n");
  EXPECT_EQ(at(root(), "log").state, ItemState::kSynced);
}

// Written again while an upload was on its way, whose answer was lost,
// and which the host then refused for good when it went again: the host's
// version holds what that upload sent, so the later write goes on it, and
// not beside it as a copy of the user's own bytes.
TEST_F(SyncEngineTest, AWriteQueuedBehindAnUploadThatReachedTheHostGoesOnItsVersion) {
  host->addFile(kRoot, "doc", "original");
  EXPECT_EQ(names(root()).size(), 1u);
  auto doc = at(root(), "doc");
  spill(engine().openContents(doc.ino, false)->path, "one");
  host->loseAnswers(1);
  host->hold(true);
  auto first = std::async(std::launch::async, [&] { return engine().commitContents(doc.ino); });
  ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("modify") > 0; }, 10));
  spill(engine().cachePath(doc.ino), "one, two");
  ASSERT_TRUE(engine().commitContents(doc.ino, SyncEngine::Sending::kBackground));
  host->hold(false);
  EXPECT_TRUE(first.get());
  ASSERT_EQ(host->at("doc")->contents, "one");
  host->refuseChanges(fileProviderError(NSFileProviderErrorCannotSynchronize), 1);
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"doc"})) << "no copy of the user's own bytes";
  EXPECT_EQ(host->at("doc")->contents, "one, two");
}

// An upload whose answer was lost landed beside another client's version
// as a copy, and the other client then deleted the file: the user's file
// is that copy, not one to make again.
TEST_F(SyncEngineTest, AnUploadThatLandedAsACopyOfAFileDeletedSinceIsNotMadeAgain) {
  auto id = host->addFile(kRoot, "doc", "original");
  EXPECT_EQ(names(root()).size(), 1u);
  auto doc = at(root(), "doc");
  ASSERT_TRUE(engine().openContents(doc.ino, false));
  host->setContents(id, "theirs");
  spill(engine().cachePath(doc.ino), "mine");
  host->loseAnswers(1);
  ASSERT_TRUE(engine().commitContents(doc.ino));  // kept queued: the host seems away
  ASSERT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"doc", "doc (conflict)"}));
  host->removeItem(id);
  engine().pushPending();
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"doc (conflict)"})) << "made once";
  auto mine = engine().item(doc.ino);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->id, *host->idAt("doc (conflict)"));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"doc (conflict)"}));
}

// A move the host refuses for good, while another client wrote the file:
// the host's report of that write came while the move was on its way and
// was passed over for it (a local change wins until the host took it), and
// the refusal brings no record of the host's. The item is asked for again,
// or it said synced with the bytes the host had before (seed 235).
TEST(SyncEngineRefusedMoveTest, AFileWrittenElsewhereWhileItsRefusedMoveWasOnItsWayTakesTheHostsNewBytes) {
  for (auto sending : {SyncEngine::Sending::kBackground, SyncEngine::Sending::kWaited}) {
    SCOPED_TRACE(sending == SyncEngine::Sending::kWaited ? "waited for" : "in the background");
    FreshReplica fresh;
    auto& host = fresh.host;
    auto id = host->addFile(kRoot, "doc", "old");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto root = engine.rootIno();
    auto doc = engine.lookup(root, "doc");
    ASSERT_TRUE(doc);
    ASSERT_TRUE(engine.openContents(doc->ino, false));
    host->hold(true);
    auto moved = std::async(std::launch::async,
                            [&] { return engine.rename(doc->ino, root, "renamed", sending, false); });
    bool reached = orvik::testing::waitFor([&] { return host->count("modify") == 1; }, 10);
    host->setContents(id, "theirs");
    EXPECT_TRUE(engine.syncChanges());
    host->refuseChanges(fileProviderError(NSFileProviderErrorCannotSynchronize), 1);
    host->hold(false);
    ASSERT_TRUE(reached);
    auto result = moved.get();
    EXPECT_EQ(result.has_value(), sending == SyncEngine::Sending::kBackground);
    EXPECT_TRUE(orvik::testing::waitFor([&] { return engine.pending()->empty(); }, 10));
    auto back = engine.lookup(root, "doc");
    ASSERT_TRUE(back) << "the move is put back";
    EXPECT_EQ(back->ino, doc->ino);

    ASSERT_TRUE(engine.syncChanges());
    auto contents = engine.openContents(doc->ino, false);
    ASSERT_TRUE(contents);
    EXPECT_EQ(slurp(contents->path), "theirs");
    EXPECT_EQ(engine.status(doc->ino)->state, SyncState::kSynced);
    EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"doc"}));
  }
}

// An upload whose answer was lost landed beside another client's version
// as a copy; written again and moved before it went again, the file is
// that copy, and what the cache holds now goes to it after. Left to the
// move, which carries no contents, the later write stayed here alone while
// the file said synced (seed 1830).
TEST_F(SyncEngineTest, AFileWhoseLostUploadLandedAsACopyAndWasWrittenAndMovedSinceSendsItsLaterBytes) {
  auto id = host->addFile(kRoot, "doc", "original");
  EXPECT_EQ(names(root()).size(), 1u);
  auto doc = at(root(), "doc");
  ASSERT_TRUE(engine().openContents(doc.ino, false));
  host->setContents(id, "theirs");
  spill(engine().cachePath(doc.ino), "mine");
  host->loseAnswers(1);
  ASSERT_TRUE(engine().commitContents(doc.ino));  // kept queued: the host seems away
  ASSERT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"doc", "doc (conflict)"}));
  host->setReachable(false);
  spill(engine().cachePath(doc.ino), "mine, later");
  ASSERT_TRUE(engine().commitContents(doc.ino, SyncEngine::Sending::kBackground));
  ASSERT_TRUE(engine().rename(doc.ino, root(), "moved", SyncEngine::Sending::kBackground, false));
  host->setReachable(true);
  EXPECT_TRUE(orvik::testing::waitFor(
      [&] {
        engine().pushPending();
        return engine().pending()->empty();
      },
      20));
  auto mine = engine().item(doc.ino);
  ASSERT_TRUE(mine);
  EXPECT_NE(mine->id, id) << "the user's file is the copy";
  ASSERT_TRUE(engine().syncChanges());
  std::optional<std::string> onHost;
  for (const auto& name : host->namesIn(kRoot))
    if (host->idAt(name) == mine->id) onHost = host->at(name)->contents;
  EXPECT_EQ(onHost, "mine, later");
  EXPECT_EQ(host->at("doc")->contents, "theirs");
  EXPECT_EQ(engine().status(doc.ino)->state, SyncState::kSynced);
}

// A file whose host item another client deleted goes again as a creation
// that may have reached the host: an earlier upload of it, its answer lost,
// may be beside the host's item as a copy. A file made here before that
// upload went, holding the same bytes by chance, is not that copy: the
// creation that goes in place of the upload knows when it first went.
TEST_F(SyncEngineTest, AFileMadeBeforeAnUploadWhoseItemWentIsNotTakenForItsCopy) {
  auto gone = host->addFile(kRoot, "a", "original");
  EXPECT_EQ(names(root()).size(), 1u);
  auto a = at(root(), "a");
  ASSERT_TRUE(write(root(), "b", "cut"));  // the other file, made first
  auto b = at(root(), "b");
  ASSERT_LT(a.ino, b.ino);
  spill(engine().openContents(a.ino, false)->path, "cut");
  host->loseAnswers(1);
  ASSERT_TRUE(engine().commitContents(a.ino));  // kept queued: the host seems away
  ASSERT_EQ(host->at("a")->contents, "cut");
  host->removeItem(gone);
  engine().pushPending();
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());

  auto other = engine().item(b.ino);
  ASSERT_TRUE(other) << "the other file is still here";
  EXPECT_EQ(other->name, "b");
  auto users = engine().item(a.ino);
  ASSERT_TRUE(users);
  EXPECT_NE(users->id, other->id) << "two files, two host items";
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(host->at("a")->contents, "cut");
  EXPECT_EQ(host->at("b")->contents, "cut");
}

// A file written, its upload landing without its answer, then removed: the
// deletion goes on the old base and is refused. The host's version holds
// what that upload sent, and the deletion goes on it; when the host cannot
// be asked for that version or its bytes at first, the deletion waits
// rather than bring the file back as someone else's change.
TEST(SyncEngineRefusedDeletionTest, ADeletionAfterAnUploadWhoseAnswerWasLostWaitsUntilTheHostsVersionIsKnown) {
  const struct {
    const char* what;
    void (*fail)(MemoryExtension&);
  } cases[] = {
      {"the host is asked at once", [](MemoryExtension&) {}},
      {"its item cannot be looked up at first", [](MemoryExtension& h) { h.failLookups(1); }},
      {"its bytes cannot be fetched at first", [](MemoryExtension& h) { h.failFetches(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    host->addFile(kRoot, "doc", "original");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto doc = engine.lookup(engine.rootIno(), "doc");
    ASSERT_TRUE(doc);
    spill(engine.openContents(doc->ino, false)->path, "mine");
    host->loseAnswers(1);
    ASSERT_TRUE(engine.commitContents(doc->ino));  // kept queued: the host seems away
    ASSERT_EQ(host->at("doc")->contents, "mine");
    c.fail(*host);
    ASSERT_TRUE(engine.remove(doc->ino, SyncEngine::Sending::kBackground));
    for (int round = 0; round < 3 && !engine.pending()->empty(); ++round) {
      engine.workingSetChanged();  // what was held goes at once
      engine.pushPending();
    }
    EXPECT_TRUE(engine.pending()->empty());
    EXPECT_TRUE(host->namesIn(kRoot).empty()) << "the user's deletion went";
    ASSERT_TRUE(engine.syncChanges());
    EXPECT_FALSE(engine.lookup(engine.rootIno(), "doc")) << "nothing comes back";
  }
}

// A move whose name another client took in the folder meanwhile: the free
// name must go with the move, or it clashes for ever.
TEST_F(SyncEngineTest, AMoveIntoANameTakenOnTheHostGoesUnderAFreeName) {
  host->addFile(kRoot, "f.txt", "mine");
  auto box = host->addFolder(kRoot, "box");
  EXPECT_EQ(names(root()).size(), 2u);
  host->setReachable(false);
  ASSERT_TRUE(engine().rename(at(root(), "f.txt").ino, at(root(), "box").ino, "f.txt"));
  host->setReachable(true);
  host->addFile(box, "f.txt", "theirs");
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(engine().refusedChanges()->empty());
  EXPECT_EQ(host->at("box/f.txt")->contents, "theirs");
  ASSERT_TRUE(host->at("box/f (2).txt"));
  EXPECT_EQ(host->at("box/f (2).txt")->contents, "mine");
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"box"}));
}

// Moved here while another client renamed it where it was: the move,
// sent without its name, keeps the host's name, which clashes where it
// goes although the name here is free there. It goes again with the name
// the user sees, rather than clash for ever.
TEST_F(SyncEngineTest, AMoveOfAnItemRenamedOnTheHostGoesWithTheNameItHasHere) {
  auto box = host->addFolder(kRoot, "box");
  host->addFile(box, "g.txt", "mine");
  host->addFile(kRoot, "h.md", "theirs");
  EXPECT_EQ(names(root()).size(), 2u);
  auto boxIno = at(root(), "box").ino;
  EXPECT_EQ(names(boxIno).size(), 1u);
  host->setReachable(false);
  ASSERT_TRUE(engine().rename(at(boxIno, "g.txt").ino, root(), "g.txt"));
  host->moveItem(*host->idAt("box/g.txt"), box, "h.md");
  host->setReachable(true);
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(engine().refusedChanges()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"box", "g.txt", "h.md"}));
  EXPECT_EQ(host->at("g.txt")->contents, "mine");
  EXPECT_EQ(host->at("h.md")->contents, "theirs");
  EXPECT_TRUE(host->namesIn(box).empty());
}

// mv A C; mkdir A; mv C A/B (or A/C), all while the host is away: the new
// folder A needs the host's A renamed first, and that rename cannot go to
// where the item is now (inside the new A). It goes to C, the place the
// user gave it then (under a free name when another client took C
// meanwhile), and the rest follows with the user's names, instead of each
// waiting for the other.
TEST(SyncEngineMoveTest, ARenameWhoseItemMovedIntoAFolderMadeOverItsOldNameGoesFirst) {
  for (bool theirs : {false, true}) {
    for (std::string last : {"B", "C"}) {
      SCOPED_TRACE(std::string(theirs ? "another client made C" : "C is free") + ", then A/" + last);
      FreshReplica fresh;
      auto& host = fresh.host;
      auto a = host->addFolder(kRoot, "A");
      host->addFile(a, "f.txt", "mine");
      auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
      ASSERT_TRUE(opened);
      SyncEngine& engine = **opened;
      auto root = engine.rootIno();
      auto folder = engine.lookup(root, "A");
      ASSERT_TRUE(folder);
      ASSERT_TRUE(engine.list(folder->ino));
      host->setReachable(false);
      ASSERT_TRUE(engine.rename(folder->ino, root, "C"));
      auto made = engine.makeFolder(root, "A");
      ASSERT_TRUE(made);
      ASSERT_TRUE(engine.rename(folder->ino, made->ino, last));
      if (theirs) host->addFile(kRoot, "C", "theirs");
      host->setReachable(true);
      engine.pushPending();
      EXPECT_TRUE(engine.pending()->empty());
      EXPECT_TRUE(engine.refusedChanges()->empty());
      EXPECT_EQ(host->namesIn(kRoot), theirs ? (std::vector<std::string>{"A", "C"}) : (std::vector<std::string>{"A"}));
      ASSERT_TRUE(host->at("A/" + last + "/f.txt"));
      EXPECT_EQ(host->at("A/" + last + "/f.txt")->contents, "mine");
      EXPECT_EQ(*host->idAt("A/" + last), a) << "the host's folder, moved, not made again";
      ASSERT_TRUE(engine.syncChanges());
      auto there = engine.lookup(made->ino, last);
      EXPECT_TRUE(there && there->ino == folder->ino) << "the name here stays the user's";
      if (theirs) {
        EXPECT_EQ(host->at("C")->contents, "theirs");
      }
    }
  }
}

// mv C A/A, and another client deletes A before the move goes: A comes
// back as a creation, for what was moved into it. The creation of A in the
// root shares no place with the move (C out of the root, A into A), and
// neither waits for the other.
TEST_F(SyncEngineTest, AFolderMadeAgainForAMoveIntoItGoesBeforeTheMove) {
  auto a = host->addFolder(kRoot, "A");
  EXPECT_EQ(names(root()).size(), 1u);
  auto folderA = at(root(), "A");
  EXPECT_TRUE(names(folderA.ino).empty());
  auto c = engine().makeFolder(root(), "C");
  ASSERT_TRUE(c);
  engine().pushPending();
  ASSERT_TRUE(host->at("C"));
  host->setReachable(false);
  ASSERT_TRUE(engine().rename(c->ino, folderA.ino, "A"));
  host->removeItem(a);
  host->setReachable(true);
  ASSERT_TRUE(engine().syncChanges());
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(engine().refusedChanges()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"A"}));
  ASSERT_TRUE(host->at("A/A"));
  EXPECT_EQ(names(at(root(), "A").ino), (std::vector<std::string>{"A"}));
}

// The host takes a change and dies before it answers: the change is sent
// again, and must do no harm the second time.
TEST_F(SyncEngineTest, AChangeResentAfterItsAnswerWasLostDoesNoHarmTwice) {
  host->addFile(kRoot, "log", "one\n");
  host->addFile(kRoot, "doomed", "d");
  EXPECT_EQ(names(root()).size(), 2u);

  host->loseAnswers(1);
  ASSERT_TRUE(write(root(), "made", "new"));  // kept queued: the host seems away
  auto dir = engine().makeFolder(root(), "dir");
  ASSERT_TRUE(dir);
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(engine().refusedChanges()->empty()) << "no false refusal";
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"dir", "doomed", "log", "made"})) << "no duplicate";

  auto log = at(root(), "log");
  spill(engine().openContents(log.ino, false)->path, "one\ntwo\n");
  host->loseAnswers(1);
  ASSERT_TRUE(engine().commitContents(log.ino));
  engine().pushPending();
  EXPECT_EQ(host->at("log")->contents, "one\ntwo\n");
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"dir", "doomed", "log", "made"})) << "no conflict copy";
  EXPECT_EQ(at(root(), "log").version.contentVersion, "2");

  host->loseAnswers(1);
  ASSERT_TRUE(engine().remove(at(root(), "doomed").ino));
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());

  // Made, its answer lost, then removed before anyone knew its identifier.
  host->loseAnswers(1);
  ASSERT_TRUE(write(root(), "brief", "b"));
  ASSERT_TRUE(engine().remove(at(root(), "brief").ino));
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"dir", "log", "made"})) << "nothing comes back";
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"dir", "log", "made"}));
}

TEST_F(SyncEngineTest, ACreationRemovedWhileOnItsWayWithItsAnswerLostLeavesNothingOnTheHost) {
  EXPECT_TRUE(names(root()).empty());
  auto made = engine().createFile(root(), "brief");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "b");
  host->loseAnswers(1);
  host->hold(true);
  auto closed = std::async(std::launch::async, [&] { return engine().commitContents(made->ino); });
  ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("create") == 1; }, 10));
  auto removed = std::async(std::launch::async, [&] { return engine().remove(made->ino); });
  host->hold(false);
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(removed.get());
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(host->namesIn(kRoot).empty());
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_TRUE(names(root()).empty());
}

// A file removed here while its creation's answer was lost is looked for
// on the host, to be deleted there. A listing made meanwhile may have shown
// the host's item as a file of its own (after a stop of the service), which
// the user then wrote to: that file is the item now, and what the user
// wrote reaches the host.
TEST_F(SyncEngineTest, ALostCreationRemovedHereThatTheUserWroteToSinceUnderAListedFileStays) {
  EXPECT_TRUE(names(root()).empty());
  host->loseAnswers(1);
  ASSERT_TRUE(write(root(), "notes", "first"));  // kept queued: the host seems away
  ASSERT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"notes"}));
  host->setReachable(false);
  ASSERT_TRUE(engine().remove(at(root(), "notes").ino, SyncEngine::Sending::kBackground));
  // Where the creation went is known no more once the service stops: the
  // host's item shows as a file of its own.
  reopen();
  host->setReachable(true);
  ASSERT_TRUE(engine().syncChanges());
  auto listed = at(root(), "notes");
  spill(engine().openContents(listed.ino, false)->path, "mine");
  ASSERT_TRUE(engine().commitContents(listed.ino, SyncEngine::Sending::kBackground));
  engine().pushPending();
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  ASSERT_TRUE(host->at("notes")) << "the file the user wrote to is on the host";
  EXPECT_EQ(host->at("notes")->contents, "mine");
  EXPECT_EQ(names(root()), (std::vector<std::string>{"notes"}));
}


// Removed while its creation was on its way, which the host then refused
// for good: it never reached the host, so it is deleted here alone; a
// deletion of the identifier it has here would be refused and bring it back.
TEST_F(SyncEngineTest, ACreationRefusedAfterItsFileWasRemovedSendsNoDeletion) {
  auto made = engine().createFile(root(), "swap");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "s");
  host->refuseChanges(fileProviderError(NSFileProviderErrorCannotSynchronize), 1);
  host->hold(true);
  ASSERT_TRUE(engine().commitContents(made->ino, SyncEngine::Sending::kBackground));
  bool reached = orvik::testing::waitFor([&] { return host->count("create") == 1; }, 10);
  auto removed = engine().remove(made->ino, SyncEngine::Sending::kBackground);
  host->hold(false);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(orvik::testing::waitFor(
      [&] {
        engine().pushPending();
        return engine().pending()->empty();
      },
      20));
  EXPECT_EQ(host->count("delete"), 0u);
  EXPECT_TRUE(host->namesIn(kRoot).empty());
  EXPECT_TRUE(names(root()).empty());
  EXPECT_TRUE(engine().refusedChanges()->empty());
}


// A folder made and removed here while its creation was refused, where the
// host now has a folder of that name that the replica knew before under
// another name (another client renamed it there): the look for what the
// creation made does not take that folder for its own, and nothing of it is
// deleted, here or on the host (seed 22 deleted it with a file inside).
TEST_F(SyncEngineTest, ARemovedFolderCreationTakesNoFolderKnownBeforeForItsOwn) {
  auto theirs = host->addFolder(kRoot, "old");
  ASSERT_TRUE(engine().syncChanges());
  ASSERT_EQ(names(root()), (std::vector<std::string>{"old"}));
  host->moveItem(theirs, kRoot, "new");
  host->refuseChanges(fileProviderError(NSFileProviderErrorCannotSynchronize), 1);
  host->hold(true);
  auto made = engine().makeFolder(root(), "new", SyncEngine::Sending::kBackground);
  ASSERT_TRUE(made);
  bool reached = orvik::testing::waitFor([&] { return host->count("create") == 1; }, 10);
  auto removed = engine().remove(made->ino, SyncEngine::Sending::kBackground);
  host->hold(false);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(orvik::testing::waitFor(
      [&] {
        engine().pushPending();
        return engine().pending()->empty();
      },
      20));
  EXPECT_EQ(host->count("delete"), 0u);
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"new"}));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"new"}));
}
// A file whose creation is on its way is moved into a folder and written
// again here, and another client deletes that folder meanwhile: the folder
// comes back with the file in it, and the move and the new bytes go after
// the creation's answer, which holds the file as it was when it went. They
// were dropped as carried by a creation to come, which never came (seed
// 1077: the file went back where its creation had gone, taken to hold the
// host's bytes, and what the user wrote was lost).
TEST_F(SyncEngineTest, ACreationOnItsWayMovedIntoAFolderTheHostLosesKeepsWhatWasDoneToItSince) {
  host->addFolder(kRoot, "docs");
  ASSERT_TRUE(engine().syncChanges());
  auto docs = at(root(), "docs");
  auto made = engine().createFile(root(), "draft");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "first");
  // Held before the creation is queued: a sender the close wakes could
  // otherwise take it, and its answer come, first.
  host->holdCreationAnswers(true);
  ASSERT_TRUE(engine().commitContents(made->ino, SyncEngine::Sending::kBackground));
  auto sending = std::async(std::launch::async, [&] { engine().pushPending(); });
  bool reached = orvik::testing::waitFor([&] { return host->idAt("draft").has_value(); }, 10);
  if (reached) {
    EXPECT_TRUE(engine().rename(made->ino, docs.ino, "moved", SyncEngine::Sending::kBackground));
    spill(engine().openContents(made->ino, false)->path, "mine");
    EXPECT_TRUE(engine().commitContents(made->ino, SyncEngine::Sending::kBackground));
    host->removeItem(docs.id);
    EXPECT_TRUE(engine().syncChanges());
  }
  host->holdCreationAnswers(false);
  sending.get();
  ASSERT_TRUE(reached);
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"docs"}));
  ASSERT_TRUE(host->at("docs/moved"));
  EXPECT_EQ(host->at("docs/moved")->contents, "mine");
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"docs"}));
  auto moved = at(at(root(), "docs").ino, "moved");
  EXPECT_EQ(moved.ino, made->ino);
  EXPECT_EQ(moved.id, *host->idAt("docs/moved"));
  EXPECT_EQ(slurp(engine().cachePath(moved.ino)), "mine");
}

// A creation whose answer was lost, renamed on the host by another client
// before it goes again: it is found by its bytes, not made twice.
TEST_F(SyncEngineTest, ACreationRenamedElsewhereWhileItsAnswerWasLostIsNotMadeTwice) {
  auto made = engine().createFile(root(), "draft");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "b");
  host->loseAnswers(1);
  host->holdCreationAnswers(true);
  auto closed = std::async(std::launch::async, [&] { return engine().commitContents(made->ino); });
  bool reached = orvik::testing::waitFor([&] { return host->idAt("draft").has_value(); }, 10);
  if (reached) host->moveItem(*host->idAt("draft"), kRoot, "final");
  host->holdCreationAnswers(false);
  ASSERT_TRUE(reached);
  EXPECT_TRUE(closed.get());
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"final"}));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"final"}));
  EXPECT_EQ(slurp(engine().cachePath(at(root(), "final").ino)), "b");
}

// A creation that went while the host was away, moved here before it goes
// again, looks for what its attempt may have made where that attempt went.
// A file the user made there since, holding the same bytes by chance (two
// files cut to the same first bytes) and already on the host, is not that:
// its host item is its own creation's, and taking it handed the user's
// other file to this one (seed 1433).
TEST_F(SyncEngineTest, AnUncertainCreationTakesNoFileMadeHereSinceForWhatItsAttemptMade) {
  auto box = host->addFolder(kRoot, "box");
  ASSERT_TRUE(engine().syncChanges());
  auto boxIno = at(root(), "box").ino;
  ASSERT_TRUE(engine().list(boxIno));
  host->setReachable(false);
  auto first = engine().createFile(root(), "first");
  ASSERT_TRUE(first);
  spill(engine().cachePath(first->ino), "same");
  ASSERT_TRUE(engine().commitContents(first->ino, SyncEngine::Sending::kBackground));
  engine().pushPending();
  ASSERT_EQ(host->count("create"), 1u) << "the attempt went, with no answer";
  auto second = engine().createFile(root(), "second");
  ASSERT_TRUE(second);
  spill(engine().cachePath(second->ino), "same");
  ASSERT_TRUE(engine().commitContents(second->ino, SyncEngine::Sending::kBackground));
  ASSERT_TRUE(engine().rename(first->ino, boxIno, "first", SyncEngine::Sending::kBackground));
  host->setReachable(true);
  for (int i = 0; i < 4 && !engine().pending()->empty(); ++i) engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"box", "second"}));
  EXPECT_EQ(host->namesIn(box), (std::vector<std::string>{"first"}));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"box", "second"}));
  EXPECT_EQ(at(root(), "second").ino, second->ino) << "the user's other file stays itself";
  EXPECT_EQ(at(boxIno, "first").ino, first->ino);
  EXPECT_NE(at(root(), "second").id, at(boxIno, "first").id);
}

// A creation whose answer was lost, renamed or moved here before it goes
// again: the host has the file where the first attempt went, and the
// creation that goes instead finds it there. It is renamed on the host
// (not made a second time under the new name), or deleted there when the
// user removed it too; also after an attempt whose look was cut short
// before it went (it went nowhere, and where the first one went is still
// where to look).
TEST(SyncEngineCreationTest, ACreationRenamedHereWhileItsAnswerWasLostIsNotMadeTwice) {
  const struct {
    const char* what;
    bool intoBox;
    bool removed;
    std::vector<std::string> root, box;  // the host's names at the end
    bool notListed = false;  // the first look for it fails: its new folder cannot be listed
  } cases[] = {
      {"renamed in its folder", false, false, {"box", "final"}, {}},
      {"moved into another folder", true, false, {"box"}, {"final"}},
      {"moved, then removed", true, true, {"box"}, {}},
      {"moved, the first look for it cut short", true, false, {"box"}, {"final"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    auto box = host->addFolder(kRoot, "box");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto boxIno = engine.lookup(engine.rootIno(), "box");
    ASSERT_TRUE(boxIno);
    auto made = engine.createFile(engine.rootIno(), "draft");
    ASSERT_TRUE(made);
    spill(engine.cachePath(made->ino), "b");
    host->loseAnswers(1);
    ASSERT_TRUE(engine.commitContents(made->ino));  // kept queued: the host seems away
    ASSERT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"box", "draft"}));

    ASSERT_TRUE(engine.rename(made->ino, c.intoBox ? boxIno->ino : engine.rootIno(), "final"));
    // A look cut short keeps where the first attempt went: it is still to
    // be looked at.
    if (c.notListed) host->failListings(1);
    if (c.removed) {
      ASSERT_TRUE(engine.remove(made->ino, SyncEngine::Sending::kBackground));
    }
    engine.pushPending();
    engine.pushPending();
    EXPECT_TRUE(engine.pending()->empty());
    EXPECT_EQ(host->namesIn(kRoot), c.root);
    EXPECT_EQ(host->namesIn(box), c.box);
    ASSERT_TRUE(engine.syncChanges());
    if (c.removed) {
      EXPECT_FALSE(engine.item(made->ino));
      continue;
    }
    auto mine = engine.item(made->ino);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->id, *host->idAt(c.intoBox ? "box/final" : "final"));
    EXPECT_EQ(host->at(c.intoBox ? "box/final" : "final")->contents, "b");
  }
}

// A creation whose answer was lost, moved here into another folder before
// it goes again, while another client deleted the folder the attempt went
// to: whatever the attempt made there went with that folder, and the file
// is made where it is now. The folder it is in now is not taken for gone
// from the host (made again, with nothing of what the host has in it).
TEST_F(SyncEngineTest, ACreationWhoseFirstFolderTheHostLostIsMadeWhereItIsNow) {
  auto old = host->addFolder(kRoot, "old");
  auto box = host->addFolder(kRoot, "box");
  host->addFile(box, "kept", "k");
  const auto oldIno = at(root(), "old").ino;
  const auto boxIno = at(root(), "box").ino;
  const auto keptIno = at(boxIno, "kept").ino;
  auto made = engine().createFile(oldIno, "draft");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "b");
  host->loseAnswers(1);
  ASSERT_TRUE(engine().commitContents(made->ino));  // kept queued: the host seems away
  ASSERT_EQ(host->namesIn(old), (std::vector<std::string>{"draft"}));
  host->removeItem(old);

  ASSERT_TRUE(engine().rename(made->ino, boxIno, "draft"));
  engine().pushPending();
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->idAt("box"), box);
  EXPECT_EQ(host->namesIn(box), (std::vector<std::string>{"draft", "kept"}));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(boxIno), (std::vector<std::string>{"draft", "kept"}));
  EXPECT_EQ(engine().item(made->ino)->id, *host->idAt("box/draft"));
  // The folder and what the replica knew in it stayed as they were.
  EXPECT_EQ(at(boxIno, "kept").ino, keptIno);
  EXPECT_EQ(logLine("sync: the folder of"), "");
  for (const auto& call : host->calls()) EXPECT_FALSE(call.ends_with(" box folder")) << call;
}

// The host's changes report a creation whose answer was lost before the
// creation is sent again: the folder shows it once, and a removal then
// reaches the host.
TEST_F(SyncEngineTest, ACreationWhoseAnswerWasLostShowsOnceWhenTheHostReportsIt) {
  EXPECT_TRUE(names(root()).empty());
  for (bool removeIt : {false, true}) {
    SCOPED_TRACE(removeIt ? "then removed" : "kept");
    std::string name = removeIt ? "brief" : "kept";
    host->loseAnswers(1);
    ASSERT_TRUE(write(root(), name, "bytes"));
    ASSERT_TRUE(engine().syncChanges());
    auto shown = names(root());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), name), 1) << "no second entry of one name";
    if (removeIt) {
      ASSERT_TRUE(engine().remove(at(root(), name).ino));
    }
    engine().workingSetChanged();
    engine().pushPending();
    ASSERT_TRUE(engine().syncChanges());
    EXPECT_TRUE(engine().pending()->empty());
  }
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(names(root()), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(at(root(), "kept").id, *host->idAt("kept"));
}

TEST_F(SyncEngineTest, AFullStoreStillTakesDeletionsRenamesAndNewFolders) {
  host->addFile(kRoot, "big", "b");
  host->addFile(kRoot, "other", "o");
  EXPECT_EQ(names(root()).size(), 2u);
  host->setQuotaExceeded(true);
  auto big = at(root(), "big");
  spill(engine().openContents(big.ino, false)->path, "even bigger");
  EXPECT_EQ(errnoFor(engine().commitContents(big.ino).error()), EDQUOT);
  EXPECT_TRUE(engine().rename(at(root(), "other").ino, root(), "renamed"));
  EXPECT_TRUE(engine().makeFolder(root(), "folder"));
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"big", "folder", "renamed"}));
  // The file whose contents wait for room is removed: that frees it.
  EXPECT_TRUE(engine().remove(big.ino));
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"folder", "renamed"}));
}

TEST_F(SyncEngineTest, AFolderRemovedHereIsKeptWhenTheHostHasSomethingInItNotSeenHere) {
  auto filled = host->addFolder(kRoot, "filled");
  host->addFolder(kRoot, "empty");
  auto filledIno = at(root(), "filled").ino;
  EXPECT_TRUE(names(filledIno).empty());
  // Another client writes into it; this side has not heard of it yet.
  host->addFile(filled, "theirs", "not the user's to lose");
  // The host would take the folder's contents with it.
  auto removed = engine().remove(filledIno);
  ASSERT_FALSE(removed);
  EXPECT_EQ(errnoFor(removed.error()), ENOTEMPTY);
  EXPECT_TRUE(engine().remove(at(root(), "empty").ino));
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"filled"}));
  EXPECT_EQ(host->at("filled/theirs")->contents, "not the user's to lose");
  EXPECT_EQ(names(root()), (std::vector<std::string>{"filled"}));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(filledIno), (std::vector<std::string>{"theirs"}));
  EXPECT_TRUE(engine().pending()->empty());
}

TEST_F(SyncEngineTest, ACreationCutShortByAStopIsSentWhenTheReplicaOpensAgain) {
  EXPECT_TRUE(names(root()).empty());
  auto made = engine().createFile(root(), "half");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "written before the stop");
  auto lost = engine().createFile(root(), "lost");
  ASSERT_TRUE(lost);
  ::unlink(engine().cachePath(lost->ino).c_str());  // stopped before its cache file was made
  reopen();
  EXPECT_EQ(engine().pending()->size(), 1u);
  engine().pushPending();
  EXPECT_EQ(host->at("half")->contents, "written before the stop");
  EXPECT_EQ(names(root()), (std::vector<std::string>{"half"}));
}

TEST_F(SyncEngineTest, AChangeSetMadeBeforeALocalChangeWasTakenDoesNotUndoIt) {
  EXPECT_TRUE(names(root()).empty());
  ASSERT_TRUE(write(root(), ".part.tmp", "contents"));
  // The change set is made now, while the file has its temporary name, and
  // comes back after the rename was taken.
  host->holdChanges(true);
  auto changes = std::async(std::launch::async, [&] { return engine().syncChanges(); });
  ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("changes") == 1; }, 10));
  ASSERT_TRUE(engine().rename(at(root(), ".part.tmp").ino, root(), "final"));
  host->holdChanges(false);
  ASSERT_TRUE(changes.get());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"final"}));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"final"}));
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"final"}));
}

// A temporary file renamed while its creation is on its way: the host's
// changes name the new item under the temporary name before the answer
// does, and the replica must not take it for another item of that name.
TEST_F(SyncEngineTest, ACreationTheHostReportsBeforeItsAnswerIsNotShownAgainUnderItsOldName) {
  EXPECT_TRUE(names(root()).empty());
  auto made = engine().createFile(root(), ".part.tmp");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "contents");
  host->holdCreationAnswers(true);
  auto closed = std::async(std::launch::async, [&] { return engine().commitContents(made->ino); });
  ASSERT_TRUE(orvik::testing::waitFor([&] { return host->namesIn(kRoot) == std::vector<std::string>{".part.tmp"}; }, 10));
  auto renamed = std::async(std::launch::async, [&] { return engine().rename(made->ino, root(), "final"); });
  ASSERT_TRUE(orvik::testing::waitFor([&] { return names(root()) == std::vector<std::string>{"final"}; }, 10));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"final"})) << "the temporary name came back";
  host->holdCreationAnswers(false);
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(renamed.get());
  engine().pushPending();
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"final"}));
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"final"}));
  EXPECT_EQ(at(root(), "final").id, *host->idAt("final"));
}

// Another client makes an item of the same name while a creation is on
// its way: the host's changes name it before the answer comes, and it is
// left out as likely the one made here. The answer is lost, and the user
// removes the file before it is sent again; the look for it on the host
// finds other bytes there, so the creation never reached it. The host's
// item is then shown, though no later change names it: also when the
// service stopped and started again in between, which the note of what
// was left out outlives.
TEST(SyncEngineLeftOutTest, AHostItemLeftOutForACreationOnItsWayShowsWhenTheCreationWasAnother) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the service started again in between" : "the service ran on");
    FreshReplica fresh;
    auto& host = fresh.host;
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    std::unique_ptr<SyncEngine> engine = std::move(*opened);
    auto names = [&] {
      std::vector<std::string> result;
      for (const auto& item : engine->list(engine->rootIno()).value_or(std::vector<ReplicaItem>{}))
        result.push_back(item.name);
      return result;
    };
    EXPECT_TRUE(names().empty());
    auto made = engine->createFile(engine->rootIno(), "shared");
    ASSERT_TRUE(made);
    spill(engine->cachePath(made->ino), "mine");
    host->hold(true);
    auto closed = std::async(std::launch::async, [&] { return engine->commitContents(made->ino); });
    ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("create") == 1; }, 10));
    auto theirs = host->addFile(kRoot, "shared", "theirs");
    ASSERT_TRUE(engine->syncChanges());
    EXPECT_EQ(names(), (std::vector<std::string>{"shared"}));
    EXPECT_EQ(engine->lookup(engine->rootIno(), "shared")->ino, made->ino)
        << "left out while the creation is on its way";
    host->setReachable(false);
    host->hold(false);
    EXPECT_TRUE(closed.get()) << "kept queued while the host is away";
    if (restart) {
      engine.reset();
      auto again = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
      ASSERT_TRUE(again);
      engine = std::move(*again);
    }
    ASSERT_TRUE(engine->remove(made->ino));
    host->setReachable(true);
    engine->pushPending();
    EXPECT_TRUE(engine->pending()->empty());
    ASSERT_TRUE(engine->syncChanges());
    EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"shared"}));
    EXPECT_EQ(host->at("shared")->contents, "theirs");
    EXPECT_EQ(names(), (std::vector<std::string>{"shared"}));
    ASSERT_TRUE(engine->lookup(engine->rootIno(), "shared"));
    EXPECT_EQ(engine->lookup(engine->rootIno(), "shared")->id, theirs);
  }
}

// A host takes the creation of a folder under a name it has a folder of as
// that folder, and its answer does not say so. What another client put in
// it came with reports that passed over it, its folder unknown here then:
// the folder is listed once the answer names it, when a report had named
// it first (left out for the creation, which may have reached the host
// already), or when it was made in a folder not listed here yet.
TEST(SyncEngineFolderCreationTest, AFolderTheHostHadAlreadyShowsWhatIsInIt) {
  const struct {
    const char* what;
    bool inFolderNotListed;  // made in "docs" while the host was away, before "docs" was listed
    bool restart;            // the service starts again between the report and the answer
  } cases[] = {
      {"left out by a report, its first answer lost", false, false},
      {"left out by a report, the service started again since", false, true},
      {"made in a folder not listed yet", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    host->takeFolderCreationsByName(true);
    auto docs = host->addFolder(kRoot, "docs");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    std::unique_ptr<SyncEngine> engine = std::move(*opened);
    auto names = [&](std::int64_t folder) {
      std::vector<std::string> result;
      for (const auto& item : engine->list(folder).value_or(std::vector<ReplicaItem>{})) result.push_back(item.name);
      return result;
    };
    EXPECT_EQ(names(engine->rootIno()), (std::vector<std::string>{"docs"}));
    auto docsIno = engine->lookup(engine->rootIno(), "docs")->ino;
    std::int64_t parentIno = engine->rootIno();
    if (c.inFolderNotListed) {
      // Another client made docs/shared/theirs; here "docs" was never
      // looked into when the user makes a folder of that name in it.
      host->addFile(host->addFolder(docs, "shared"), "theirs", "t");
      ASSERT_TRUE(engine->syncChanges());
      parentIno = docsIno;
      host->setReachable(false);
      ASSERT_TRUE(engine->makeFolder(parentIno, "shared"));
      host->setReachable(true);
    } else {
      // The creation reaches the host, its answer does not come back; then
      // another client puts something into the folder.
      host->loseAnswers(1);
      ASSERT_TRUE(engine->makeFolder(parentIno, "shared"));
      ASSERT_EQ(host->count("create"), 1u);
      host->addFile(*host->idAt("shared"), "theirs", "t");
      ASSERT_TRUE(engine->syncChanges());
      if (c.restart) {
        engine.reset();
        auto again = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
        ASSERT_TRUE(again);
        engine = std::move(*again);
      }
    }
    engine->pushPending();
    EXPECT_TRUE(engine->pending()->empty());
    auto shared = engine->lookup(parentIno, "shared");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->id, *host->idAt(c.inFolderNotListed ? "docs/shared" : "shared"));
    EXPECT_EQ(names(shared->ino), (std::vector<std::string>{"theirs"}));
    EXPECT_EQ(host->namesIn(shared->id), (std::vector<std::string>{"theirs"}));
  }
}

// The host takes a folder's creation as the folder it has of that name,
// which the replica knows already as another row: here one whose rename
// the host refused for good, kept beside the user's new folder of its old
// name. The new folder is that one, and what the replica never listed in
// it shows.
TEST_F(SyncEngineTest, AFolderCreationAnsweredWithAFolderKnownHereShowsWhatIsInIt) {
  host->takeFolderCreationsByName(true);
  auto docs = host->addFolder(kRoot, "docs");
  host->addFile(docs, "theirs", "t");
  EXPECT_EQ(names(root()), (std::vector<std::string>{"docs"}));
  const auto docsIno = at(root(), "docs").ino;
  host->refuseName("old", fileProviderError(NSFileProviderErrorCannotSynchronize));
  host->setReachable(false);
  ASSERT_TRUE(engine().rename(docsIno, root(), "old"));
  auto made = engine().makeFolder(root(), "docs");
  ASSERT_TRUE(made);
  host->setReachable(true);
  engine().pushPending();
  engine().pushPending();
  auto mine = engine().item(made->ino);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->id, docs);
  EXPECT_EQ(names(made->ino), (std::vector<std::string>{"theirs"}));
}

// A creation sent to a host that went away on the way may have reached it;
// the file is then moved into a folder, which sends its creation anew as
// another change. An item another client makes under the file's old name
// is no longer taken for it.
TEST_F(SyncEngineTest, ACreationSentAgainElsewhereNoLongerHidesTheHostsItemOfItsOldName) {
  auto docs = host->addFolder(kRoot, "docs");
  EXPECT_EQ(names(root()), (std::vector<std::string>{"docs"}));
  auto docsIno = at(root(), "docs").ino;
  EXPECT_TRUE(names(docsIno).empty());
  auto made = engine().createFile(root(), "shared");
  ASSERT_TRUE(made);
  spill(engine().cachePath(made->ino), "mine");
  host->hold(true);
  auto closed = std::async(std::launch::async, [&] { return engine().commitContents(made->ino); });
  ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("create") == 1; }, 10));
  host->setReachable(false);
  host->hold(false);
  EXPECT_TRUE(closed.get()) << "kept queued while the host is away";
  ASSERT_TRUE(engine().rename(made->ino, docsIno, "shared"));
  host->setReachable(true);
  auto theirs = host->addFile(kRoot, "shared", "theirs");
  ASSERT_TRUE(engine().syncChanges());
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(root()), (std::vector<std::string>{"docs", "shared"}));
  EXPECT_EQ(at(root(), "shared").id, theirs);
  EXPECT_EQ(names(docsIno), (std::vector<std::string>{"shared"}));
  EXPECT_EQ(host->at("docs/shared")->contents, "mine");
  (void)docs;
}

TEST_F(SyncEngineTest, TheBackgroundThreadFollowsSignalsAndSendsTheQueueWhenTheHostIsBack) {
  EXPECT_TRUE(names(root()).empty());
  host->setReachable(false);
  ASSERT_TRUE(engine().makeFolder(root(), "queued"));
  engine().start({std::chrono::milliseconds(20), std::chrono::milliseconds(10)});
  host->addFile(kRoot, "remote", "r");
  host->setReachable(true);
  engine().workingSetChanged();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         (names(root()).size() != 2 || !host->at("queued").has_value()))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  engine().stop();
  EXPECT_EQ(names(root()), (std::vector<std::string>{"queued", "remote"}));
  EXPECT_TRUE(host->at("queued").has_value());
}

// After a conflict the user's file becomes the host's copy of what was
// sent, found by its bytes; another file here that holds the same bytes by
// chance (cut to the same first bytes, made before the upload went) is not
// that copy, or the user's other file is handed to this one and its bytes
// are replaced by this one's later writes.
TEST(SyncEngineConflictTest, AnotherFileHoldingTheBytesSentIsNotTakenForTheHostsCopyOfThem) {
  const struct {
    const char* what;
    bool away;  // the first attempt finds the host away, and goes again later
  } cases[] = {
      {"the upload answered at once", false},
      {"the upload sent again after the host was away", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshReplica fresh;
    auto& host = fresh.host;
    auto logId = host->addFile(kRoot, "log", "one\n");
    host->addFile(kRoot, "notes", "two\n");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto log = engine.lookup(engine.rootIno(), "log");
    auto notes = engine.lookup(engine.rootIno(), "notes");
    ASSERT_TRUE(log && notes);
    ASSERT_LT(log->ino, notes->ino) << "the other file is the later one here";
    // The other file is cut to "t", as the user's will be.
    spill(engine.openContents(notes->ino, false)->path, "t");
    ASSERT_TRUE(engine.commitContents(notes->ino));
    ASSERT_EQ(host->at("notes")->contents, "t");

    spill(engine.openContents(log->ino, false)->path, "t");
    if (c.away) {
      host->setReachable(false);
      ASSERT_TRUE(engine.commitContents(log->ino, SyncEngine::Sending::kBackground));
      engine.pushPending();
      ASSERT_FALSE(engine.pending()->empty());
      // Written again before it went.
      spill(engine.cachePath(log->ino), "later\n");
      ASSERT_TRUE(engine.commitContents(log->ino, SyncEngine::Sending::kBackground));
      host->setContents(logId, "theirs\n");
      host->setReachable(true);
      engine.pushPending();
    } else {
      host->setContents(logId, "theirs\n");
      ASSERT_TRUE(engine.commitContents(log->ino));
    }
    ASSERT_TRUE(engine.pending()->empty());
    const std::string mine = c.away ? "later\n" : "t";

    EXPECT_EQ(host->at("notes")->contents, "t") << "the other file keeps its bytes on the host";
    EXPECT_EQ(host->at("log")->contents, "theirs\n");
    auto other = engine.item(notes->ino);
    ASSERT_TRUE(other) << "the other file is still here";
    EXPECT_EQ(other->name, "notes");
    auto users = engine.item(log->ino);
    ASSERT_TRUE(users);
    EXPECT_NE(users->id, other->id);
    ASSERT_TRUE(host->at(users->name)) << users->name;
    EXPECT_EQ(host->at(users->name)->contents, mine) << "the user's file is the copy of what it sent";
  }
}

// A writer counts from the moment its contents are chosen: a change from
// the host listed before the writer has its descriptor open must not drop
// the cache file it is about to open, or what it writes goes to a file
// nobody has.
TEST(SyncEngineWriterTest, AHostChangeBetweenAWritersOpenAndItsDescriptorKeepsTheCacheFile) {
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "a truncating open" : "an open for writing");
    FreshReplica fresh;
    auto& host = fresh.host;
    auto id = host->addFile(kRoot, "log", "one\n");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto log = engine.lookup(engine.rootIno(), "log");
    ASSERT_TRUE(log);
    ASSERT_TRUE(engine.openContents(log->ino, false));

    auto contents = engine.openForWriting(log->ino, truncate);
    ASSERT_TRUE(contents);
    host->setContents(id, "theirs\n");
    ASSERT_TRUE(engine.syncChanges());
    ASSERT_TRUE(exists(contents->path)) << "the writer's cache file is still there";
    ASSERT_TRUE(engine.noteWritten(log->ino));
    spill(contents->path, "mine\n");
    ASSERT_TRUE(engine.commitContents(log->ino));
    engine.endWrite(log->ino);

    // Both writes stay: the host's in its item, the user's beside it.
    auto mine = engine.item(log->ino);
    ASSERT_TRUE(mine);
    ASSERT_TRUE(host->at(mine->name));
    EXPECT_EQ(host->at(mine->name)->contents, "mine\n");
    EXPECT_EQ(host->at("log")->contents, "theirs\n");
    // The write ended: nothing holds the file open any more.
    EXPECT_TRUE(engine.evict(log->ino));
  }
}

// New contents on their way while another client moves the file into
// another folder and writes it: the host keeps its version there and puts
// the user's beside it, in that folder. The user's file becomes that copy,
// found where the host has the item; when the copy cannot be looked for,
// the upload is held and looks for it again when it goes again, since
// taking the host's version would let the next change of the file go over
// the other client's. Either way nothing stays where the file was here.
TEST(SyncEngineUploadTest, AConflictOfAFileMovedOnTheHostMeanwhileEndsWhereTheHostHasIt) {
  for (bool copyFound : {true, false}) {
    SCOPED_TRACE(copyFound ? "the copy is found" : "its folder cannot be listed");
    FreshReplica fresh;
    auto& host = fresh.host;
    auto id = host->addFile(kRoot, "doc", "original");
    auto box = host->addFolder(kRoot, "box");
    auto opened = SyncEngine::open(host, fresh.replicaDir.path(), fresh.feedback);
    ASSERT_TRUE(opened);
    SyncEngine& engine = **opened;
    auto doc = engine.lookup(engine.rootIno(), "doc");
    ASSERT_TRUE(doc);
    auto boxRow = engine.lookup(engine.rootIno(), "box");
    ASSERT_TRUE(boxRow);
    ASSERT_TRUE(engine.list(boxRow->ino));
    ASSERT_TRUE(engine.openContents(doc->ino, false));

    spill(engine.cachePath(doc->ino), "mine");
    host->hold(true);
    host->holdListings(!copyFound);
    host->clearCalls();
    auto sent = std::async(std::launch::async, [&] { return engine.commitContents(doc->ino); });
    ASSERT_TRUE(orvik::testing::waitFor([&] { return host->count("modify") > 0; }, 10));
    host->moveItem(id, box, "moved");
    host->setContents(id, "theirs");
    host->hold(false);
    if (!copyFound) {
      // Released whatever came, so that the upload ends.
      bool looked = orvik::testing::waitFor([&] { return host->count("list " + box) > 0; }, 10);
      host->setReachable(false);
      host->holdListings(false);
      EXPECT_TRUE(looked) << "the copy is looked for in the host's folder of the item";
    }
    ASSERT_TRUE(sent.get());
    host->setReachable(true);
    if (!copyFound) {
      // Unfound, the copy is looked for again when the upload goes again.
      engine.start({std::chrono::milliseconds(20), std::chrono::milliseconds(10)});
      EXPECT_TRUE(orvik::testing::waitFor([&] { return !engine.lookup(engine.rootIno(), "doc"); }, 10));
      engine.stop();
    }
    ASSERT_TRUE(engine.syncChanges());

    EXPECT_EQ(host->namesIn(box), (std::vector<std::string>{"moved", "moved (conflict)"}));
    EXPECT_FALSE(engine.lookup(engine.rootIno(), "doc")) << "nothing is left where the file was here";
    auto listed = engine.list(boxRow->ino);
    ASSERT_TRUE(listed);
    std::vector<std::string> shown;
    for (const auto& item : *listed) shown.push_back(item.name);
    EXPECT_EQ(shown, (std::vector<std::string>{"moved", "moved (conflict)"}));
    auto mine = engine.item(doc->ino);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->parent, box);
    EXPECT_EQ(mine->name, "moved (conflict)");
    for (const auto& name : shown) {
      auto there = engine.lookup(boxRow->ino, name);
      ASSERT_TRUE(there);
      EXPECT_EQ(slurp(engine.openContents(there->ino, false)->path), host->at("box/" + name)->contents);
    }
  }
}

// An upload whose answer was lost, written again while it was on its way,
// then refused when it goes again: the host's version, found to hold the
// first upload, is the file's base from then on. The change that carries
// the second write knows nothing of what the first sent; on the old base
// it would land beside the host's version as a copy of the user's own file.
TEST_F(SyncEngineTest, AHostVersionFoundToHoldAnEarlierUploadIsTheBaseOfWhatFollowsThoughTheResendIsRefused) {
  host->addFile(kRoot, "log", "one\n");
  EXPECT_EQ(names(root()).size(), 1u);
  auto log = at(root(), "log");
  spill(engine().openContents(log.ino, false)->path, "two\n");
  host->loseAnswers(1);
  host->hold(true);
  auto first = std::async(std::launch::async, [&] { return engine().commitContents(log.ino); });
  bool reached = orvik::testing::waitFor([&] { return host->count("modify") > 0; }, 10);
  if (reached) {
    spill(engine().cachePath(log.ino), "three\n");
    EXPECT_TRUE(engine().commitContents(log.ino, SyncEngine::Sending::kBackground));
  }
  host->hold(false);
  ASSERT_TRUE(reached);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(host->at("log")->contents, "two\n") << "the first upload got there";
  host->refuseChanges(fileProviderError(NSFileProviderErrorCannotSynchronize), 1);
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_TRUE(engine().refusedChanges()->empty()) << "the refused resend is overtaken";
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"log"})) << "no conflict copy";
  EXPECT_EQ(host->at("log")->contents, "three\n");
  EXPECT_EQ(at(root(), "log").state, ItemState::kSynced);
}

}

// The same, with the folder also renamed on the host: it comes back where
// the host has it, and when the host cannot say where that is, the
// deletion waits until it can rather than bring the folder back here.
TEST_F(SyncEngineTest, AFolderKeptForWhatTheHostHasInItComesBackWhereTheHostHasIt) {
  auto folder = host->addFolder(kRoot, "A");
  auto ino = at(root(), "A").ino;
  EXPECT_TRUE(names(ino).empty());
  // Another client writes into it and renames it; this side has not heard of it yet.
  host->addFile(folder, "theirs", "not the user's to lose");
  host->moveItem(folder, kRoot, "C");
  host->failLookups(1);
  ASSERT_TRUE(engine().remove(ino, SyncEngine::Sending::kBackground));
  engine().pushPending();
  EXPECT_EQ(engine().pending()->size(), 1u) << "the deletion waits for the host to say where the folder is";
  engine().workingSetChanged();
  engine().pushPending();
  EXPECT_TRUE(engine().pending()->empty());
  EXPECT_EQ(host->namesIn(kRoot), (std::vector<std::string>{"C"}));
  EXPECT_EQ(names(root()), (std::vector<std::string>{"C"}));
  ASSERT_TRUE(engine().syncChanges());
  EXPECT_EQ(names(ino), (std::vector<std::string>{"theirs"}));

}  // namespace
}  // namespace orvik::replica

