#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fpd/wire/fpd_client.h"
#include "fpd/wire/message.h"
#include "platform/file_provider_error_codes.h"
#include "platform/item_identifier.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/posix/directories.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(LinuxFileProviderManagerTest, EveryCallFailsHonestlyWhileTheServiceIsAbsent) {
  // No service can run for this user: its state folder cannot be made
  // under a regular file, so none is reached and none is started.
  testing::TempDir tree;
  std::ofstream(tree.path() + "/file") << "not a folder";
  testing::ScopedEnv state("XDG_STATE_HOME", tree.path() + "/file/state");
  LinuxFileProviderManagers managers;
  std::atomic<int> completions{0};
  std::atomic<int> described{0};
  auto expectServiceError = [&](const std::optional<Error>& error) {
    if (error && error->localizedDescription().find("file-provider service is not running") != std::string::npos) {
      ++described;
    }
    ++completions;
  };
  FileProviderDomain domain{"library", "Orvik", true};
  managers.addDomain(domain, expectServiceError);
  managers.getDomains([&](std::vector<FileProviderDomain> domains, std::optional<Error> error) {
    EXPECT_TRUE(domains.empty());
    expectServiceError(error);
  });
  managers.removeDomain(domain, 2, [&](std::optional<std::string> path, std::optional<Error> error) {
    EXPECT_FALSE(path.has_value());
    expectServiceError(error);
  });
  auto manager = managers.managerForDomain(domain);
  ASSERT_NE(manager, nullptr);
  manager->signalEnumerator("x", expectServiceError);
  manager->signalErrorResolved(fileProviderError(NSFileProviderErrorServerUnreachable), expectServiceError);
  manager->getUserVisibleURL("x", [&](std::optional<std::string> path, std::optional<Error> error) {
    EXPECT_FALSE(path.has_value());
    expectServiceError(error);
  });
  EXPECT_TRUE(testing::waitFor([&] { return completions == 6; }));
  EXPECT_EQ(described.load(), 6);
}

// A service that takes requests and answers none (stopped, or hung): each
// call returns at once and completes on another thread, so that the
// caller's own bound applies; calls go to the service in the order they
// were made, and those beyond the ones under way or waiting complete at once
// as unanswered instead of piling up.
TEST(LinuxFileProviderManagerTest, CallsReturnAtOnceAndCompleteElsewhereInOrderWhileTheServiceAnswersNothing) {
  testing::TempDir tree;
  testing::ScopedEnv state("XDG_STATE_HOME", tree.path() + "/state");
  auto paths = fpd_client::servicePaths();
  ASSERT_TRUE(paths && makeDirectories(paths->stateDir, 0700));
  std::atomic<bool> released{false};
  std::mutex mutex;
  std::vector<std::string> received;  // the requests in the order they came; guarded by mutex
  testing::ScriptedHost silent(paths->socket, [&](testing::HostConnection& connection) {
    auto request = wire::readMessage(connection.fd(), {wire::kMaxMessage, std::chrono::steady_clock::now() + 5s});
    if (request && *request) {
      std::lock_guard lock(mutex);
      received.push_back(**request);
    }
    (void)testing::waitFor([&] { return released.load(); }, 30);
  });
  silent.readRequest = false;
  silent.start();

  LinuxFileProviderManagers managers;
  auto manager = managers.managerForDomain({"library", "Orvik", true});
  const auto caller = std::this_thread::get_id();
  std::vector<std::pair<std::thread::id, std::string>> completed;  // guarded by mutex
  auto record = [&](const std::optional<Error>& error) {
    std::lock_guard lock(mutex);
    completed.emplace_back(std::this_thread::get_id(), error ? error->localizedDescription() : "");
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return completed.size();
  };
  for (std::int64_t code = -1016; code < -1000; ++code) manager->signalErrorResolved(fileProviderError(code), record);
  ASSERT_TRUE(silent.waitForConnections(1));
  EXPECT_EQ(count(), 0u) << "a call waited for the service on the caller's thread";
  // The seventeenth finds 16 under way or waiting.
  manager->signalEnumerator(NSFileProviderWorkingSetContainerItemIdentifier, record);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].first, caller);
    EXPECT_EQ(completed[0].second, "The file-provider service did not answer in time.");
  }
  released = true;
  ASSERT_TRUE(testing::waitFor([&] { return count() == 17; }));
  std::lock_guard lock(mutex);
  for (std::size_t i = 1; i < completed.size(); ++i) {
    EXPECT_NE(completed[i].first, caller);
    EXPECT_FALSE(completed[i].second.empty());  // closed without an answer
  }
  ASSERT_EQ(received.size(), 16u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_NE(received[i].find("\"code\":" + std::to_string(-1016 + static_cast<int>(i))), std::string::npos)
        << i << ": " << received[i];
  }
}

}  // namespace
}  // namespace orvik
