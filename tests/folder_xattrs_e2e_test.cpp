// The folder's extended attributes as the programs that copy them meet
// them, through the real service, mount and extension against the
// reference host: rsync -aX into the folder, and cp -a and rsync -X out of
// it. Each item's state stays readable by name, and neither way carries it
// or trips over it. Where mounting is not possible, or rsync is missing,
// the tests say so and are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "extension/channel/channel.h"
#include "platform/linux/linux_group_container.h"
#include "tests/support/child_run.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::readFileOrMissing;
using testing::waitFor;

constexpr long kFuseMagic = 0x65735546;  // statfs f_type of a FUSE mount
const std::string kApp = ORVIK_APP_DIR;
const std::string kTool = kApp + "/Contents/MacOS/orvik-files";
const std::string kAppex = kApp + "/Contents/PlugIns/OrvikFileProvider.appex";

void spill(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The names of the extended attributes of a file, as listxattr gives them.
std::vector<std::string> listedNames(const std::string& path) {
  char names[4096];
  ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> listed;
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(listed.back().size()) + 1) listed.emplace_back(names + at);
  return listed;
}

// The path of a program named in PATH, or "" when there is none.
std::string programPath(const std::string& name) {
  auto found = testing::runProgram("/bin/sh", {"-c", "command -v " + name});
  if (found.status != 0) return {};
  return found.out.substr(0, found.out.find('\n'));
}

// A store with a few files and a folder, served by the reference host to
// the extension that fpd runs for the domain's folder.
class FolderXattrsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    state = dir.path() + "/state";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    std::string container = LinuxGroupContainers().containerPath(Channel::group()).value_or("");
    ASSERT_FALSE(container.empty());
    fs::create_directories(store + "/docs");
    spill(store + "/top.txt", "top\n");
    spill(store + "/docs/a.txt", "a\n");
    host = std::make_unique<testing::BackgroundProgram>(
        ORVIK_HOST_EXE,
        std::vector<std::string>{"--hidden", "--container", container, "--store", store, "--peer-check", "same-user",
                                 "--policy", "eager"},
        dir.path() + "/host.out", std::string(), testing::OutputFile::kAppended);
    ASSERT_TRUE(host->started());
    ASSERT_TRUE(waitFor([&] { return testing::canConnect(container + "/fp.sock"); })) << "the host does not listen";
    ASSERT_EQ(testing::runProgram(ORVIK_FPD, {"--daemon"}).status, 0);
    ASSERT_EQ(testing::runProgram(ORVIK_PLUGINKIT, {"-a", kAppex}).status, 0);
    auto added = testing::runProgram(kTool, {"add"});
    ASSERT_EQ(added.status, 0) << added.out;
    if (!mounted()) GTEST_SKIP() << "the folder is not mounted here: " << readFileOrMissing(log());
    // Copies are made beside the folder, on a file system that keeps
    // extended attributes (else nothing could be carried onto them anyway).
    fs::create_directories(outside);
    spill(outside + "/probe", "");
    if (::setxattr((outside + "/probe").c_str(), "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << outside << " keeps no user extended attributes";
  }

  void TearDown() override {
    (void)testing::runProgram(ORVIK_FPCTL, {"stop"});
    int fd = ::open((state + "/orvik-fpd/fpd.lock").c_str(), O_RDWR | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < 500 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) std::this_thread::sleep_for(10ms);
    if (fd >= 0) ::close(fd);
    if (host) {
      host->signal(SIGTERM);
      (void)host->wait();
    }
    std::string text = readFileOrMissing(log());
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }

  bool mounted() {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == kFuseMagic;
  }
  std::string log() const { return state + "/orvik-fpd/fpd.log"; }
  // The folder's attribute of a path in it, or "-" when it has none.
  std::string attribute(const std::string& path, const char* name = "user.orvik.state") {
    char value[4096];
    ssize_t n = ::getxattr((folder + "/" + path).c_str(), name, value, sizeof value);
    return n < 0 ? "-" : std::string(value, static_cast<std::size_t>(n));
  }
  testing::ChildRun shell(const std::string& command) { return testing::runProgram("/bin/sh", {"-c", command}); }

  testing::TempDir dir;
  std::string state;
  std::string store = dir.path() + "/store";
  std::string folder = dir.path() + "/data/CloudStorage/library";
  std::string outside = dir.path() + "/outside";
  std::unique_ptr<testing::BackgroundProgram> host;
};

// rsync -aX makes each file it sends match its source, extended attributes
// included: it lists the target's and removes those the source lacks. The
// folder lists none of its own, so nothing is there to remove, and every
// run, a first one that creates and a second that finds the files there,
// is quiet and succeeds.
TEST_F(FolderXattrsEndToEnd, RsyncWithExtendedAttributesIntoTheFolderIsQuiet) {
  const std::string rsync = programPath("rsync");
  if (rsync.empty()) GTEST_SKIP() << "rsync is not installed (scripts/setup installs it)";
  const std::string source = dir.path() + "/source";
  fs::create_directories(source + "/sub");
  spill(source + "/one.txt", "one\n");
  spill(source + "/sub/two.txt", "two\n");
  for (const char* run : {"creating", "again, over what is there", "after a change"}) {
    SCOPED_TRACE(run);
    if (std::string(run) == "after a change") spill(source + "/one.txt", "one, changed\n");
    auto copied = testing::runProgram(rsync, {"-aX", source + "/", folder + "/synced/"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.err, "");
  }
  EXPECT_TRUE(waitFor([&] { return readFileOrMissing(store + "/synced/one.txt") == "one, changed\n"; }, 30));
  EXPECT_TRUE(waitFor([&] { return readFileOrMissing(store + "/synced/sub/two.txt") == "two\n"; }, 30));
  // The states are still there, by name.
  EXPECT_TRUE(waitFor([&] { return attribute("synced/one.txt") == "synced"; }, 30)) << attribute("synced/one.txt");
  EXPECT_EQ(attribute("synced/sub"), "synced");
  EXPECT_EQ(listedNames(folder + "/synced/one.txt"), std::vector<std::string>{});
}

// Copies out of the folder with the programs that carry extended
// attributes: cp -a, and rsync -X (the folder as the source's side). None
// of the folder's states lands on a copy, where it would describe nothing,
// and the copies are made quietly.
TEST_F(FolderXattrsEndToEnd, CopiesOutOfTheFolderCarryNoState) {
  ASSERT_TRUE(waitFor([&] { return attribute("top.txt") == "synced" && attribute("docs/a.txt") == "synced"; }, 30));
  // A kept folder has one more of the folder's attributes.
  ASSERT_EQ(testing::runProgram(ORVIK_FPCTL, {"library", "keep", "docs"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return attribute("docs/a.txt", "user.orvik.kept") == "1"; }, 30));
  struct Copy {
    const char* name;
    std::vector<std::string> command;  // the copy's folder is appended
  };
  const std::vector<Copy> copies = {
      {"cp -a", {"cp", "-a", folder + "/."}},
      {"rsync -aX", {"rsync", "-aX", folder + "/"}},
      {"rsync -X, to a copy there already", {"rsync", "-rX", folder + "/"}},
  };
  std::string target = outside + "/copy";
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.name);
    const std::string program = programPath(copy.command.front());
    if (program.empty()) {
      ADD_FAILURE() << copy.command.front() << " is not installed (scripts/setup installs rsync)";
      continue;
    }
    if (std::string(copy.name) != "rsync -X, to a copy there already") {
      std::error_code ignored;
      fs::remove_all(target, ignored);
      fs::create_directories(target);
    }
    std::vector<std::string> words(copy.command.begin() + 1, copy.command.end());
    words.push_back(copy.command.front() == "cp" ? target : target + "/");
    auto copied = testing::runProgram(program, words);
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(copied.err, "");
    for (const char* path : {"top.txt", "docs", "docs/a.txt"}) {
      EXPECT_TRUE(fs::exists(target + "/" + path)) << path;
      EXPECT_EQ(listedNames(target + "/" + path), std::vector<std::string>{}) << path;
    }
    EXPECT_EQ(readFileOrMissing(target + "/docs/a.txt"), "a\n");
  }
  // The folder's own are read by name as before.
  EXPECT_EQ(attribute("docs/a.txt"), "synced");
  EXPECT_EQ(attribute("docs/a.txt", "user.orvik.kept"), "1");
}

}  // namespace
}  // namespace orvik
