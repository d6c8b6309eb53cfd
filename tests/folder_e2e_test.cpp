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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "extension/channel/channel.h"
#include "platform/linux/linux_group_container.h"
#include "tests/support/child_run.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/scripted_host.h"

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
                                  "--peer-check", "same-user"};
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
    bool parked;  // refused for good: written again by the user to go again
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
    if (c.parked) {
      EXPECT_NE(refused().find("\"path\":\"/" + made + "\""), std::string::npos) << refused();
    }
    proxy->clear();
    if (c.parked) {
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
  // Another client makes "taken" before the folder has heard of it (the
  // folder asks for changes every 15 s).
  ASSERT_TRUE(waitFor([&] { return namesIn(folder).size() == 5; }, 20));
  std::string theirs = dir.path() + "/theirs";
  spill(theirs, "theirs\n");
  ASSERT_EQ(run(ORVIK_FPCTL, {"library", "create", "ROOT", "taken", "--file", theirs}).status, 0);
  // The shell ignores what close says, as on a disk.
  EXPECT_EQ(sh("echo mine > taken"), 0);
  EXPECT_TRUE(storeHolds("taken (2)", "mine\n"));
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
  EXPECT_EQ(readFileOrMissing(store + "/after"), "after\n") << "taken at once, with a new token";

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
  EXPECT_EQ(sh("echo brief > brief && rm brief"), 0);
  EXPECT_EQ(proxy->acted(), 4) << "the creation went before the removal";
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
  EXPECT_EQ(readFileOrMissing(store + "/good3"), "3\n");
  EXPECT_EQ(readFileOrMissing(store + "/good4"), "4\n");
  EXPECT_EQ(refused(), "{\"ok\":true,\"refused\":[]}\n");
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
