#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

#include "platform/file_provider_error_codes.h"
#include "platform/linux/linux_applications.h"
#include "platform/linux/linux_file_provider_manager.h"
#include "platform/linux/linux_group_container.h"
#include "platform/linux/service_calls.h"
#include "platform/linux/fpd_client.h"
#include "platform/linux/service_wire/message.h"
#include "platform/item_identifier.h"
#include "platform/posix/directories.h"
#include "platform/posix/posix_socket.h"
#include "platform/posix/unix_address.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct TempTree {
  TempTree() {
    char pattern[] = "/tmp/orvik-platform-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempTree() { fs::remove_all(path); }
  std::string path;
};

TEST(LinuxGroupContainersTest, ContainerIsMadeOwnerOnlyUnderTheDataDirectory) {
  TempTree tree;
  ScopedEnv data("XDG_DATA_HOME", tree.path + "/data");
  LinuxGroupContainers containers;
  auto path = containers.containerPath("TEAM.com.zolvane.orvik");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, tree.path + "/data/group-containers/TEAM.com.zolvane.orvik");
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(containers.containerPath("TEAM.com.zolvane.orvik"), path);  // found again
}

TEST(LinuxGroupContainersTest, FallsBackToHomeAndIgnoresRelativeDataDirectories) {
  TempTree tree;
  ScopedEnv data("XDG_DATA_HOME", std::string("relative/dir"));
  ScopedEnv home("HOME", tree.path);
  LinuxGroupContainers containers;
  EXPECT_EQ(containers.containerPath("g"), tree.path + "/.local/share/group-containers/g");
}

TEST(LinuxGroupContainersTest, AbsentWhenItCannotBeMadeOrTheGroupIsNoName) {
  TempTree tree;
  std::ofstream(tree.path + "/file") << "in the way";
  ScopedEnv data("XDG_DATA_HOME", tree.path + "/file");
  LinuxGroupContainers containers;
  EXPECT_EQ(containers.containerPath("g"), std::nullopt);
  LinuxGroupContainers rooted(tree.path);
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(rooted.containerPath(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(rooted.containerPath("ok"), tree.path + "/ok");
}

TEST(LinuxBundleTest, ExecutablesAndTheirBundles) {
  struct Case {
    const char* executable;
    const char* bundle;
  };
  const Case cases[] = {
      {"/A/Orvik.app/Contents/MacOS/Orvik", "/A/Orvik.app"},
      {"/A/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex/Contents/MacOS/OrvikFileProvider",
       "/A/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex"},
      {"/usr/bin/orvik-files", "/usr/bin"},
      {"/A/Orvik/Contents/MacOS/Orvik", "/A/Orvik/Contents/MacOS"},  // not a bundle name
      {"/A/.app/Contents/MacOS/x", "/A/.app/Contents/MacOS"},
      {"/A/Orvik.app/Contents/Resources/tool", "/A/Orvik.app/Contents/Resources"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleForExecutable(c.executable), c.bundle) << c.executable;
  EXPECT_EQ(bundleExecutable("/A/Orvik.app"), "/A/Orvik.app/Contents/MacOS/Orvik");
  EXPECT_EQ(bundleExecutable("/A/Orvik.app/"), "/A/Orvik.app/Contents/MacOS/Orvik");
  EXPECT_EQ(bundleExecutable("/A/X.appex"), "/A/X.appex/Contents/MacOS/X");
  EXPECT_EQ(bundleExecutable("/A/Orvik"), std::nullopt);
  LinuxApplications applications;
  auto own = applications.mainBundlePath();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(fs::is_directory(*own));
}

TEST(LinuxApplicationsTest, OpensTheBundleDetachedHiddenAndNeverAZombie) {
  TempTree tree;
  std::string app = tree.path + "/Orvik.app";
  fs::create_directories(app + "/Contents/MacOS");
  std::string report = tree.path + "/report";
  std::string script = app + "/Contents/MacOS/Orvik";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "exec 3> " << report << ".tmp\n"
        << "echo \"args=$*\" >&3\n"
        << "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\" >&3\n"
        << "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
        << "echo \"std=$f0 $f1 $f2\" >&3\n"
        << "for fd in /proc/$$/fd/*; do echo \"open=$(readlink $fd)\" >&3; done\n"
        << "exec 3>&-\n"
        << "mv " << report << ".tmp " << report << "\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // A descriptor that must not reach the application.
  int leaked = ::open("/dev/zero", O_RDONLY);

  LinuxApplications applications;
  auto started = std::chrono::steady_clock::now();
  applications.openHidden(app, {"--hidden"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Our only child, the intermediate one, has been reaped already.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  for (int i = 0; i < 100 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(leaked);
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  std::string lines = text.str();
  EXPECT_NE(lines.find("args=--hidden\n"), std::string::npos) << lines;
  // A session of its own: not ours.
  EXPECT_EQ(lines.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("sid="), std::string::npos) << lines;
  EXPECT_NE(lines.find("std=/dev/null /dev/null /dev/null\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("open=/dev/zero"), std::string::npos) << lines;
}

TEST(LinuxApplicationsTest, OpeningSomethingThatIsNoBundleDoesNothing) {
  LinuxApplications applications;
  applications.openHidden("/nonexistent/Orvik.app", {"--hidden"});
  applications.openHidden("/tmp", {"--hidden"});
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A home of 200 bytes puts the container's socket far beyond the 107 bytes
// of sockaddr_un: it is bound and connected through its folder.
TEST(LinuxSocketPathTest, ASocketUnderALongFolderIsBoundAndReachedWhereItIs) {
  TempTree tree;
  std::string folder = tree.path;
  while (folder.size() < 200) folder += "/" + std::string(std::min<std::size_t>(40, 200 - folder.size()), 'h');
  ASSERT_TRUE(fs::create_directories(folder));
  const std::string path = folder + "/group-containers/ORVIKTEAM0.com.zolvane.orvik/fp.sock";
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_GT(path.size(), sizeof(sockaddr_un::sun_path));

  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bindUnixSocket(listener, path), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);  // the socket file is where its path says
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  int descriptors = testing::openDescriptorCount();
  PosixUnixSockets sockets;
  auto connected = sockets.connect(path);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(testing::openDescriptorCount(), descriptors + 1) << "the folder's descriptor stayed open";
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const char hello[] = "hello";
  ASSERT_EQ(::send(accepted, hello, 5, 0), 5);
  std::byte buffer[8];
  EXPECT_EQ(connected->read(buffer).bytes, 5);
  ::close(accepted);
  ::close(listener);

  // What cannot be reached that way fails as a path that is too long.
  const struct {
    std::string path;
    int error;
  } unreachable[] = {
      {folder + "/" + std::string(100, 'n'), ENAMETOOLONG},  // the last component alone is too long
      {"/" + std::string(120, 'n'), ENAMETOOLONG},
      {folder + "/missing/fp.sock", ENOENT},
  };
  for (const auto& c : unreachable) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bindUnixSocket(fd, c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    ::close(fd);
    EXPECT_EQ(connectUnixSocket(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST(LinuxFileProviderManagerTest, EveryCallFailsHonestlyWhileTheServiceIsAbsent) {
  // No service can run for this user: its state folder cannot be made
  // under a regular file, so none is reached and none is started.
  TempTree tree;
  std::ofstream(tree.path + "/file") << "not a folder";
  ScopedEnv state("XDG_STATE_HOME", tree.path + "/file/state");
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
  TempTree tree;
  ScopedEnv state("XDG_STATE_HOME", tree.path + "/state");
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

TEST(ServiceCallsTest, CallsRunInOrderOffTheCallersThreadAndBeyondTheBoundTheCallerHearsAtOnce) {
  ServiceCalls calls(2);
  std::atomic<bool> go{false};
  std::mutex mutex;
  std::vector<int> ran;  // guarded by mutex
  std::atomic<int> busy{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{true};
  auto work = [&](int n) {
    return [&, n] {
      if (std::this_thread::get_id() == caller) elsewhere = false;
      (void)testing::waitFor([&] { return go.load(); });
      std::lock_guard lock(mutex);
      ran.push_back(n);
    };
  };
  calls.run(work(1), [&] { ++busy; });
  calls.run(work(2), [&] { ++busy; });
  calls.run(work(3), [&] { ++busy; });
  EXPECT_EQ(busy.load(), 1);
  EXPECT_EQ(calls.underWay(), 2u);
  go = true;
  ASSERT_TRUE(testing::waitFor([&] { return calls.underWay() == 0; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  }
  EXPECT_TRUE(elsewhere.load());
  // Once they ended, the next call runs again.
  calls.run(work(4), [&] { ++busy; });
  EXPECT_TRUE(testing::waitFor([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 3;
  }));
  EXPECT_EQ(busy.load(), 1);
}

}  // namespace
}  // namespace orvik
