// The conformance check against the reference host, against a host that
// serves one connection at a time, and against one that says yes to
// everything.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/answer.h"
#include "host/check/conformance.h"
#include "host/testing/host_fixture.h"

namespace orvik::host {
namespace {

using orvik::testing::TempDir;

TEST_F(HostTest, TheReferenceHostPassesTheConformanceCheck) {
  ConformanceOptions options;
  options.socketPath = socketPath();
  options.upDirectory = container + "/up";
  options.timeoutSeconds = 10;
  for (const auto& result : runConformance(options)) {
    EXPECT_TRUE(result.passed) << result.name << ": " << result.detail;
  }
  EXPECT_TRUE(store->verify().empty());
}

TEST_F(HostTest, TheCheckTellsAHostThatServesOneConnectionAtATime) {
  // The reference host's answers behind a loop that accepts, reads and
  // answers one connection at a time, as a careless host would.
  server.reset();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath().c_str());
  ::unlink(socketPath().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  std::atomic<bool> done{false};
  std::thread serial([&] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char c = 0;
      while (line.size() <= (1u << 20) && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
      std::string answer = line.size() > (1u << 20) ? errorAnswer("cannotSynchronize", "the request is too long")
                                                     : handler->handle(line, [] { return true; });
      answer += '\n';
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  ConformanceOptions options;
  options.socketPath = socketPath();
  options.upDirectory = container + "/up";
  options.timeoutSeconds = 10;
  options.concurrencySeconds = 1;
  for (const auto& result : runConformance(options)) {
    EXPECT_EQ(result.passed, result.name != "framing: connections are served concurrently") << result.name;
  }
  done = true;
  serial.join();
  ::close(listener);
}

TEST(Conformance, AHostThatSaysYesToEverythingFails) {
  TempDir dir;
  orvik::testing::ScriptedHost yes(dir.path() + "/fp.sock", orvik::testing::ScriptedHost::answer("{\"ok\":true}\n"));
  yes.start();
  ConformanceOptions options;
  options.socketPath = dir.path() + "/fp.sock";
  options.upDirectory = dir.path() + "/up";
  options.timeoutSeconds = 5;
  auto results = runConformance(options);
  std::set<std::string> failed;
  for (const auto& result : results) {
    if (!result.passed) failed.insert(result.name);
  }
  EXPECT_TRUE(failed.contains("auth: the first answer carries a token"));
  EXPECT_TRUE(failed.contains("create: a taken name is filenameCollision"));
  EXPECT_TRUE(failed.contains("safety: a file outside the staging directory is refused"));
  EXPECT_TRUE(failed.contains("errors: unknown op, missing and mistyped keys get an error answer"));
  EXPECT_FALSE(failed.contains("framing: one compact line in, one JSON object line out"));
}

}  // namespace
}  // namespace orvik::host
