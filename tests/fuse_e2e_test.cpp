// End to end: the real orvik-host on a temporary store, the extension
// (FileProviderExtension over the real Channel) in this process, the replica
// and its FUSE folder on a real mount. Every change made with coreutils on
// the mount is checked in the host's store on disk. Where mounting is not
// possible the tests say so and are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "extension/channel/channel.h"
#include "extension/extension/extension.h"
#include "linux/fuse/fuse_folder.h"
#include "linux/replica/sync_engine.h"
#include "platform/linux/service_items.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/thread_pool.h"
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

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "<missing>";
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The names in a folder of the store, without the host's own ".orvik".
std::vector<std::string> storeNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path, error))
    if (entry.path().filename() != ".orvik") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FuseEndToEnd : public ::testing::Test {
 protected:
  void startHost() {
    // The extension runs in this test process, which is not signed.
    std::vector<std::string> args{ORVIK_HOST_EXE, "--hidden", "--container", container, "--store", storeDir,
                                  "--peer-check", "same-user"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir.path() + "/host.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(::posix_spawn(&hostPid, ORVIK_HOST_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(waitFor([&] { return canConnect(container + "/fp.sock"); })) << "the host does not listen";
  }
  void stopHost(int signal) {
    if (hostPid <= 0) return;
    ::kill(hostPid, signal);
    int status = 0;
    while (::waitpid(hostPid, &status, 0) < 0 && errno == EINTR) {
    }
    hostPid = -1;
  }

  void SetUp() override {
    fs::create_directories(storeDir);
    startHost();
    fs::create_directories(mountpoint);
    auto opened = replica::SyncEngine::open(principal, dir.path() + "/replica");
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

  int sh(const std::string& command) const {
    return std::system(("cd '" + mountpoint + "' && " + command + " 2>/dev/null").c_str());
  }

  testing::TempDir dir;
  std::string container = dir.path() + "/c";
  std::string storeDir = dir.path() + "/store";
  std::string mountpoint = dir.path() + "/Orvik";
  pid_t hostPid = -1;
  testing::FakeContainers containers{container};
  PosixUnixSockets sockets;
  testing::FakeApplications applications;
  testing::FakeClock clock;
  testing::RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  ThreadPool queue;
  std::shared_ptr<FileProviderExtension> principal =
      std::make_shared<FileProviderExtension>(FileProviderDomain{"library", "Orvik", true}, channel, queue);
  std::unique_ptr<replica::SyncEngine> engine;
  std::unique_ptr<fuse::FuseFolder> folder;
};

TEST_F(FuseEndToEnd, CoreutilsOnTheMountReachTheStoreOnDisk) {
  ASSERT_EQ(sh("echo hello > a.txt"), 0);
  EXPECT_EQ(slurp(storeDir + "/a.txt"), "hello\n");
  {
    // The append of a program that checks what close() says.
    int fd = ::open((mountpoint + "/a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more\n", 5), 5);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  EXPECT_EQ(slurp(storeDir + "/a.txt"), "hello\nmore\n");
  ASSERT_EQ(sh("truncate -s 5 a.txt"), 0);
  EXPECT_EQ(slurp(storeDir + "/a.txt"), "hello");
  ASSERT_EQ(sh("mkdir -p deep/er/est && mv a.txt deep/er/b.txt"), 0);
  EXPECT_EQ(slurp(storeDir + "/deep/er/b.txt"), "hello");
  EXPECT_FALSE(fs::exists(storeDir + "/a.txt"));
  ASSERT_EQ(sh("cp deep/er/b.txt copy && rm deep/er/b.txt"), 0);
  EXPECT_EQ(slurp(storeDir + "/copy"), "hello");
  EXPECT_FALSE(fs::exists(storeDir + "/deep/er/b.txt"));
  EXPECT_TRUE(fs::is_directory(storeDir + "/deep/er/est"));
  ASSERT_EQ(sh("rm -r deep"), 0);
  EXPECT_EQ(storeNames(storeDir), (std::vector<std::string>{"copy"}));
  EXPECT_EQ(slurp(mountpoint + "/copy"), "hello");
  EXPECT_TRUE(engine->pending()->empty());
}

TEST_F(FuseEndToEnd, AHostKilledWhileFilesAreWrittenLosesNothingOnceItIsBack) {
  ASSERT_EQ(sh("mkdir before && echo 1 > before/one"), 0);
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
                  << (change.parked ? " (parked)" : "");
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
  std::promise<std::optional<Error>> done;
  (void)other.createItem(made, 0, source, 0, {},
                         [&](FileProviderItemRef, FileProviderItemFields, bool, std::optional<Error> error) {
                           done.set_value(std::move(error));
                         });
  ASSERT_EQ(done.get_future().get(), std::nullopt);
  ASSERT_TRUE(engine->syncChanges());
  EXPECT_EQ(slurp(mountpoint + "/from-elsewhere"), "theirs");
}

TEST_F(FuseEndToEnd, GitCommitsInsideTheMountAndTheStoreHoldsTheSameRepository) {
  const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main ";
  ASSERT_EQ(sh(git + "init -q repo && cd repo && printf 'one\\n' > a && mkdir -p src && printf 'int x;\\n' > src/x.c && " +
               git + "add -A && " + git + "commit -q -m first && printf 'two\\n' >> a && " + git + "commit -q -am second"),
            0);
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
  EXPECT_EQ(std::system(("diff -r '" + source + "' '" + mountpoint + "/x'").c_str()), 0);
  EXPECT_EQ(std::system(("diff -r '" + source + "' '" + storeDir + "/x'").c_str()), 0);
  EXPECT_TRUE(engine->pending()->empty());
}

}  // namespace
}  // namespace orvik
