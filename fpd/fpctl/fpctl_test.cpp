#include "fpd/fpctl/fpctl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "fpd/wire/fpd_client.h"
#include "fpd/wire/framing.h"
#include "platform/posix/directories.h"
#include "tests/support/scripted_host.h"

namespace orvik::fpctl {
namespace {

TEST(Fpctl, WordsItDoesNotKnowPrintTheUsageWithoutReachingTheService) {
  const std::vector<std::string> wordLists[] = {
      {},
      {"library"},
      {"library", "list"},
      {"library", "list", "ROOT", "1", "extra"},
      {"library", "changes"},
      {"library", "modify", "x"},
      {"library", "create", "ROOT", "n", "--bogus"},
      {"library", "create", "ROOT", "n", "--file"},
      {"library", "delete", "x"},
      {"library", "status", "a", "b"},
      {"library", "evict"},
      {"library", "keep", "a", "b"},
      {"library", "nonsense"},
  };
  for (const auto& words : wordLists) {
    Outcome outcome = run(words);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.line.starts_with("{\"error\":\"usage: fpctl ")) << outcome.line;
    EXPECT_TRUE(outcome.line.ends_with("\"}\n")) << outcome.line;
  }
}

// A service that drips its answer (to a request of its own, or to an
// extension call, which may take minutes before it answers), and one that
// reports a call's progress and then falls silent: fpctl gives up on each
// within its bounds (10 seconds for a request that only reads, for a
// message once it has begun, and without the next report) and says that
// the service did not answer in time.
TEST(Fpctl, AServiceThatDripsOrFallsSilentIsGivenUpOnInTime) {
  testing::TempDir dir;
  ::setenv("XDG_STATE_HOME", (dir.path() + "/state").c_str(), 1);
  auto paths = fpd_client::servicePaths();
  ASSERT_TRUE(paths && makeDirectories(paths->stateDir, 0700));
  testing::ScriptedHost service(paths->socket, [](testing::HostConnection& connection) {
    auto request = wire::readMessage(connection.fd(), {wire::kMaxMessage, std::chrono::steady_clock::now() + std::chrono::seconds(5)});
    if (!request || !*request) return;
    if ((*request)->find("\"op\":\"item\"") != std::string::npos) {
      // Two reports a second apart, then nothing more.
      for (int i = 0; i < 2; ++i) {
        if (!wire::writeMessage(connection.fd(), R"({"progress":{"total":1,"completed":0},"seconds":1})")) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      return connection.waitForClose(60);
    }
    // 1000 bytes to come, one every 100 ms.
    if (!connection.send(std::string_view("\0\0\x03\xe8", 4))) return;
    for (int i = 0; i < 1000 && connection.send(" "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  service.readRequest = false;
  service.start();
  const std::vector<std::string> commands[] = {{"start"}, {"library", "item", "x"}, {"library", "anchor"}};
  std::vector<std::future<Outcome>> outcomes;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& words : commands) outcomes.push_back(std::async(std::launch::async, [&words] { return run(words); }));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    Outcome outcome = outcomes[i].get();
    EXPECT_EQ(outcome.status, 1) << commands[i][0];
    EXPECT_NE(outcome.line.find("The file-provider service did not answer in time."), std::string::npos)
        << outcome.line;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  service.stop();
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace orvik::fpctl
