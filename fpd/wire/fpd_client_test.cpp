#include "fpd/wire/fpd_client.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fpd/wire/framing.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/posix/directories.h"
#include "platform/posix/unix_address.h"
#include "platform/posix/xdg.h"
#include "tests/support/scripted_host.h"

namespace orvik::fpd_client {
namespace {

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_STATE_HOME", (dir.path() + "/state").c_str(), 1); }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    ::unsetenv("XDG_STATE_HOME");
  }

  // A socket where the service's would be, that accepts nothing and says
  // nothing.
  void listenSilently(int backlog = 8) {
    auto paths = servicePaths();
    ASSERT_TRUE(paths);
    ASSERT_TRUE(makeDirectories(paths->stateDir, 0700).has_value());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bindUnixSocket(listener, paths->socket), 0);
    ASSERT_EQ(::listen(listener, backlog), 0);
  }

  testing::TempDir dir;
  int listener = -1;
};

TEST_F(ServiceClientTest, NobodyListeningAndNoStartIsTheServiceNotRunning) {
  int before = testing::openDescriptorCount();
  auto answer = call(R"({"op":"ping"})", false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), serviceNotRunningError());
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST_F(ServiceClientTest, AServiceThatNeverAnswersIsReportedAsSuchWithinTheLimit) {
  listenSilently();
  int before = testing::openDescriptorCount();
  auto answer = call(R"({"op":"ping"})", false, 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), serviceNotAnsweringError());
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

// A service that answers a byte now and then: the limit is for the whole
// answer, not for each read, so the caller hears in time that it did not
// answer.
TEST_F(ServiceClientTest, AServiceThatTricklesItsAnswerIsCutOffAtTheLimit) {
  auto paths = servicePaths();
  ASSERT_TRUE(paths && makeDirectories(paths->stateDir, 0700));
  testing::ScriptedHost trickling(paths->socket, [](testing::HostConnection& connection) {
    if (!connection.send(std::string_view("\0\0\x03\xe8", 4))) return;  // 1000 bytes to come
    for (int i = 0; i < 1000 && connection.send(" "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  trickling.readRequest = false;
  int before = testing::openDescriptorCount();
  trickling.start();
  auto answer = call(R"({"op":"ping"})", false, 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), serviceNotAnsweringError());
  trickling.stop();  // its end of the connection goes too
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

// A service that accepts nothing any more (stopped, or swamped) lets its
// queue fill up: a client is refused at once instead of waiting for room.
TEST_F(ServiceClientTest, AServiceWhoseQueueIsFullIsNotRunningForTheClient) {
  listenSilently(0);
  std::vector<int> queued;
  auto paths = servicePaths();
  for (int fd; queued.size() < 64 && (fd = connectUnixSocket(paths->socket)) >= 0;) queued.push_back(fd);
  ASSERT_LT(queued.size(), 64u) << "the queue never filled up";
  auto answer = call(R"({"op":"ping"})", false, 20);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), serviceNotRunningError());
  for (int fd : queued) ::close(fd);
}

// A service swamped by a flood of connections drops those that have sent
// nothing to make room, and on a loaded machine the client's may be one of
// them: a request the service closed the connection on before it was
// written whole was never served, and goes again on a new connection, a
// bounded number of times. One written whole is never sent twice, answered
// or not. The request is larger than a socket's buffers, so that its write
// is still under way when the service drops the connection.
TEST_F(ServiceClientTest, ARequestDroppedBeforeItWasWrittenGoesAgainAndOneWrittenWholeDoesNot) {
  auto paths = servicePaths();
  ASSERT_TRUE(paths && makeDirectories(paths->stateDir, 0700));
  const std::string request = R"({"op":"ping","pad":")" + std::string(std::size_t{4} << 20, 'x') + R"("})";
  const struct {
    std::string name;
    int unread;         // connections dropped before reading anything
    bool answered;      // whether the one that reads the request answers it
    bool ok;            // what the call returns
    int connections;    // made by the client
  } cases[] = {
      {"dropped twice, then served", 2, true, true, 3},
      {"read whole and never answered", 0, false, false, 1},
      {"dropped every time", 1000, true, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> made{0};
    std::atomic<int> served{0};
    testing::ScriptedHost service(paths->socket, [&](testing::HostConnection& connection) {
      if (++made <= c.unread) return;
      auto got = wire::readMessage(connection.fd(), {wire::kMaxMessage, std::chrono::steady_clock::now() + std::chrono::seconds(5)});
      if (!got || !*got) return;
      ++served;
      if (c.answered) (void)wire::writeMessage(connection.fd(), R"({"ok":true})");
    });
    service.readRequest = false;
    service.start();
    auto answer = call(request, false, 20);
    EXPECT_EQ(answer.has_value(), c.ok);
    if (!answer) {
      EXPECT_EQ(answer.error(), serviceNotRunningError());
    }
    service.stop();
    EXPECT_EQ(made.load(), c.connections);
    EXPECT_EQ(served.load(), c.unread >= c.connections ? 0 : 1);
  }
}

// A request with a limit carries the client's deadline on the monotonic
// clock, so that the service serves it only while the client still waits;
// one without a limit carries none.
TEST_F(ServiceClientTest, ARequestWithALimitCarriesItsDeadline) {
  auto paths = servicePaths();
  ASSERT_TRUE(paths && makeDirectories(paths->stateDir, 0700));
  std::mutex mutex;
  std::vector<std::string> requests;
  testing::ScriptedHost service(paths->socket, [&](testing::HostConnection& connection) {
    auto request = wire::readMessage(connection.fd(), {wire::kMaxMessage, std::chrono::steady_clock::now() + std::chrono::seconds(5)});
    if (!request || !*request) return;
    {
      std::lock_guard lock(mutex);
      requests.push_back(**request);
    }
    (void)wire::writeMessage(connection.fd(), R"({"ok":true})");
  });
  service.readRequest = false;
  service.start();
  auto milliseconds = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const auto before = milliseconds();
  ASSERT_TRUE(call(R"({"op":"ping"})", false, 20));
  const auto after = milliseconds();
  ASSERT_TRUE(call(R"({"op":"ping"})", false));
  ASSERT_TRUE(call("{}", false, 20));
  service.stop();
  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 3u);
  auto message = wire::parseMessage(requests[0]);
  ASSERT_TRUE(message) << requests[0];
  EXPECT_EQ(wire::bytes(message->object(), "op"), "ping");
  auto deadline = wire::integer(message->object(), "deadline");
  ASSERT_TRUE(deadline) << requests[0];
  EXPECT_GE(*deadline, before + 20000);
  EXPECT_LE(*deadline, after + 20000);
  EXPECT_EQ(requests[1], R"({"op":"ping"})");
  EXPECT_TRUE(requests[2].starts_with(R"({"deadline":)")) << requests[2];
}

TEST_F(ServiceClientTest, TheServiceLivesInAnOwnerOnlyFolderOfTheStateDirectory) {
  auto paths = servicePaths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->stateDir, dir.path() + "/state/orvik-fpd");
  EXPECT_EQ(paths->socket, paths->stateDir + "/control.sock");
  EXPECT_EQ(paths->registry, paths->stateDir + "/registry.json");
}

}  // namespace
}  // namespace orvik::fpd_client
