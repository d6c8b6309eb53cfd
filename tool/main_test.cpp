// The real orvik-files binary as a child process: its standard output,
// standard error and exit status.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/linux_tool_services.h"
#include "json/json.h"
#include "tests/support/child_run.h"
#include "tests/support/scripted_host.h"
#include "tool/dispatch.h"

namespace orvik::tool {
namespace {

namespace fs = std::filesystem;

using orvik::testing::ChildRun;

// Runs the binary with the given words. descriptor3 is handed in as the
// child's descriptor 3, or, when it is -1, descriptor 3 is closed. The child
// must not reach (or start) the user's real file-provider service: its state
// directory is one that cannot exist, so every domain call fails as it does
// where no service can run.
ChildRun runBinary(const std::string& binary, const std::vector<std::string>& words, int descriptor3 = -1) {
  return orvik::testing::runProgram(binary, words, descriptor3, {"XDG_STATE_HOME=/nonexistent/orvik-tool-tests"});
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
