// The peer check of the real thing: the OrvikFileProvider that the build
// signed, started by the Linux file-provider service, connects to a host on
// fp.sock, and the host has the bundled orvik-files check that connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "extension/channel/channel.h"
#include "orvik/build_config.h"
#include "platform/linux/linux_code_signature.h"
#include "platform/linux/linux_group_container.h"
#include "signing/bundle_signer.h"
#include "tests/support/child_run.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApp = ORVIK_APP_DIR;
const std::string kBundledTool = kApp + "/Contents/MacOS/orvik-files";
const std::string kAppex = kApp + "/Contents/PlugIns/OrvikFileProvider.appex";

class GenuineExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = signing::readSigningKey(ORVIK_BUILD_SIGNING_KEY);
    ASSERT_TRUE(key.has_value());
    auto installed = readTrustStore(std::string(kTrustStorePath));
    TrustedKey ours{kTeamID, publicKeyOf(*key)};
    if (!installed || std::find(installed->begin(), installed->end(), ours) == installed->end()) {
      GTEST_SKIP() << std::string(kTrustStorePath) << " does not trust this build's key; install it with\n  sudo "
                   << ORVIK_CODESIGN_PATH << " trust " << ORVIK_BUILD_TRUST_STORE;
    }
    state = dir.path() + "/state";
    // The scripted host answers the peer checks alone, without a folder's
    // background work of its own.
    ::setenv("ORVIK_FPD_NO_FOLDERS", "1", 1);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    started = true;
    ASSERT_EQ(testing::runProgram(ORVIK_FPD, {"--daemon"}).status, 0);
    ASSERT_EQ(testing::runProgram(ORVIK_PLUGINKIT, {"-a", kAppex}).status, 0);
    testing::ChildRun added = testing::runProgram(kBundledTool, {"add"});
    ASSERT_EQ(added.status, 0) << added.out;
    LinuxGroupContainers containers;
    container = containers.containerPath(Channel::group()).value_or("");
    ASSERT_FALSE(container.empty());
    fs::create_directories(container);
  }

  void TearDown() override {
    host.reset();
    if (!started) return;
    (void)testing::runProgram(ORVIK_FPCTL, {"stop"});
    // The service (and the extension process it started) has gone when its
    // lock can be taken.
    int fd = ::open((state + "/orvik-fpd/fpd.lock").c_str(), O_RDWR | O_CLOEXEC);
    bool gone = fd < 0;
    for (int i = 0; fd >= 0 && i < 500 && !gone; ++i) {
      gone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(gone) << "the service did not stop";
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("ORVIK_FPD_NO_FOLDERS");
  }

  testing::TempDir dir;
  std::string state;
  std::string container;
  bool started = false;
  std::unique_ptr<testing::ScriptedHost> host;
};

TEST_F(GenuineExtensionTest, TheSignedExtensionPassesThePeerCheckAndAnImpostorDoesNot) {
  std::mutex mutex;
  std::vector<testing::ChildRun> checks;
  host = std::make_unique<testing::ScriptedHost>(container + "/fp.sock", [&](testing::HostConnection& connection) {
    testing::ChildRun run = testing::runProgram(kBundledTool, {"peer"}, connection.fd());
    {
      std::lock_guard lock(mutex);
      checks.push_back(run);
    }
    connection.send(R"({"ok":true,"item":{"id":"x","name":"x.txt"}})" "\n");
  });
  host->start();
  testing::ChildRun item = testing::runProgram(ORVIK_FPCTL, {"library", "item", "x"});
  EXPECT_EQ(item.status, 0) << item.out;

  // This test process, on the same socket, is no extension.
  int impostor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(impostor, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = container + "/fp.sock";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::connect(impostor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = "{\"op\":\"item\",\"id\":\"x\"}\n";
  ASSERT_EQ(::write(impostor, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buffer[256];
  EXPECT_GT(::read(impostor, buffer, sizeof buffer), 0);
  ::close(impostor);
  ASSERT_TRUE(host->waitForConnections(2));
  host->stop();

  std::lock_guard lock(mutex);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].out, "{\"ok\":true}\n") << "the extension";
  EXPECT_EQ(checks[0].status, 0);
  EXPECT_EQ(checks[0].err, "");
  EXPECT_EQ(checks[1].out, "{\"error\":\"not our extension\"}\n") << "the test process";
  EXPECT_EQ(checks[1].status, 1);
}

}  // namespace
}  // namespace orvik
