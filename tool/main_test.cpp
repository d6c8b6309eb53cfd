// The real orvik-files binary as a child process: its standard output,
// standard error and exit status.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/linux_tool_services.h"
#include "protocol/json.h"
#include "tests/support/scripted_host.h"
#include "tool/dispatch.h"

extern char** environ;

namespace orvik::tool {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs the binary with the given words. descriptor3 is handed in as the
// child's descriptor 3, or, when it is -1, descriptor 3 is closed.
ChildRun runBinary(const std::string& binary, const std::vector<std::string>& words, int descriptor3 = -1) {
  std::vector<std::string> copies{binary};
  copies.insert(copies.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (auto& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // A copy above 3, so that dup2 onto 3 always makes a new descriptor.
  int handed = descriptor3 >= 0 ? ::fcntl(descriptor3, F_DUPFD_CLOEXEC, 10) : -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (handed >= 0) {
    posix_spawn_file_actions_adddup2(&actions, handed, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  // The child must not reach (or start) the user's real file-provider
  // service: its state directory is one that cannot exist, so every domain
  // call fails as it does where no service can run.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("XDG_STATE_HOME=")) environment.emplace_back(*entry);
  }
  environment.emplace_back("XDG_STATE_HOME=/nonexistent/orvik-tool-tests");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  int rc = ::posix_spawn(&child, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (handed >= 0) ::close(handed);
  EXPECT_EQ(rc, 0);

  ChildRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (rc == 0 && open > 0) {
    if (::poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (rc == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

ChildRun runTool(const std::vector<std::string>& words, int descriptor3 = -1) {
  return runBinary(ORVIK_FILES_PATH, words, descriptor3);
}

// Checks the shape every run has and gives the parsed line.
JsonDocument oneLine(const ChildRun& run) {
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  auto document = decodeJsonObject(run.out);
  EXPECT_TRUE(document.has_value()) << run.out;
  return document ? std::move(*document) : JsonDocument{};
}

const std::string kUsageLine =
    "{\"error\":\"usage: orvik-files status [--register]|add|domain|remove|signal|resolve <code>\xE2\x80\xA6"
    "|path|peer\"}\n";
const std::string kNotOurs = "{\"error\":\"not our extension\"}\n";

TEST(BinaryTest, NoArgumentsIsAStatusRun) {
  ChildRun run = runTool({});
  JsonDocument line = oneLine(run);
  EXPECT_EQ(run.status, 0);
  auto object = line.object();
  EXPECT_EQ(json::boolean(object, "available"), false);
  // The build directory is no bundle: there is no extension beside it.
  EXPECT_EQ(json::string(object, "extension"), "missing");
  ASSERT_TRUE(json::array(object, "domains"));
  EXPECT_EQ(json::array(object, "domains")->size(), 0u);
  EXPECT_TRUE(json::string(object, "reason"));
  EXPECT_FALSE(json::value(object, "domainEnabled"));
}

TEST(BinaryTest, UnknownWordsPrintTheUsageLine) {
  const std::vector<std::string> wordLists[] = {{"STATUS"}, {"--register"}, {"--register", "status"}, {"Peer"}, {""}};
  for (const auto& words : wordLists) {
    ChildRun run = runTool(words);
    EXPECT_EQ(run.out, kUsageLine);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
  }
}

TEST(BinaryTest, DomainCommandsFailHonestlyWithoutTheService) {
  const std::vector<std::string> wordLists[] = {{"add"},    {"domain"},  {"path"},
                                                {"signal"}, {"resolve"}, {"resolve", "serverUnreachable"},
                                                {"remove"}};
  for (const auto& words : wordLists) {
    ChildRun run = runTool(words);
    JsonDocument line = oneLine(run);
    EXPECT_EQ(run.status, 1) << words[0];
    EXPECT_TRUE(json::string(line.object(), "error")) << run.out;
  }
}

TEST(BinaryTest, PeerOnAnythingButTheExtensionIsRefused) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(inet, 0);
  int datagrams[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  int stream[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unconnected, 0);

  struct Case {
    const char* what;
    int descriptor;
  };
  const Case cases[] = {
      {"descriptor 3 closed", -1},
      {"a pipe", pipeFds[0]},
      {"a socket of another family", inet},
      {"a Unix datagram socket", datagrams[0]},
      {"an unconnected Unix stream socket", unconnected},
      {"this test process at the other end", stream[0]},
  };
  for (const auto& c : cases) {
    ChildRun run = runTool({"peer", "extra"}, c.descriptor);
    EXPECT_EQ(run.out, kNotOurs) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(run.status, 1) << c.what;
  }
  // The tool neither read from nor wrote to the socket.
  char byte = 0;
  EXPECT_EQ(::recv(stream[1], &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  for (int fd : {pipeFds[0], pipeFds[1], inet, datagrams[0], datagrams[1], stream[0], stream[1], unconnected}) {
    ::close(fd);
  }
}

TEST(BinaryTest, InsideABundleTheExtensionIsLookedFor) {
  testing::TempDir dir;
  fs::path app = fs::path(dir.path()) / "Orvik.app";
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/PlugIns/OrvikFileProvider.appex");
  std::ofstream(app / "Contents/Info.plist")
      << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
         "<key>CFBundleIdentifier</key>\n<string>com.zolvane.orvik</string>\n</dict></plist>\n";
  fs::path binary = app / "Contents/MacOS/orvik-files";
  fs::copy_file(ORVIK_FILES_PATH, binary);

  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"status", "--register"}}) {
    ChildRun run = runBinary(binary.string(), words);
    JsonDocument line = oneLine(run);
    EXPECT_EQ(run.status, 0);
    auto state = json::string(line.object(), "extension");
    ASSERT_TRUE(state);
    EXPECT_NE(*state, "missing");
    // Until the Linux service installs its registry utility, it cannot start.
    if (!fs::exists(kLinuxPluginkitPath)) {
      EXPECT_EQ(*state, "unknown");
    }
  }
}

}  // namespace
}  // namespace orvik::tool
