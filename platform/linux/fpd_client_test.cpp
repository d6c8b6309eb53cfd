#include "platform/linux/fpd_client.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/linux/linux_file_provider_manager.h"
#include "platform/linux/xdg.h"
#include "platform/posix/directories.h"
#include "platform/posix/unix_address.h"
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

TEST_F(ServiceClientTest, TheServiceLivesInAnOwnerOnlyFolderOfTheStateDirectory) {
  auto paths = servicePaths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->stateDir, dir.path() + "/state/orvik-fpd");
  EXPECT_EQ(paths->socket, paths->stateDir + "/control.sock");
  EXPECT_EQ(paths->registry, paths->stateDir + "/registry.json");
}

}  // namespace
}  // namespace orvik::fpd_client
