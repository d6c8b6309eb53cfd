// End to end: the real orvik-host on a temporary store, the extension
// (FileProviderExtension over the real Channel) in this process, the replica
// and its FUSE folder on a real mount. Every change made with coreutils on
// the mount is checked in the host's store on disk. Where mounting is not
// possible the tests say so and are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "extension/calls/extension_calls.h"
#include "extension/channel/channel.h"
#include "extension/extension/extension.h"
#include "fpd/fuse/fuse_folder.h"
#include "fpd/replica/sync_engine.h"
#include "fpd/wire/item_codec.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/thread_pool.h"
#include "tests/support/child_run.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

extern char** environ;

// libfuse keeps a directory handle until the kernel delivers its release,
// and a mount that goes away while a release is still queued in the kernel
// never delivers it: fuse_destroy() does not free such handles. That is
// libfuse's, not ours, so the leak checker is told to let it pass.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace orvik {
namespace {
using orvik::testing::canConnect;
using orvik::testing::waitFor;

namespace fs = std::filesystem;

std::string slurp(const std::string& path) { return orvik::testing::readFileOrMissing(path); }

// The names in a folder of the store, without the host's own ".orvik".
std::vector<std::string> storeNames(const std::string& path) { return testing::namesIn(path, ".orvik"); }

// The extension as the engine sees it, with a record of the downloads it
// was asked for.
class RecordingExtension final : public ReplicatedExtension {
 public:
  explicit RecordingExtension(std::shared_ptr<ReplicatedExtension> inner) : inner_(std::move(inner)) {}

  std::vector<ItemIdentifier> fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  // While set, modifications fail as with a host that is away, whatever
  // the host does meanwhile.
  void setModificationsAway(bool away) { modificationsAway_ = away; }
  std::size_t fetchesOf(const ItemIdentifier& id) {
    auto all = fetches();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), id));
  }

  void invalidate() override { inner_->invalidate(); }
  ProgressRef item(const ItemIdentifier& identifier, const FileProviderRequest& request,
                   ItemCompletion completionHandler) override {
    return inner_->item(identifier, request, std::move(completionHandler));
  }
  ProgressRef fetchContents(const ItemIdentifier& identifier, const std::optional<FileProviderItemVersion>& version,
                            const FileProviderRequest& request, FetchCompletion completionHandler) override {
    {
      std::lock_guard lock(mutex_);
      fetches_.push_back(identifier);
    }
    return inner_->fetchContents(identifier, version, request, std::move(completionHandler));
  }
  ProgressRef createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                         std::optional<std::string> contents, FileProviderCreateItemOptions options,
                         const FileProviderRequest& request, ItemChangeCompletion completionHandler) override {
    return inner_->createItem(std::move(itemTemplate), fields, std::move(contents), options, request,
                              std::move(completionHandler));
  }
  ProgressRef modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                         FileProviderItemFields changedFields, std::optional<std::string> contents,
                         FileProviderModifyItemOptions options, const FileProviderRequest& request,
                         ItemChangeCompletion completionHandler) override {
    if (modificationsAway_) {
      completionHandler(nullptr, 0, false, fileProviderError(NSFileProviderErrorServerUnreachable));
      return std::make_shared<Progress>(1);
    }
    return inner_->modifyItem(std::move(item), std::move(baseVersion), changedFields, std::move(contents), options,
                              request, std::move(completionHandler));
  }
  ProgressRef deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                         FileProviderDeleteItemOptions options, const FileProviderRequest& request,
                         DeleteCompletion completionHandler) override {
    return inner_->deleteItem(identifier, std::move(baseVersion), options, request, std::move(completionHandler));
  }
  Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier& container,
                                                             const FileProviderRequest& request) override {
    return inner_->enumerator(container, request);
  }

 private:
  const std::shared_ptr<ReplicatedExtension> inner_;
  std::atomic<bool> modificationsAway_{false};
  std::mutex mutex_;
  std::vector<ItemIdentifier> fetches_;  // guarded by mutex_
};

// The files in the replica's cache folder.
std::vector<std::string> cacheFiles(const std::string& cache) { return testing::namesIn(cache); }

void spill(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FuseEndToEnd : public ::testing::Test {
 protected:
  // What the store holds before the host starts (the host takes it in).
  virtual void fillStore() {}

  void startHost() {
    // The extension runs in this test process, which is not signed.
    std::vector<std::string> args{"--hidden", "--container", container, "--store", storeDir,
                                  "--policy", policy, "--peer-check", "same-user"};
    args.insert(args.end(), hostArguments.begin(), hostArguments.end());
    host = std::make_unique<testing::BackgroundProgram>(ORVIK_HOST_EXE, args, dir.path() + "/host.out", std::string(),
                                                        testing::OutputFile::kAppended);
    ASSERT_TRUE(host->started());
    ASSERT_TRUE(waitFor([&] { return canConnect(container + "/fp.sock"); })) << "the host does not listen";
  }
  void stopHost(int signal) {
    if (!host) return;
    host->signal(signal);
    (void)host->wait();
    host.reset();
  }

  void SetUp() override {
    fs::create_directories(storeDir);
    fillStore();
    startHost();
    fs::create_directories(mountpoint);
    replica::SyncEngine::Feedback feedback;
    feedback.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line);
    };
    auto opened = replica::SyncEngine::open(recorder, dir.path() + "/replica", std::move(feedback));
    ASSERT_TRUE(opened) << opened.error().localizedDescription();
    engine = std::move(*opened);
    auto mounted = fuse::FuseFolder::mount(*engine, mountpoint);
    if (!mounted) GTEST_SKIP() << "cannot mount FUSE here: " << mounted.error().localizedDescription();
    folder = std::move(*mounted);
  }
  void TearDown() override {
    if (folder) folder->unmount();
    folder.reset();
    engine.reset();
    stopHost(SIGTERM);
  }

  // Waits until what the mount queued was sent (changes go in the
  // background, a close does not wait for them).
  void sent() { engine->pushPending(); }
  int sh(const std::string& command) const {
    return std::system(("cd '" + mountpoint + "' && " + command + " 2>/dev/null").c_str());
  }

  testing::TempDir dir;
  std::string container = dir.path() + "/c";
  std::string storeDir = dir.path() + "/store";
  std::string mountpoint = dir.path() + "/Orvik";
  std::string cache = dir.path() + "/replica/cache";
  std::string policy = "eager";
  std::vector<std::string> hostArguments;  // more, after the fixture's own
  std::unique_ptr<testing::BackgroundProgram> host;
  testing::FakeContainers containers{container};
  PosixUnixSockets sockets;
  testing::FakeApplications applications;
  testing::FakeClock clock;
  testing::RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  ThreadPool queue;
  std::shared_ptr<FileProviderExtension> principal =
      std::make_shared<FileProviderExtension>(FileProviderDomain{"library", "Orvik", true}, channel, queue);
  std::shared_ptr<RecordingExtension> recorder = std::make_shared<RecordingExtension>(principal);
  std::mutex logMutex;
  std::vector<std::string> log;  // the engine's lines; guarded by logMutex
  std::unique_ptr<replica::SyncEngine> engine;
  std::unique_ptr<fuse::FuseFolder> folder;
};

TEST_F(FuseEndToEnd, CoreutilsOnTheMountReachTheStoreOnDisk) {
  ASSERT_EQ(sh("echo hello > a.txt"), 0);
  sent();
  EXPECT_EQ(slurp(storeDir + "/a.txt"), "hello\n");
  {
    // The append of a program that checks what close() says.
    int fd = ::open((mountpoint + "/a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more\n", 5), 5);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  sent();
  EXPECT_EQ(slurp(storeDir + "/a.txt"), "hello\nmore\n");
  ASSERT_EQ(sh("truncate -s 5 a.txt"), 0);
  sent();
  EXPECT_EQ(slurp(storeDir + "/a.txt"), "hello");
  ASSERT_EQ(sh("mkdir -p deep/er/est && mv a.txt deep/er/b.txt"), 0);
  sent();
  EXPECT_EQ(slurp(storeDir + "/deep/er/b.txt"), "hello");
  EXPECT_FALSE(fs::exists(storeDir + "/a.txt"));
  ASSERT_EQ(sh("cp deep/er/b.txt copy && rm deep/er/b.txt"), 0);
  sent();
  EXPECT_EQ(slurp(storeDir + "/copy"), "hello");
  EXPECT_FALSE(fs::exists(storeDir + "/deep/er/b.txt"));
  EXPECT_TRUE(fs::is_directory(storeDir + "/deep/er/est"));
  ASSERT_EQ(sh("rm -r deep"), 0);
  sent();
  EXPECT_EQ(storeNames(storeDir), (std::vector<std::string>{"copy"}));
  EXPECT_EQ(slurp(mountpoint + "/copy"), "hello");
  EXPECT_TRUE(engine->pending()->empty());
}

TEST_F(FuseEndToEnd, AHostKilledWhileFilesAreWrittenLosesNothingOnceItIsBack) {
  ASSERT_EQ(sh("mkdir before && echo 1 > before/one"), 0);
  sent();
  stopHost(SIGKILL);
  ASSERT_EQ(sh("echo 2 > before/two && mkdir during && echo 3 > during/three && mv before/one during/"), 0);
  EXPECT_EQ(slurp(mountpoint + "/during/three"), "3\n");
  EXPECT_FALSE(engine->pending()->empty());
  startHost();
  // The restarted host knows none of the old tokens: the first change is
  // refused as not authenticated and stays queued, the channel drops its
  // token, and the next round goes through.
  ASSERT_TRUE(waitFor([&] {
    engine->pushPending();
    auto queued = engine->pending();
    return queued && queued->empty();
  }, 10));
  auto left = engine->pending();
  ASSERT_TRUE(left);
  for (const auto& change : *left)
    ADD_FAILURE() << "left: " << static_cast<int>(change.kind) << " " << change.ino << " " << change.lastError
                  << (change.refused ? " (refused)" : "");
  EXPECT_EQ(storeNames(storeDir + "/before"), (std::vector<std::string>{"two"}));
  EXPECT_EQ(storeNames(storeDir + "/during"), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(slurp(storeDir + "/during/one"), "1\n");
  EXPECT_EQ(slurp(storeDir + "/during/three"), "3\n");
}

TEST_F(FuseEndToEnd, AChangeOfAnotherClientShowsAfterTheSignal) {
  ASSERT_EQ(sh("echo mine > shared"), 0);
  // Another client of the host: the extension's own create, not the mount.
  FileProviderExtension other({"library", "Orvik", true}, channel, queue);
  auto source = dir.path() + "/theirs";
  std::ofstream(source) << "theirs";
  auto made = std::make_shared<wire::WireItem>();
  made->parent = std::string(NSFileProviderRootContainerItemIdentifier);
  made->name = "from-elsewhere";
  made->type = UTType::data();
  auto created = extension_calls::create(realRuntime(), other, made, source);
  ASSERT_TRUE(created) << created.error().localizedDescription();
  ASSERT_TRUE(engine->syncChanges());
  EXPECT_EQ(slurp(mountpoint + "/from-elsewhere"), "theirs");
}

TEST_F(FuseEndToEnd, GitCommitsInsideTheMountAndTheStoreHoldsTheSameRepository) {
  const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main ";
  ASSERT_EQ(sh(git + "init -q repo && cd repo && printf 'one\\n' > a && mkdir -p src && printf 'int x;\\n' > src/x.c && " +
               git + "add -A && " + git + "commit -q -m first && printf 'two\\n' >> a && " + git + "commit -q -am second"),
            0);
  sent();
  EXPECT_TRUE(engine->pending()->empty());
  std::string clone = dir.path() + "/clone";
  ASSERT_EQ(std::system(("git clone -q '" + storeDir + "/repo' '" + clone + "' 2>/dev/null").c_str()), 0);
  EXPECT_EQ(slurp(clone + "/a"), "one\ntwo\n");
  EXPECT_EQ(slurp(clone + "/src/x.c"), "int x;\n");
  EXPECT_EQ(std::system(("cd '" + clone + "' && test \"$(git rev-list --count HEAD)\" = 2").c_str()), 0);
  EXPECT_EQ(sh("cd repo && git status --porcelain | grep -q . && exit 1 || exit 0"), 0) << "a clean work tree";
}

TEST_F(FuseEndToEnd, ATarArchiveExtractedIntoTheMountMatchesItsSource) {
  std::string source = dir.path() + "/source";
  for (int d = 0; d < 8; ++d) {
    fs::create_directories(source + "/d" + std::to_string(d));
    for (int f = 0; f < 25; ++f)
      std::ofstream(source + "/d" + std::to_string(d) + "/f" + std::to_string(f)) << std::string(static_cast<std::size_t>(f * 97), static_cast<char>('a' + d));
  }
  std::string archive = dir.path() + "/a.tar";
  ASSERT_EQ(std::system(("tar -C '" + source + "' -cf '" + archive + "' .").c_str()), 0);
  ASSERT_EQ(sh("mkdir x && tar -C x -xf '" + archive + "'"), 0);
  sent();
  EXPECT_EQ(std::system(("diff -r '" + source + "' '" + mountpoint + "/x'").c_str()), 0);
  EXPECT_EQ(std::system(("diff -r '" + source + "' '" + storeDir + "/x'").c_str()), 0);
  EXPECT_TRUE(engine->pending()->empty());
}

TEST_F(FuseEndToEnd, AFolderDeletedOnTheHostKeepsTheFileWithLocalChangesThatDidNotReachIt) {
  ASSERT_EQ(sh("mkdir -p proj/src && echo one > proj/src/main.c && echo notes > proj/notes"), 0);
  sent();
  stopHost(SIGKILL);
  // The change stays here until the host's deletion below has happened,
  // however soon the host is back.
  recorder->setModificationsAway(true);
  ASSERT_EQ(sh("echo two >> proj/src/main.c"), 0);
  EXPECT_FALSE(engine->pending()->empty());
  startHost();
  // Meanwhile another client deletes the whole folder. The restarted host
  // knows no old token: the first call may be refused once for that.
  auto proj = engine->lookup(engine->rootIno(), "proj");
  ASSERT_TRUE(proj);
  FileProviderExtension other({"library", "Orvik", true}, channel, queue);
  Status deleted;
  for (int attempt = 0; attempt < 3; ++attempt) {
    deleted = extension_calls::remove(realRuntime(), other, proj->id, proj->version);
    if (deleted) break;
  }
  ASSERT_TRUE(deleted) << deleted.error().localizedDescription();
  ASSERT_FALSE(fs::exists(storeDir + "/proj"));

  ASSERT_TRUE(waitFor([&] { return engine->syncChanges().has_value(); }, 10));
  recorder->setModificationsAway(false);
  ASSERT_TRUE(waitFor([&] {
    engine->pushPending();
    auto queued = engine->pending();
    return queued && queued->empty();
  }, 10));
  EXPECT_EQ(slurp(storeDir + "/proj/src/main.c"), "one\ntwo\n");
  EXPECT_EQ(storeNames(storeDir + "/proj"), (std::vector<std::string>{"src"}));
  EXPECT_EQ(slurp(mountpoint + "/proj/src/main.c"), "one\ntwo\n");
  EXPECT_TRUE(waitFor([&] { return !fs::exists(mountpoint + "/proj/notes"); }, 5)) << "the rest went with the folder";
}

// A store of a few files in nested folders, one of them large.
class StoreWithFiles : public FuseEndToEnd {
 protected:
  void fillStore() override {
    fs::create_directories(storeDir + "/docs/deeper/deepest");
    fs::create_directories(storeDir + "/pictures");
    spill(storeDir + "/top.txt", "top\n");
    spill(storeDir + "/docs/a.txt", "a\n");
    spill(storeDir + "/docs/deeper/b.txt", "b\n");
    spill(storeDir + "/docs/deeper/deepest/c.txt", "c\n");
    spill(storeDir + "/pictures/big.raw", big);
  }
  // The replica's record of a path below the root.
  replica::ReplicaItem itemAt(const std::string& path) {
    std::int64_t at = engine->rootIno();
    replica::ReplicaItem found;
    std::string rest = path;
    for (;;) {
      auto slash = rest.find('/');
      auto item = engine->lookup(at, rest.substr(0, slash));
      EXPECT_TRUE(item) << path;
      if (!item) return {};
      found = *item;
      at = found.ino;
      if (slash == std::string::npos) return found;
      rest = rest.substr(slash + 1);
    }
  }
  // Another client of the host writes new contents into a file.
  void rewriteElsewhere(const std::string& path, const std::string& contents) {
    auto row = itemAt(path);
    std::string source = dir.path() + "/elsewhere";
    spill(source, contents);
    auto changed = std::make_shared<wire::WireItem>();
    changed->identifier = row.id;
    changed->parent = row.parent;
    changed->name = row.name;
    changed->type = UTType::data();
    FileProviderExtension other({"library", "Orvik", true}, channel, queue);
    auto modified = extension_calls::modify(realRuntime(), other, changed, row.version, NSFileProviderItemContents, source);
    ASSERT_TRUE(modified) << modified.error().localizedDescription();
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(logMutex);
    return log;
  }
  bool logHas(const std::string& part) {
    auto lines = logged();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // Another client of the host makes a file in a folder.
  void createElsewhere(const std::string& folderPath, const std::string& name, const std::string& contents) {
    auto folderRow = itemAt(folderPath);
    std::string source = dir.path() + "/elsewhere";
    spill(source, contents);
    auto made = std::make_shared<wire::WireItem>();
    made->parent = folderRow.id;
    made->name = name;
    made->type = UTType::data();
    FileProviderExtension other({"library", "Orvik", true}, channel, queue);
    auto created = extension_calls::create(realRuntime(), other, made, source);
    ASSERT_TRUE(created) << created.error().localizedDescription();
  }
  // The folder's attribute of a path in the mount, or "-" when it has none.
  std::string attribute(const std::string& path, const char* name) {
    char value[4096];
    ssize_t n = ::getxattr((mountpoint + "/" + path).c_str(), name, value, sizeof value);
    return n < 0 ? "-" : std::string(value, static_cast<std::size_t>(n));
  }
  std::string stateOf(const std::string& path) { return attribute(path, "user.orvik.state"); }
  // Whether some file of the cache holds text.
  bool cacheHolds(const std::string& text) {
    for (const auto& name : cacheFiles(cache))
      if (slurp(cache + "/" + name) == text) return true;
    return false;
  }
  // The background work done by hand until none is left, with the
  // engine's thread stopped: what it would do by itself has been done.
  void settleBackground() {
    engine->stop();
    for (int steps = 0; engine->backgroundStep(); ++steps) ASSERT_LT(steps, 1000);
  }

  // The same in either policy, through the mount: an evicted file shows as
  // not downloaded, keeps its size and comes down again on its next open;
  // the files of a kept folder come down without an open, also one that
  // appears later.
  void evictAndKeep() {
    engine->start({std::chrono::seconds(60), std::chrono::seconds(60)});
    EXPECT_EQ(slurp(mountpoint + "/docs/deeper/b.txt"), "b\n");
    EXPECT_EQ(stateOf("docs/deeper/b.txt"), "synced");
    settleBackground();
    auto b = itemAt("docs/deeper/b.txt");
    const auto fetched = recorder->fetchesOf(b.id);
    auto evicted = engine->evict(itemAt("docs").ino);
    ASSERT_TRUE(evicted) << evicted.error().localizedDescription();
    EXPECT_GE(evicted->files, 1);
    EXPECT_EQ(stateOf("docs/deeper/b.txt"), "notDownloaded");
    EXPECT_EQ(fs::file_size(mountpoint + "/docs/deeper/b.txt"), 2u);
    EXPECT_FALSE(cacheHolds("b\n"));
    settleBackground();
    EXPECT_EQ(recorder->fetchesOf(b.id), fetched) << "nothing brings it back by itself";
    EXPECT_EQ(slurp(mountpoint + "/docs/deeper/b.txt"), "b\n");
    EXPECT_EQ(recorder->fetchesOf(b.id), fetched + 1);
    EXPECT_EQ(stateOf("docs/deeper/b.txt"), "synced");

    // Kept: below it, what nobody opened (a folder nobody listed in a lazy
    // domain) and what comes later.
    auto kept = engine->keep(itemAt("docs").ino);
    ASSERT_TRUE(kept);
    engine->start({std::chrono::seconds(60), std::chrono::seconds(60)});
    EXPECT_TRUE(waitFor([&] { return cacheHolds("a\n") && cacheHolds("c\n"); }, 30));
    createElsewhere("docs/deeper", "later.txt", "later\n");
    engine->workingSetChanged();
    EXPECT_TRUE(waitFor([&] { return cacheHolds("later\n"); }, 30));
    settleBackground();
    const auto before = recorder->fetches().size();
    for (const char* path : {"docs/a.txt", "docs/deeper/deepest/c.txt", "docs/deeper/later.txt"}) {
      EXPECT_EQ(stateOf(path), "synced") << path;
      EXPECT_EQ(attribute(path, "user.orvik.kept"), "1") << path;
    }
    EXPECT_EQ(slurp(mountpoint + "/docs/deeper/deepest/c.txt"), "c\n");
    EXPECT_EQ(recorder->fetches().size(), before) << "a kept file is read from the cache";
    EXPECT_EQ(attribute("top.txt", "user.orvik.kept"), "-");
  }

  const std::string big = std::string(std::size_t{3} << 20, 'B');
};

class LazyEndToEnd : public StoreWithFiles {
 protected:
  LazyEndToEnd() { policy = "lazy"; }
};

TEST_F(LazyEndToEnd, OnlyWhatIsOpenedIsDownloadedAndAFileChangedOnTheHostIsFetchedAgain) {
  EXPECT_EQ(storeNames(mountpoint), (std::vector<std::string>{"docs", "pictures", "top.txt"}));
  EXPECT_EQ(sh("ls -R . > /dev/null"), 0);
  EXPECT_TRUE(engine->lazy());
  EXPECT_FALSE(engine->backgroundStep()) << "a lazy domain lists and downloads nothing by itself";
  EXPECT_TRUE(recorder->fetches().empty()) << "listing downloads nothing";
  EXPECT_TRUE(cacheFiles(cache).empty());

  EXPECT_EQ(slurp(mountpoint + "/docs/deeper/b.txt"), "b\n");
  auto b = itemAt("docs/deeper/b.txt");
  EXPECT_EQ(recorder->fetches(), (std::vector<ItemIdentifier>{b.id}));
  EXPECT_EQ(cacheFiles(cache), (std::vector<std::string>{std::to_string(b.ino)}));
  EXPECT_FALSE(itemAt("top.txt").local);
  EXPECT_EQ(slurp(mountpoint + "/docs/deeper/b.txt"), "b\n");
  EXPECT_EQ(recorder->fetchesOf(b.id), 1u) << "the second open reads the cache";

  rewriteElsewhere("docs/deeper/b.txt", "b, second version\n");
  ASSERT_TRUE(engine->syncChanges());
  EXPECT_EQ(recorder->fetchesOf(b.id), 1u) << "the new version waits for the next open";
  // The kernel may hold the old size until its attribute time-out runs out
  // unless the folder tells it sooner; the contents must be the new ones.
  const std::string second = "b, second version\n";
  EXPECT_TRUE(waitFor([&] { return fs::file_size(mountpoint + "/docs/deeper/b.txt") == second.size(); }, 5));
  EXPECT_EQ(slurp(mountpoint + "/docs/deeper/b.txt"), second);
  EXPECT_EQ(recorder->fetchesOf(b.id), 2u);
  EXPECT_EQ(recorder->fetches().size(), 2u);
}

TEST_F(LazyEndToEnd, LargeTransfersAreLoggedWithoutTheToken) {
  EXPECT_EQ(slurp(mountpoint + "/pictures/big.raw").size(), big.size());
  std::string source = dir.path() + "/upload.raw";
  spill(source, big + "more");
  ASSERT_EQ(sh("cp '" + source + "' pictures/copy.raw"), 0);
  sent();
  EXPECT_EQ(slurp(storeDir + "/pictures/copy.raw").size(), big.size() + 4);
  EXPECT_TRUE(logHas("download of \"/pictures/big.raw\" started: 3145728 bytes"));
  EXPECT_TRUE(logHas("download of \"/pictures/big.raw\" done: 3145728 bytes in "));
  EXPECT_TRUE(logHas("upload of \"/pictures/copy.raw\" started: 3145732 bytes"));
  EXPECT_TRUE(logHas("upload of \"/pictures/copy.raw\" done: 3145732 bytes in "));
  auto token = channel.token();
  ASSERT_TRUE(token) << "the host handed out a token";
  for (const auto& line : logged()) {
    EXPECT_EQ(line.find(*token), std::string::npos) << line;
    EXPECT_EQ(line.find("auth"), std::string::npos) << line;
  }
}

TEST_F(LazyEndToEnd, AnEvictedFileComesBackWhenOpenedAndAKeptFolderIsDownloadedWithoutAnOpen) { evictAndKeep(); }
TEST_F(StoreWithFiles, AnEvictedFileComesBackWhenOpenedAndAKeptFolderIsDownloadedWithoutAnOpen) { evictAndKeep(); }

// The folder's own attributes are there for every item, read only and read
// by name (none is listed, so that no copy carries them); the folder keeps
// no others.
TEST_F(StoreWithFiles, EachItemsStateIsAReadOnlyExtendedAttribute) {
  EXPECT_EQ(sh("echo new > made.txt"), 0);
  // The close returns before the upload; its state settles once it is sent.
  EXPECT_TRUE(waitFor([&] { return stateOf("made.txt") == "synced"; }, 20)) << stateOf("made.txt");
  for (const char* path : {"", "docs", "made.txt"}) {
    const std::string full = mountpoint + "/" + path;
    char names[256];
    EXPECT_EQ(::listxattr(full.c_str(), names, sizeof names), 0) << path;
    EXPECT_EQ(::listxattr(full.c_str(), nullptr, 0), 0) << path;
    EXPECT_EQ(stateOf(path), "synced") << path;
    char tiny[2];
    EXPECT_EQ(::getxattr(full.c_str(), "user.orvik.state", tiny, sizeof tiny), -1);
    EXPECT_EQ(errno, ERANGE);
  }
  const std::string file = mountpoint + "/made.txt";
  const struct {
    const char* name;
    int set;     // errno of setxattr
    int remove;  // of removexattr
    int get;     // of getxattr
  } cases[] = {
      {"user.orvik.state", EPERM, EPERM, 0},
      {"user.orvik.other", EPERM, EPERM, ENODATA},
      {"user.comment", ENOTSUP, ENOTSUP, ENODATA},
      // What GNU ls asks of every file (with system.posix_acl_access, whose
      // value the kernel checks itself), and stops asking once not supported.
      {"security.selinux", ENOTSUP, ENOTSUP, ENOTSUP},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(::setxattr(file.c_str(), c.name, "x", 1, 0), -1) << c.name;
    EXPECT_EQ(errno, c.set) << c.name;
    errno = 0;
    EXPECT_EQ(::removexattr(file.c_str(), c.name), -1) << c.name;
    EXPECT_EQ(errno, c.remove) << c.name;
    char value[64];
    errno = 0;
    ssize_t got = ::getxattr(file.c_str(), c.name, value, sizeof value);
    EXPECT_EQ(got < 0 ? errno : 0, c.get) << c.name;
  }
  // What the kernel asks for before a write.
  char capability[64];
  EXPECT_EQ(::getxattr(file.c_str(), "security.capability", capability, sizeof capability), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(stateOf("made.txt"), "synced") << "nothing changed it";
  EXPECT_EQ(slurp(storeDir + "/made.txt"), "new\n");
}

TEST_F(StoreWithFiles, EagerDomainsDownloadEverythingInTheBackgroundAlsoInFoldersNobodyOpened) {
  EXPECT_FALSE(engine->lazy());
  engine->start({std::chrono::seconds(60), std::chrono::seconds(60)});
  const char* paths[] = {"top.txt", "docs/a.txt", "docs/deeper/b.txt", "docs/deeper/deepest/c.txt", "pictures/big.raw"};
  auto allLocal = [&] {
    for (const char* path : paths) {
      std::int64_t at = engine->rootIno();
      std::string rest = path;
      for (;;) {
        auto slash = rest.find('/');
        auto item = engine->lookup(at, rest.substr(0, slash));
        if (!item) return false;
        at = item->ino;
        if (slash == std::string::npos) {
          if (!item->contentsCurrent()) return false;
          break;
        }
        rest = rest.substr(slash + 1);
      }
    }
    return true;
  };
  // Read from the replica only: nobody looks at the folders through the mount.
  ASSERT_TRUE(waitFor([&] { return recorder->fetches().size() >= std::size(paths); }, 30));
  ASSERT_TRUE(waitFor(allLocal, 10));
  engine->stop();
  EXPECT_EQ(recorder->fetches().size(), std::size(paths)) << "each file once";
  EXPECT_EQ(cacheFiles(cache).size(), std::size(paths));
  EXPECT_EQ(slurp(mountpoint + "/docs/deeper/deepest/c.txt"), "c\n");
  EXPECT_EQ(slurp(mountpoint + "/pictures/big.raw"), big);
  EXPECT_EQ(recorder->fetches().size(), std::size(paths)) << "reads come from the cache";

  // Kept downloaded: a new version on the host comes down without an open.
  rewriteElsewhere("docs/a.txt", "a, second version\n");
  engine->start({std::chrono::seconds(60), std::chrono::seconds(60)});
  engine->workingSetChanged();
  auto a = itemAt("docs/a.txt");
  ASSERT_TRUE(waitFor([&] { return recorder->fetchesOf(a.id) == 2; }, 30));
  ASSERT_TRUE(waitFor([&] { return itemAt("docs/a.txt").contentsCurrent(); }, 10));
  engine->stop();
  EXPECT_EQ(slurp(engine->cachePath(a.ino)), "a, second version\n");
}

// The host watches its store: what another program puts there reaches the
// folder once the host has told the platform. A stand-in for orvik-files
// beside the host writes down each signal, and the test passes it to the
// engine as the file-provider service passes on a signal of the working set.
class WatchedStoreFolder : public FuseEndToEnd {
 protected:
  WatchedStoreFolder() {
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << signals << "'\necho '{\"ok\":true}'\n";
    ::chmod(tool.c_str(), 0755);
    hostArguments = {"--tool", tool};
  }
  // Hands every signal written down to the engine, until stopped.
  void relaySignals() {
    relay = std::thread([this] {
      std::size_t seen = 0;
      while (!stopRelay) {
        std::error_code error;
        const auto size = fs::file_size(signals, error);
        if (!error && size != seen) {
          seen = size;
          engine->workingSetChanged();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void TearDown() override {
    stopRelay = true;
    if (relay.joinable()) relay.join();
    FuseEndToEnd::TearDown();
  }

  std::string tool = dir.path() + "/orvik-files";
  std::string signals = dir.path() + "/signals";
  std::atomic<bool> stopRelay{false};
  std::thread relay;
};

TEST_F(WatchedStoreFolder, AFileCopiedIntoTheStoreAppearsInTheFolderAndSoDoItsRenameAndDeletion) {
  // The engine asks for changes by itself only once a minute: what comes
  // sooner comes through the signal.
  engine->start({std::chrono::seconds(60), std::chrono::seconds(60)});
  relaySignals();
  const std::string contents(std::size_t{1} << 20, 'c');
  const std::string source = dir.path() + "/source.bin";
  spill(source, contents);
  auto inFolder = [&](const std::string& name) {
    auto names = storeNames(mountpoint);
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const auto copied = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(("cp '" + source + "' '" + storeDir + "/copied.bin'").c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return inFolder("copied.bin"); }, 30));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - copied);
  std::printf("a file copied into the store was in the folder after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(slurp(mountpoint + "/copied.bin"), contents);

  fs::rename(storeDir + "/copied.bin", storeDir + "/renamed.bin");
  EXPECT_TRUE(waitFor([&] { return inFolder("renamed.bin") && !inFolder("copied.bin"); }, 30));
  EXPECT_EQ(slurp(mountpoint + "/renamed.bin"), contents);
  fs::remove(storeDir + "/renamed.bin");
  EXPECT_TRUE(waitFor([&] { return !inFolder("renamed.bin"); }, 30));
  engine->stop();
}

}  // namespace
}  // namespace orvik
