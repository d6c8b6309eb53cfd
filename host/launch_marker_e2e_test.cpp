// The hidden launch end to end: the channel starts a host application that
// is the reference host, through the Linux stand-in's launch, as the
// extension does when nothing listens, with the launch's arguments dropped
// as the platform drops them for a sandboxed caller, or kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extension/channel/channel.h"
#include "platform/linux/linux_applications.h"
#include "platform/posix/launch_marker.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_socket.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::FakeContainers;
using testing::readFileOrMissing;
using testing::RecordingManagers;
using testing::TempDir;
using testing::waitFor;

// The extension's own bundle inside a host application's, and its launch by
// the Linux stand-in, which drops the arguments when the caller is sandboxed
// as the platform does.
class StandInApplications final : public Applications {
 public:
  StandInApplications(std::string app, bool sandboxed) : app_(std::move(app)), sandboxed_(sandboxed) {}
  std::optional<std::string> mainBundlePath() override { return app_ + "/Contents/PlugIns/OrvikFileProvider.appex"; }
  void openHidden(std::string_view appPath, const std::vector<std::string>& arguments) override {
    launched = true;
    standIn_.openHidden(appPath, sandboxed_ ? std::vector<std::string>{} : arguments);
  }
  bool launched = false;

 private:
  LinuxApplications standIn_;
  std::string app_;
  bool sandboxed_;
};

// Leaves no marker, as an extension did before there was one.
class NoMarkers final : public LaunchMarkers {
 public:
  Status leave(const std::string&) override { return {}; }
};

TEST(HiddenLaunch, AHostStartedWithoutItsArgumentsIsHiddenByTheMarker) {
  struct Case {
    const char* what;
    bool sandboxed;   // the launch's arguments are dropped
    bool marker;      // the channel leaves its marker
    bool hidden;      // the host then says nothing
  };
  const Case cases[] = {
      {"a sandboxed launch, with the marker", true, true, true},
      {"a sandboxed launch without a marker shows the host", true, false, false},
      {"the stand-in's launch passes --hidden, and the marker is taken too", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string container = dir.path() + "/container";
    const std::string app = dir.path() + "/Orvik.app";
    const std::string said = dir.path() + "/host.err";
    fs::create_directories(container);
    fs::create_directories(app + "/Contents/MacOS");
    // The host application knows its own container and store; what it gets
    // from its launch are the arguments after them.
    const std::string executable = app + "/Contents/MacOS/Orvik";
    std::ofstream(executable) << "#!/bin/sh\nexec '" << ORVIK_HOST_EXE << "' --container '" << container
                              << "' --store '" << dir.path() << "/store' --peer-check same-user \"$@\" 2>>'" << said
                              << "'\n";
    fs::permissions(executable, fs::perms::owner_all);

    FakeContainers containers{container};
    PosixUnixSockets sockets;
    StandInApplications applications(app, c.sandboxed);
    PosixClock clock;
    RecordingManagers managers;
    NoMarkers none;
    LaunchMarkers& markers = c.marker ? platformLaunchMarkers() : none;
    Channel channel{{containers, sockets, applications, clock, managers, platformFileSystem(), markers}};

    auto answer = channel.call(JsonObject{{"op", std::string("anchor")}});
    ASSERT_TRUE(answer.has_value()) << answer.error().localizedDescription() << "\n" << readFileOrMissing(said);
    EXPECT_TRUE(applications.launched);
    EXPECT_EQ(takeLaunchMarker(container, std::chrono::system_clock::now()), LaunchMarkerState::kNone)
        << "the host took the marker at its start";

    // Stop the host (its pid is in the container's lock file) and read what
    // it said while it ran.
    std::string pidText = readFileOrMissing(container + "/fp.lock");
    pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
    ASSERT_GT(pid, 0) << pidText;
    if (!c.hidden) {
      EXPECT_TRUE(waitFor([&] { return readFileOrMissing(said).find("serving") != std::string::npos; }, 10));
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10));
    const std::string output = readFileOrMissing(said);
    if (c.hidden) {
      EXPECT_EQ(output, "");
    } else {
      EXPECT_NE(output.find("orvik-host: serving"), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace orvik
