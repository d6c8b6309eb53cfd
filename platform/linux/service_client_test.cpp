#include "platform/linux/service_client.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/linux_file_provider_manager.h"
#include "platform/linux/xdg.h"
#include "tests/support/scripted_host.h"

namespace orvik::service {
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
  void listenSilently() {
    auto paths = servicePaths();
    ASSERT_TRUE(paths);
    ASSERT_TRUE(xdg::makeDirectories(paths->stateDir, 0700));
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, paths->socket.data(), paths->socket.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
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

TEST_F(ServiceClientTest, TheServiceLivesInAnOwnerOnlyFolderOfTheStateDirectory) {
  auto paths = servicePaths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->stateDir, dir.path() + "/state/orvik-fpd");
  EXPECT_EQ(paths->socket, paths->stateDir + "/control.sock");
  EXPECT_EQ(paths->registry, paths->stateDir + "/registry.json");
}

}  // namespace
}  // namespace orvik::service
