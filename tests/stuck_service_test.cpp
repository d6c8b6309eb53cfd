// A file-provider service that takes requests and answers none, while the
// channel signals a resolution: the signals go out, and nobody waits for
// them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>

#include "extension/channel/channel.h"
#include "fpd/wire/fpd_client.h"
#include "platform/file_provider_error_codes.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/posix/directories.h"
#include "platform/posix/posix_socket.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

using testing::HostConnection;
using testing::ScriptedHost;

TEST(StuckServiceTest, ASuccessAfterAnUnreachableHostReturnsWithoutWaitingForItsSignals) {
  testing::TempDir dir;
  ::setenv("XDG_STATE_HOME", (dir.path() + "/state").c_str(), 1);
  auto paths = fpd_client::servicePaths();
  ASSERT_TRUE(paths && makeDirectories(paths->stateDir, 0700));
  // The service holds every request it gets until it is released, and
  // notes a client that gave up on it before that.
  std::atomic<bool> released{false};
  std::atomic<int> gaveUp{0};
  ScriptedHost service(paths->socket, [&](HostConnection& connection) {
    char buffer[4096];
    while (!released) {
      pollfd ready{connection.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      if (::recv(connection.fd(), buffer, sizeof buffer, 0) <= 0) {
        ++gaveUp;
        return;
      }
    }
  });
  service.readRequest = false;
  service.start();

  const std::string container = dir.path() + "/c";
  ASSERT_TRUE(makeDirectories(container, 0700));
  std::atomic<int> answered{0};
  ScriptedHost host(container + "/fp.sock", [&](HostConnection& connection) {
    connection.send(answered++ == 0 ? R"({"ok":false,"error":"serverUnreachable"})" "\n" : R"({"ok":true})" "\n");
  });
  host.start();

  testing::FakeContainers containers{container};
  PosixUnixSockets sockets;
  testing::FakeApplications applications;
  testing::FakeClock clock;
  LinuxFileProviderManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  channel.setDomain({"library", "Orvik", true});
  const JsonObject anchor{{"op", std::string("anchor")}};
  auto failed = channel.call(anchor);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, NSFileProviderErrorServerUnreachable);
  EXPECT_TRUE(channel.call(anchor).has_value());
  // The resolution reaches the service, which has not answered it, and its
  // caller has not given up waiting: the call returned before it. The
  // working-set signal follows once the service took the first.
  EXPECT_TRUE(service.waitForConnections(1));
  EXPECT_EQ(gaveUp.load(), 0);
  EXPECT_FALSE(released.load());
  released = true;
  EXPECT_TRUE(service.waitForConnections(2));
  service.stop();
  host.stop();
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace orvik
