// A domain's folder end to end through the real service: fpd mounts the
// folder and runs the signed extension of the assembled bundle, whose
// requests reach the reference host through a proxy that refuses, drops or
// loses answers on command. What the user writes with a shell is checked
// in the folder, in the service's log and in the host's store on disk.
// Where mounting is not possible the tests say so and are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "extension/channel/channel.h"
#include "platform/linux/linux_group_container.h"
#include "tests/support/child_run.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/scripted_host.h"
#include "tests/support/small_disk.h"

extern char** environ;

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FaultProxy;
using testing::readFile;
using testing::readFileOrMissing;
using testing::waitFor;

constexpr long kFuseMagic = 0x65735546;  // statfs f_type of a FUSE mount
const std::string kApp = ORVIK_APP_DIR;
const std::string kTool = kApp + "/Contents/MacOS/orvik-files";
const std::string kAppex = kApp + "/Contents/PlugIns/OrvikFileProvider.appex";

// The names in a folder, without the host's own ".orvik".
std::vector<std::string> namesIn(const std::string& path) { return testing::namesIn(path, ".orvik"); }

void spill(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FolderEndToEnd : public ::testing::Test {
 protected:
  // What the store holds before the host first starts.
  virtual void fillStore() {}
  // Set up on the proxy before the service first lists the folder.
  virtual void beforeTheService() {}

  void SetUp() override {
    state = dir.path() + "/state";
    data = dir.path() + "/data";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    container = LinuxGroupContainers().containerPath(Channel::group()).value_or("");
    ASSERT_FALSE(container.empty());
    // The host has a container of its own behind the proxy; what the
    // extension stages is in the extension's, which the host reaches
    // through its "up".
    fs::create_directories(container + "/up");
    fs::create_directories(hostContainer);
    fs::create_symlink(container + "/up", hostContainer + "/up");
    fs::create_directories(store);
    fillStore();
    startHost();
    proxy = std::make_unique<FaultProxy>(container + "/fp.sock", hostContainer + "/fp.sock");
    beforeTheService();
    ASSERT_EQ(run(ORVIK_FPD, {"--daemon"}).status, 0);
    ASSERT_EQ(run(ORVIK_PLUGINKIT, {"-a", kAppex}).status, 0);
    auto added = run(kTool, {"add"});
    ASSERT_EQ(added.status, 0) << added.out;
    if (!mounted()) GTEST_SKIP() << "the folder is not mounted here: " << readFile(log());
  }

  void TearDown() override {
    (void)run(ORVIK_FPCTL, {"stop"});
    std::string lock = state + "/orvik-fpd/fpd.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < 500 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) std::this_thread::sleep_for(10ms);
    if (fd >= 0) ::close(fd);
    proxy.reset();
    stopHost(SIGTERM);
    std::string text = readFile(log());
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }

  void startHost() {
    std::lock_guard lock(hostMutex);
    std::vector<std::string> args{"--hidden", "--container", hostContainer, "--store", store,
                                  "--peer-check", "same-user", "--policy", policy};
    host = std::make_unique<testing::BackgroundProgram>(ORVIK_HOST_EXE, args, dir.path() + "/host.out", std::string(),
                                                        testing::OutputFile::kAppended);
    ASSERT_TRUE(host->started());
    ASSERT_TRUE(waitFor([&] { return testing::canConnect(hostContainer + "/fp.sock"); })) << "the host does not listen";
  }
  void stopHost(int signal) {
    std::lock_guard lock(hostMutex);
    if (!host) return;
    host->signal(signal);
    (void)host->wait();
    host.reset();
  }
  // A host started again knows none of the tokens it handed out.
  void restartHost() {
    stopHost(SIGKILL);
    startHost();
  }

  testing::ChildRun run(const std::string& program, const std::vector<std::string>& words) {
    return testing::runProgram(program, words);
  }
  bool mounted() {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kFuseMagic;
  }
  std::string log() const { return state + "/orvik-fpd/fpd.log"; }
  bool logged(const std::string& part) { return readFile(log()).find(part) != std::string::npos; }
  int sh(const std::string& command) const {
    return std::system(("cd '" + folder + "' && " + command + " 2>/dev/null").c_str());
  }
  // The working set is signalled, as the host does after a recovery.
  void signal() { (void)run(kTool, {"signal"}); }
  // Waits for a file of the store to hold text, signalling now and then so
  // that retries do not wait for their timer.
  bool storeHolds(const std::string& path, const std::string& text, int seconds = 40) {
    int round = 0;
    return waitFor([&] {
      if (++round % 100 == 0) signal();
      return readFileOrMissing(store + "/" + path) == text;
    }, seconds);
  }
  // Whether some file of the replica's cache holds text.
  bool cacheHolds(const std::string& text) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(state + "/orvik-fpd/replicas/library/cache", error))
      if (readFile(entry.path().string()) == text) return true;
    return false;
  }
  std::string refused() { return run(ORVIK_FPCTL, {"library", "refused"}).out; }
  // The folder's attribute of a path in it, or "-" when it has none.
  std::string attribute(const std::string& path, const char* name = "user.orvik.state") {
    char value[4096];
    ssize_t n = ::getxattr((folder + "/" + path).c_str(), name, value, sizeof value);
    return n < 0 ? "-" : std::string(value, static_cast<std::size_t>(n));
  }
  // fpctl's lines for an item (and what is in it), and whether one of them
  // holds every part.
  std::string status(const std::string& path = {}) {
    std::vector<std::string> words{"library", "status"};
    if (!path.empty()) words.push_back(path);
    return run(ORVIK_FPCTL, words).out;
  }
  static bool lineHas(const std::string& lines, const std::vector<std::string>& parts) {
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
      if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
        return true;
    return false;
  }
  // Restarts the service: the folder is unmounted and mounted again.
  void restartService() {
    ASSERT_EQ(run(ORVIK_FPCTL, {"stop"}).status, 0);
    ASSERT_TRUE(waitFor([&] { return !mounted(); }, 10));
    ASSERT_EQ(run(kTool, {"domain"}).status, 0);  // starts the service again
    ASSERT_TRUE(waitFor([&] { return mounted(); }, 20)) << readFile(log());
  }

  testing::TempDir dir;
  std::string state;
  std::string data;
  std::string container;
  std::string hostContainer = dir.path() + "/hc";
  std::string store = dir.path() + "/store";
  std::string folder = dir.path() + "/data/CloudStorage/library";
  std::mutex hostMutex;
  std::unique_ptr<testing::BackgroundProgram> host;  // guarded by hostMutex
  std::unique_ptr<FaultProxy> proxy;
  std::string policy = "eager";  // the host's, for its root
};

class FolderWithFiles : public FolderEndToEnd {
 protected:
  void fillStore() override {
    for (const char* name : {"old", "append", "gone", "good1", "good2"}) spill(store + "/" + name, name + std::string("\n"));
  }
};

// For each refusal, a new file and new contents of a file the host has:
// the shell's command succeeds as on a disk, the folder and the replica
// hold the user's bytes, the log names the file, and once the host takes
// them the store has them.
TEST_F(FolderWithFiles, RefusedWritesStayAndReachTheStoreOnceTheHostTakesThem) {
  const struct {
    const char* error;
    bool refused;  // refused for good: written again by the user to go again
  } cases[] = {{"notAuthenticated", false}, {"insufficientQuota", false}, {"cannotSynchronize", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string made = "new-" + std::to_string(++n);
    std::string rewritten = "rewritten " + std::to_string(n) + "\n";
    proxy->add({"create", FaultProxy::Act::kRefuse, c.error, 1000, {}, {}});
    proxy->add({"modify", FaultProxy::Act::kRefuse, c.error, 1000, {}, {}});
    EXPECT_EQ(sh("echo new > " + made + " && echo '" + rewritten.substr(0, rewritten.size() - 1) + "' > old"), 0);
    EXPECT_EQ(readFile(folder + "/" + made), "new\n");
    EXPECT_EQ(readFile(folder + "/old"), rewritten);
    EXPECT_TRUE(cacheHolds("new\n") && cacheHolds(rewritten)) << "the replica keeps them";
    EXPECT_TRUE(waitFor([&] { return logged("\"/" + made + "\""); }, 10)) << readFile(log());
    EXPECT_FALSE(fs::exists(store + "/" + made));
    if (c.refused) {
      EXPECT_NE(refused().find("\"path\":\"/" + made + "\""), std::string::npos) << refused();
    }
    proxy->clear();
    if (c.refused) {
      ASSERT_EQ(sh("echo new > " + made + " && echo '" + rewritten.substr(0, rewritten.size() - 1) + "' > old"), 0);
    } else {
      (void)run(kTool, {"resolve", c.error});
    }
    EXPECT_TRUE(storeHolds(made, "new\n"));
    EXPECT_TRUE(storeHolds("old", rewritten));
  }
  EXPECT_EQ(refused(), "{\"ok\":true,\"refused\":[]}\n");
  EXPECT_EQ(namesIn(store), (std::vector<std::string>{"append", "gone", "good1", "good2", "new-1", "new-2", "new-3", "old"}));
}

TEST_F(FolderWithFiles, ANameTakenOnTheHostKeepsBoth) {
  // Another client makes "taken" before the folder has heard of it: the
  // host's changes are held back until the folder's own file is made.
  ASSERT_TRUE(waitFor([&] { return namesIn(folder).size() == 5; }, 20));
  std::promise<void> release;
  auto released = release.get_future().share();
  proxy->add({"changes", FaultProxy::Act::kPass, {}, 1000, {}, [released] { released.wait_for(std::chrono::seconds(30)); }});
  std::string theirs = dir.path() + "/theirs";
  spill(theirs, "theirs\n");
  ASSERT_EQ(run(ORVIK_FPCTL, {"library", "create", "ROOT", "taken", "--file", theirs}).status, 0);
  // The shell ignores what close says, as on a disk.
  EXPECT_EQ(sh("echo mine > taken"), 0);
  EXPECT_TRUE(storeHolds("taken (2)", "mine\n"));
  release.set_value();
  proxy->clear();
  EXPECT_EQ(readFile(store + "/taken"), "theirs\n");
  EXPECT_TRUE(waitFor([&] { return readFileOrMissing(folder + "/taken (2)") == "mine\n"; }, 20));
  EXPECT_TRUE(logged("the one made here is kept as \"/taken (2)\""));
}

TEST_F(FolderWithFiles, ASaveRightAfterAHostRestartGoesThroughAndOneCutByTheRestartFollows) {
  ASSERT_EQ(sh("echo before > before"), 0);
  ASSERT_TRUE(storeHolds("before", "before\n"));
  restartHost();
  // The first request holds a token the new host never handed out.
  ASSERT_EQ(sh("echo after > after"), 0);
  // The save does not wait for the host, but it is taken at once with a new
  // token: it never waits for the queue's retry.
  EXPECT_TRUE(storeHolds("after", "after\n"));
  EXPECT_FALSE(logged("\"/after\" waits")) << "taken at once, with a new token";

  // A large save whose upload the host does not live to answer.
  std::string big(8 << 20, 'b');
  spill(dir.path() + "/big", big);
  proxy->add({"create", FaultProxy::Act::kDrop, {}, 1, "big", [this] { restartHost(); }});
  EXPECT_EQ(sh("cp '" + dir.path() + "/big' big"), 0);
  EXPECT_TRUE(storeHolds("big", big, 60));
  EXPECT_EQ(namesIn(store), (std::vector<std::string>{"after", "append", "before", "big", "gone", "good1", "good2", "old"}));
  EXPECT_EQ(refused(), "{\"ok\":true,\"refused\":[]}\n");
}

// The host commits a change and dies before it answers: the change goes
// again and must do no harm twice.
TEST_F(FolderWithFiles, AHostThatDiesAfterCommittingLeavesNoDuplicateNoResurrectionAndNoFalseConflict) {
  auto storeIs = [&](const std::vector<std::string>& names) {
    return waitFor([&] {
      signal();
      return namesIn(store) == names;
    }, 40);
  };
  // The queue stops when an answer is lost (the host seems away) and goes
  // on once it is back: a file written after that reaches the store.
  int probes = 0;
  auto queueMovesOn = [&] {
    std::string probe = "probe-" + std::to_string(++probes);
    if (sh("echo p > " + probe) != 0 || !storeHolds(probe, "p\n")) return false;
    return sh("rm " + probe) == 0 && waitFor([&] { return !fs::exists(store + "/" + probe); }, 40);
  };
  auto lose = [&](const std::string& op, const std::string& holding) {
    proxy->add({op, FaultProxy::Act::kLoseAnswer, {}, 1, holding, {}});
  };
  lose("create", "\"made\"");
  EXPECT_EQ(sh("echo made > made"), 0);
  EXPECT_TRUE(queueMovesOn());
  EXPECT_TRUE(storeIs({"append", "gone", "good1", "good2", "made", "old"}))
      << "one creation: " << ::testing::PrintToString(namesIn(store));

  lose("modify", {});
  EXPECT_EQ(sh("echo more >> append"), 0);
  EXPECT_TRUE(queueMovesOn());
  EXPECT_TRUE(storeHolds("append", "append\nmore\n"));

  lose("delete", "\"id\"");
  EXPECT_EQ(sh("rm gone"), 0);
  EXPECT_TRUE(queueMovesOn());
  EXPECT_TRUE(storeIs({"append", "good1", "good2", "made", "old"}));

  // Made, its answer lost, and removed before its identifier was known.
  lose("create", "\"brief\"");
  EXPECT_EQ(sh("echo brief > brief"), 0);
  // The close does not wait for the host: the removal follows once the
  // creation has reached it.
  EXPECT_TRUE(waitFor([&] { return proxy->acted() == 4; }, 20)) << "the creation never went";
  EXPECT_EQ(sh("rm brief"), 0);
  const std::vector<std::string> expected{"append", "good1", "good2", "made", "old"};
  EXPECT_TRUE(storeIs(expected)) << ::testing::PrintToString(namesIn(store)) << readFile(log());
  // Changes are asked for twice more: nothing comes back, nothing doubles,
  // and no conflict copy holds the same bytes.
  signal();
  signal();
  EXPECT_TRUE(waitFor([&] { return namesIn(folder) == expected; }, 20))
      << "folder: " << ::testing::PrintToString(namesIn(folder));
  EXPECT_EQ(namesIn(store), expected);
  EXPECT_EQ(readFile(folder + "/append"), "append\nmore\n");
  EXPECT_EQ(refused(), "{\"ok\":true,\"refused\":[]}\n");
}

TEST_F(FolderWithFiles, WhatIsWrittenWhileTheServiceIsStoppedIsTakenInWhenItStartsAgain) {
  ASSERT_EQ(run(ORVIK_FPCTL, {"stop"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return !mounted(); }, 10));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0500u) << "the folder does not take writes while nothing serves it";
  // As the owner it could still be made writable; root writes anyway.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  fs::create_directories(folder + "/offline");
  spill(folder + "/offline/note", "written while stopped\n");
  spill(folder + "/good1", "mine, while stopped\n");
  ASSERT_EQ(run(kTool, {"domain"}).status, 0);  // starts the service again
  ASSERT_TRUE(waitFor([&] { return mounted(); }, 20)) << readFile(log());
  EXPECT_TRUE(storeHolds("offline/note", "written while stopped\n"));
  EXPECT_TRUE(storeHolds("good1 (2)", "mine, while stopped\n"));
  EXPECT_EQ(readFile(store + "/good1"), "good1\n");
  EXPECT_EQ(readFileOrMissing(folder + "/offline/note"), "written while stopped\n");
}

TEST_F(FolderWithFiles, ANameThatIsNotUtf8IsRefusedAndTheFilesAfterItGo) {
  EXPECT_NE(sh("printf x > \"$(printf 'bad\\377\\376.txt')\""), 0);
  ASSERT_EQ(sh("echo 3 > good3 && echo 4 > good4"), 0);
  EXPECT_TRUE(storeHolds("good3", "3\n"));
  EXPECT_TRUE(storeHolds("good4", "4\n"));
  EXPECT_EQ(refused(), "{\"ok\":true,\"refused\":[]}\n");
}

// The host refuses a path longer than its file system allows. Folders
// nested that deep through the folder all stay there; the first one that
// does not fit in the store is refused for good, kept and listed, and files
// made afterwards still reach the store.
TEST_F(FolderEndToEnd, AFolderDeeperThanTheStoreAllowsIsKeptAndListedAndLaterFilesGo) {
  const std::string name(250, 'n');
  // Each folder is made from inside the one above: the whole path is more
  // than one call may name (and more than a shell's cd takes: the 17th is
  // only made).
  const std::string descend = "for i in $(seq 1 16); do mkdir " + name + " && cd " + name + " || exit 1; done";
  ASSERT_EQ(sh(descend + " && mkdir " + name), 0);
  ASSERT_EQ(sh("echo later > later"), 0);
  EXPECT_TRUE(storeHolds("later", "later\n"));
  // How many of them fit: the store's own path, each name and its slash,
  // and the terminating NUL within 4096 bytes.
  const std::size_t fit = (4096 - store.size() - 1) / (name.size() + 1);
  ASSERT_LT(fit, 17u);
  std::string refusedPath;
  for (std::size_t level = 0; level <= fit; ++level) refusedPath += "/" + name;
  EXPECT_TRUE(waitFor([&] { return refused().find("\"path\":\"" + refusedPath + "\"") != std::string::npos; }, 30))
      << refused();
  std::size_t depth = 0;
  std::error_code tooLong;
  for (std::string at = store; fs::is_directory(at + "/" + name, tooLong); at += "/" + name) ++depth;
  EXPECT_EQ(depth, fit);
  EXPECT_EQ(sh("for i in $(seq 1 16); do cd " + name + " || exit 1; done && test -d " + name), 0)
      << "the folder keeps every level";
  EXPECT_TRUE(logged("was not accepted by the host and is kept here")) << readFile(log());
}

// The host's store on a small disk of its own, filled up through the folder.
class FolderOnASmallDisk : public FolderEndToEnd {
 protected:
  void SetUp() override {
    disk = std::make_unique<testing::SmallDisk>(dir.path() + "/small", "size=1m,mode=0755");
    if (!disk->mounted()) GTEST_SKIP() << disk->why;
    store = dir.path() + "/small/store";
    FolderEndToEnd::SetUp();
  }
  void TearDown() override {
    if (disk->mounted()) FolderEndToEnd::TearDown();
  }
  std::unique_ptr<testing::SmallDisk> disk;
};

// What does not fit waits; files removed through the folder free the room
// (a deletion goes past the held uploads), and then what waited arrives:
// nothing written is lost and nothing is refused for good.
TEST_F(FolderOnASmallDisk, WhatWaitedForRoomArrivesOnceFilesAreRemovedThroughTheFolder) {
  constexpr int kFiles = 12;
  auto bytesOf = [](int i) { return std::string(96 << 10, static_cast<char>('a' + i)); };
  auto nameOf = [](int i) { return "f" + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) spill(folder + "/" + nameOf(i), bytesOf(i));
  for (int i = 0; i < kFiles; ++i) EXPECT_TRUE(readFile(folder + "/" + nameOf(i)) == bytesOf(i)) << nameOf(i);
  ASSERT_TRUE(waitFor([&] { return logged("waits for room"); }, 40)) << readFile(log());
  // The files that made it, once the first upload that did not fit is held.
  std::vector<int> arrived;
  for (int i = 0; i < kFiles; ++i)
    if (readFileOrMissing(store + "/" + nameOf(i)) == bytesOf(i)) arrived.push_back(i);
  ASSERT_FALSE(arrived.empty());
  ASSERT_LT(arrived.size(), static_cast<std::size_t>(kFiles)) << "the disk never filled";
  // Room for what waited: what arrived goes, and so do all but two of the
  // files still waiting, whose unsent contents are dropped with them.
  std::vector<int> waiting;
  for (int i = 0; i < kFiles; ++i)
    if (std::find(arrived.begin(), arrived.end(), i) == arrived.end()) waiting.push_back(i);
  std::string removal = "rm";
  for (int i : arrived) removal += " " + nameOf(i);
  for (std::size_t k = 2; k < waiting.size(); ++k) removal += " " + nameOf(waiting[k]);
  EXPECT_EQ(sh(removal), 0) << "rm works on a full store";
  waiting.resize(std::min<std::size_t>(waiting.size(), 2));
  std::vector<std::string> expected;
  for (int i : waiting) expected.push_back(nameOf(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(waitFor([&] {
    signal();
    return namesIn(store) == expected;
  }, 60)) << ::testing::PrintToString(namesIn(store)) << readFile(log());
  for (int i : waiting) EXPECT_TRUE(readFileOrMissing(store + "/" + nameOf(i)) == bytesOf(i)) << nameOf(i);
  EXPECT_EQ(namesIn(folder), expected);
  EXPECT_EQ(refused(), "{\"ok\":true,\"refused\":[]}\n");
}

// The replica (the service's state, where the folder's contents are kept)
// on a small disk of its own, filled up through the folder.
class FolderWithAFullReplicaDisk : public FolderEndToEnd {
 protected:
  void fillStore() override {
    for (const char* name : {"kept", "gone", "moved"}) spill(store + "/" + name, name + std::string("\n"));
  }
  void SetUp() override {
    replicas = dir.path() + "/state/orvik-fpd/replicas";
    disk = std::make_unique<testing::SmallDisk>(replicas, "size=2m,mode=0755");
    if (!disk->mounted()) GTEST_SKIP() << disk->why;
    FolderEndToEnd::SetUp();
  }
  void TearDown() override {
    if (disk->mounted()) FolderEndToEnd::TearDown();
  }
  // Writes into the file until the disk is full, or until only `leave`
  // bytes are free; the errno that stopped it.
  int fill(const std::string& path, std::int64_t leave = 0) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string block(16 << 10, 'f');
    int error = 0;
    for (int i = 0; i < 1000 && error == 0 && (leave == 0 || freeBytes() > leave + 16 * 1024); ++i)
      if (::write(fd, block.data(), block.size()) < 0) error = errno;
    ::close(fd);  // a close that cannot queue the file says so; the bytes stay
    return error;
  }
  std::int64_t freeBytes() const {
    struct statvfs room {};
    if (::statvfs(replicas.c_str(), &room) != 0) return 0;
    return static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize);
  }
  static int errnoOf(int result) { return result == 0 ? 0 : errno; }
  std::string replicas;
  std::unique_ptr<testing::SmallDisk> disk;
};

// A writer fills the replica's disk: what needs room then fails with
// ENOSPC and changes nothing, removing a synced file works and reaches the
// host, and the service started again on the disk still full shows the
// folder with what it has; once there is room, writing works again.
TEST_F(FolderWithAFullReplicaDisk, WhatNeedsRoomGetsENOSPCRemovingWorksAndTheFolderMountsOnTheFullDisk) {
  for (const char* name : {"kept", "gone", "moved"})
    ASSERT_TRUE(waitFor([&] { return attribute(name) == "synced"; }, 30)) << name << " " << status();
  // Other files take most of the disk; the writer takes the rest (small
  // enough for the file to be sent once there is room).
  const std::string ballast = replicas + "/ballast";
  ASSERT_EQ(fill(ballast, 256 << 10), 0);
  EXPECT_EQ(fill(folder + "/filler"), ENOSPC) << "the writer's own error";

  const struct {
    const char* what;
    std::function<int()> call;
  } needRoom[] = {
      {"create", [&] {
         int fd = ::open((folder + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       }},
      {"mkdir", [&] { return errnoOf(::mkdir((folder + "/Folder").c_str(), 0755)); }},
      {"rename", [&] { return errnoOf(::rename((folder + "/moved").c_str(), (folder + "/moved2").c_str())); }},
  };
  for (const auto& c : needRoom) EXPECT_EQ(c.call(), ENOSPC) << c.what << ": " << readFile(log());
  EXPECT_EQ(readFileOrMissing(folder + "/moved"), "moved\n");
  EXPECT_FALSE(fs::exists(folder + "/moved2"));
  EXPECT_FALSE(fs::exists(folder + "/new"));
  EXPECT_FALSE(fs::exists(folder + "/Folder"));

  EXPECT_EQ(errnoOf(::unlink((folder + "/gone").c_str())), 0) << "rm works on a full disk";
  EXPECT_FALSE(fs::exists(folder + "/gone"));
  EXPECT_TRUE(waitFor([&] {
    signal();
    return !fs::exists(store + "/gone");
  }, 30)) << readFile(log());

  // The disk full again (what the removal freed is taken), and the service
  // started again on it: the folder is shown, with what it has.
  EXPECT_EQ(fill(ballast), ENOSPC);
  restartService();
  EXPECT_FALSE(logged("no replica for domain library")) << readFile(log());
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"filler", "kept", "moved"}));
  EXPECT_EQ(readFile(folder + "/kept"), "kept\n");
  {
    int fd = ::open((folder + "/kept").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string more(64 << 10, 'm');
    EXPECT_EQ(errnoOf(::write(fd, more.data(), more.size()) < 0 ? -1 : 0), ENOSPC) << "no room for the bytes";
    ::close(fd);
  }
  EXPECT_EQ(readFile(folder + "/kept"), "kept\n");

  // Room again: what waited and what is written now reach the host.
  ASSERT_EQ(::unlink(ballast.c_str()), 0);
  EXPECT_TRUE(storeHolds("filler", readFile(folder + "/filler"), 60)) << readFile(log());
  EXPECT_EQ(sh("echo new > new && mkdir Folder && mv moved moved2"), 0) << readFile(log());
  EXPECT_TRUE(storeHolds("new", "new\n"));
  EXPECT_TRUE(storeHolds("moved2", "moved\n"));
  EXPECT_TRUE(waitFor([&] { return fs::is_directory(store + "/Folder"); }, 30));
  EXPECT_EQ(refused(), "{\"ok\":true,\"refused\":[]}\n");
}

// What a user sees of each file's state, in its extended attribute and in
// fpctl's lines, while a file is refused, one waits for a host that does
// not answer, and one is downloaded.
TEST_F(FolderWithFiles, StatesShowARefusalAQueuedUploadWithTheHostAwayAndADownload) {
  ASSERT_TRUE(waitFor([&] { return attribute("good1") == "synced" && attribute("good2") == "synced"; }, 30))
      << status();
  proxy->add({"create", FaultProxy::Act::kRefuse, "cannotSynchronize", 1000, "refused.txt", {}, "read only here"});
  EXPECT_EQ(sh("echo refused > refused.txt"), 0);
  EXPECT_TRUE(waitFor([&] { return attribute("refused.txt") == "refused"; }, 20));
  EXPECT_EQ(attribute("refused.txt", "user.orvik.reason"), "read only here") << "the host's own words";

  // The host away: creations go nowhere.
  proxy->add({"create", FaultProxy::Act::kDrop, {}, 1000, {}, {}});
  EXPECT_EQ(sh("echo waiting > queued.txt"), 0) << "the close succeeds; the file waits";
  // The close does not wait for the send: the file waits to be sent, is
  // uploading, and once the send finds the host away it waits and says why.
  std::vector<std::string> queuedLine{"\"path\":\"/queued.txt\"", "\"state\":\"waitingToUpload\"", "\"reason\":"};
  EXPECT_TRUE(waitFor([&] { return lineHas(status(), queuedLine); }, 20)) << status();
  EXPECT_EQ(attribute("queued.txt"), "waitingToUpload");
  auto lines = status();
  EXPECT_TRUE(lineHas(lines, {"\"path\":\"/refused.txt\"", "\"state\":\"refused\"", "\"reason\":\"read only here\""}))
      << lines;
  EXPECT_TRUE(lineHas(lines, {"\"path\":\"/good1\"", "\"state\":\"synced\"", "\"size\":6"})) << lines;
  EXPECT_TRUE(lineHas(lines, {"{\"summary\":", "\"waitingToUpload\":1", "\"refused\":1", "\"bytesWaiting\":8"}))
      << lines;
  // With no path, from inside a folder of it: still the root, with the
  // summary; a path that is not there says where it was looked for.
  const std::string fromInside = dir.path() + "/from-inside";
  EXPECT_EQ(sh("mkdir -p inside && cd inside && '" + std::string(ORVIK_FPCTL) + "' library status > '" + fromInside + "'"),
            0);
  EXPECT_TRUE(lineHas(readFile(fromInside), {"\"path\":\"/good1\""})) << readFile(fromInside);
  EXPECT_TRUE(lineHas(readFile(fromInside), {"{\"summary\":"})) << readFile(fromInside);
  sh("cd inside && '" + std::string(ORVIK_FPCTL) + "' library status nothing > '" + fromInside + "'");
  EXPECT_NE(readFile(fromInside).find("has no item at /inside/nothing.\""), std::string::npos) << readFile(fromInside);
  // Nothing unsent is evicted.
  auto refusedEvict = run(ORVIK_FPCTL, {"library", "evict", "queued.txt"});
  EXPECT_EQ(refusedEvict.status, 1);
  EXPECT_NE(refusedEvict.out.find("\"code\":-2007"), std::string::npos) << refusedEvict.out;
  EXPECT_NE(refusedEvict.out.find("\\\"/queued.txt\\\" keeps its local copy"), std::string::npos) << refusedEvict.out;
  EXPECT_EQ(readFile(folder + "/queued.txt"), "waiting\n");

  // A download held on its way: evicted, then opened.
  auto evicted = run(ORVIK_FPCTL, {"library", "evict", folder + "/good1"});
  EXPECT_EQ(evicted.out, "{\"ok\":true,\"evicted\":1,\"bytes\":6,\"notEvicted\":[]}\n");
  EXPECT_EQ(attribute("good1"), "notDownloaded");
  std::promise<void> release;
  auto released = release.get_future().share();
  proxy->add({"fetch", FaultProxy::Act::kPass, {}, 1, {}, [released] { released.wait_for(std::chrono::seconds(30)); }});
  auto reading = std::async(std::launch::async, [&] { return readFile(folder + "/good1"); });
  EXPECT_TRUE(waitFor([&] { return attribute("good1") == "downloading"; }, 20));
  release.set_value();
  EXPECT_EQ(reading.get(), "good1\n");
  EXPECT_EQ(attribute("good1"), "synced");

  // The host back: the queued file goes, and the refused one goes again
  // at the next signal of the working set (the host's watch of its store
  // gives one when the queued file lands there).
  proxy->clear();
  EXPECT_TRUE(storeHolds("queued.txt", "waiting\n"));
  EXPECT_TRUE(waitFor([&] { return attribute("queued.txt") == "synced"; }, 20));
  signal();
  EXPECT_TRUE(storeHolds("refused.txt", "refused\n"));
  EXPECT_TRUE(waitFor([&] { return attribute("refused.txt") == "synced"; }, 20));
}

// rm returns once the replica holds the deletion, as on the platform: a
// listing of the folder does not wait behind the host's answer, and a host
// that then refuses the deletion gets the file back where it was.
TEST_F(FolderWithFiles, ARemovalDoesNotWaitForTheHostAndARefusedOneBringsTheFileBack) {
  ASSERT_TRUE(waitFor([&] { return attribute("good1") == "synced"; }, 30)) << status();
  std::promise<void> release;
  auto released = release.get_future().share();
  proxy->add({"delete", FaultProxy::Act::kRefuse, "cannotSynchronize", 1, {},
              [released] { released.wait_for(std::chrono::seconds(60)); }, "kept by the host"});
  EXPECT_EQ(sh("rm good1"), 0);
  auto deleteSent = [&] {
    auto ops = proxy->ops();
    return std::find(ops.begin(), ops.end(), "delete") != ops.end();
  };
  EXPECT_TRUE(waitFor(deleteSent, 20)) << "rm returned before the host had the deletion";
  // The host holds the deletion; the folder answers meanwhile.
  auto listing = std::async(std::launch::async, [&] { return namesIn(folder); });
  bool listed = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(listed) << "the listing waited behind the deletion";
  auto names = listing.get();
  EXPECT_EQ(std::count(names.begin(), names.end(), "good1"), 0) << "gone at once";
  // Refused: back where it was, with the host's contents.
  EXPECT_TRUE(waitFor([&] { return readFileOrMissing(folder + "/good1") == "good1\n"; }, 20)) << readFile(log());
  EXPECT_TRUE(waitFor([&] { return attribute("good1") == "synced"; }, 20)) << status();
  EXPECT_TRUE(logged("the host refused to delete \"/good1\", which is back")) << readFile(log());
  EXPECT_EQ(readFile(store + "/good1"), "good1\n");
}

TEST_F(FolderWithFiles, AnEvictedFileIsFetchedOnItsNextOpenOrWhenKept) {
  const char* files[] = {"old", "append", "gone", "good1", "good2"};
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(std::begin(files), std::end(files), [&](const char* f) { return attribute(f) == "synced"; });
  }, 30)) << status();
  auto evicted = run(ORVIK_FPCTL, {"library", "evict", "/"});
  EXPECT_EQ(evicted.status, 0) << evicted.out;
  EXPECT_NE(evicted.out.find("\"evicted\":5"), std::string::npos) << evicted.out;
  EXPECT_FALSE(cacheHolds("good1\n"));
  EXPECT_EQ(fs::file_size(folder + "/good1"), 6u) << "an evicted file keeps its size";
  EXPECT_EQ(readFile(folder + "/good2"), "good2\n");
  EXPECT_EQ(attribute("good2"), "synced");
  auto kept = run(ORVIK_FPCTL, {"library", "keep", "good1"});
  EXPECT_EQ(kept.out, "{\"ok\":true,\"path\":\"/good1\",\"toDownload\":1}\n");
  EXPECT_TRUE(waitFor([&] { return cacheHolds("good1\n"); }, 20)) << "kept, it comes down without an open";
  EXPECT_EQ(attribute("good1"), "synced");
  EXPECT_EQ(attribute("good1", "user.orvik.kept"), "1");
  EXPECT_EQ(attribute("old"), "notDownloaded") << "the others stay evicted";
}

// A lazy domain with a folder to keep.
class LazyFolderWithFiles : public FolderWithFiles {
 protected:
  LazyFolderWithFiles() { policy = "lazy"; }
  void fillStore() override {
    FolderWithFiles::fillStore();
    fs::create_directories(store + "/kept/inner");
    spill(store + "/kept/k.txt", "k\n");
    spill(store + "/kept/inner/deep.txt", "deep\n");
  }
};

TEST_F(LazyFolderWithFiles, AKeptFolderIsDownloadedWithWhatComesLaterAcrossARestartOfTheService) {
  ASSERT_TRUE(waitFor([&] { return namesIn(folder).size() == 6; }, 20));
  EXPECT_EQ(attribute("good1"), "notDownloaded");
  auto kept = run(ORVIK_FPCTL, {"library", "keep", "kept"});
  EXPECT_EQ(kept.status, 0) << kept.out;
  // Nobody opens anything in it: its folders are listed and its files come
  // down in the background.
  EXPECT_TRUE(waitFor([&] { return cacheHolds("k\n") && cacheHolds("deep\n"); }, 30)) << status("kept");
  EXPECT_TRUE(lineHas(status("kept/inner"), {"\"path\":\"/kept/inner/deep.txt\"", "\"state\":\"synced\"",
                                              "\"kept\":true"}));
  EXPECT_FALSE(cacheHolds("good1\n"));

  restartService();
  // Another program writes into the store; the host reports it.
  spill(store + "/kept/inner/later.txt", "later\n");
  int round = 0;
  EXPECT_TRUE(waitFor([&] {
    if (++round % 100 == 0) signal();
    return cacheHolds("later\n");
  }, 40)) << status("kept/inner");
  EXPECT_EQ(attribute("kept/inner/later.txt"), "synced");
  EXPECT_EQ(attribute("kept/inner/later.txt", "user.orvik.kept"), "1");

  // Evicted, the kept folder is no longer kept, and a file comes back when
  // it is opened.
  auto evicted = run(ORVIK_FPCTL, {"library", "evict", "kept"});
  EXPECT_NE(evicted.out.find("\"evicted\":3"), std::string::npos) << evicted.out;
  EXPECT_EQ(attribute("kept/k.txt"), "notDownloaded");
  EXPECT_EQ(attribute("kept", "user.orvik.kept"), "-");
  EXPECT_EQ(readFile(folder + "/kept/k.txt"), "k\n");
  EXPECT_EQ(attribute("kept/k.txt"), "synced");
}

// A host that takes a download's request and never answers: a reader killed
// meanwhile is gone at once rather than staying in the kernel, unkillable,
// for as long as the download's bound (up to 1,300 s). The folder serves on,
// and once the host answers the download completes without the reader, and
// the next one reads the file from the cache.
TEST_F(LazyFolderWithFiles, AReaderKilledWhileTheHostSitsOnItsDownloadIsGoneAtOnce) {
  ASSERT_TRUE(waitFor([&] { return namesIn(folder).size() == 6; }, 20));
  ASSERT_EQ(attribute("good1"), "notDownloaded");
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  proxy->add({"fetch", FaultProxy::Act::kPass, {}, 1, {}, [answered] { answered.wait_for(std::chrono::seconds(120)); }});
  testing::BackgroundProgram reader("/bin/cat", {folder + "/good1"}, dir.path() + "/cat.out");
  // Whatever happens, the host answers before the reader and the proxy go.
  struct Answers {
    std::promise<void>& answer;
    bool given = false;
    void now() {
      if (!std::exchange(given, true)) answer.set_value();
    }
    ~Answers() { now(); }
  } answers{answer};
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(waitFor([&] { return proxy->acted() == 1; }, 20)) << "the download never reached the host";
  EXPECT_FALSE(reader.waitFor(200ms)) << "it waits for the host";
  auto killed = std::chrono::steady_clock::now();
  reader.signal(SIGKILL);
  // A second would do; the bound is for a loaded machine under a sanitizer.
  auto ended = reader.waitFor(10s);
  ASSERT_TRUE(ended.has_value()) << "the killed reader is still in the kernel";
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  RecordProperty("killed_reader_gone_ms", static_cast<int>(took.count()));

  // The folder serves on while the host sits on the download: listings,
  // states and other downloads.
  EXPECT_EQ(namesIn(folder).size(), 6u);
  EXPECT_EQ(readFile(folder + "/good2"), "good2\n");
  EXPECT_EQ(attribute("good1"), "downloading");

  answers.now();
  EXPECT_TRUE(waitFor([&] { return cacheHolds("good1\n"); }, 20)) << "the download went on without the reader";
  EXPECT_EQ(attribute("good1"), "synced");
  EXPECT_EQ(readFile(folder + "/good1"), "good1\n");
}

// A name the kernel cannot show, beside good files: the host's listing
// names "good2" "a/b".
class FolderWithAnOddName : public FolderWithFiles {
 protected:
  void beforeTheService() override {
    for (const char* op : {"list", "changes", "item", "fetch"})
      proxy->rewriteAnswers(op, [](std::string answer) {
        for (auto at = answer.find("\"name\":\"good2\""); at != std::string::npos;
             at = answer.find("\"name\":\"good2\"", at))
          answer.replace(at, 14, "\"name\":\"a\\/b\"");
        return answer;
      });
  }
};

TEST_F(FolderWithAnOddName, ANameWithASlashShowsAsAStandInBesideTheGoodFiles) {
  EXPECT_TRUE(waitFor([&] { return namesIn(folder).size() == 5; }, 20)) << ::testing::PrintToString(namesIn(folder));
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"append", "a\u2215b", "gone", "good1", "old"}));
  EXPECT_EQ(readFile(folder + "/a\u2215b"), "good2\n");
  EXPECT_EQ(readFile(folder + "/good1"), "good1\n");
}

// rsync writes each file under a temporary name and renames it; with the
// working set signalled all the while, no rename may be undone.
TEST_F(FolderWithFiles, FilesMadeAndRenamedUnderFrequentSignalsKeepTheirNames) {
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done) {
      signal();
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string copy =
      "mkdir -p tree && for i in $(seq 1 30); do printf \"$i $1\" > tree/.f$i.tmp && mv tree/.f$i.tmp tree/f$i; done";
  int first = sh("sh -c '" + copy + "' x one");
  int second = sh("sh -c '" + copy + "' x two");
  done = true;
  signaller.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  std::vector<std::string> expected;
  for (int i = 1; i <= 30; ++i) expected.push_back("f" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(waitFor([&] { return namesIn(store + "/tree") == expected; }, 30))
      << ::testing::PrintToString(namesIn(store + "/tree"));
  signal();
  EXPECT_TRUE(waitFor([&] { return namesIn(folder + "/tree") == expected; }, 20))
      << ::testing::PrintToString(namesIn(folder + "/tree"));
  for (int i = 1; i <= 30; ++i)
    EXPECT_EQ(readFileOrMissing(store + "/tree/f" + std::to_string(i)), std::to_string(i) + " two");
}

}  // namespace
}  // namespace orvik
