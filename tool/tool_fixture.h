// A test fixture for the tool's commands: fakes for every platform service,
// a bundle in a temporary directory, and runs through the dispatch.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_semaphore.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"
#include "tests/support/tool_fakes.h"
#include "tool/context.h"
#include "tool/dispatch.h"

namespace orvik::tool {

class ToolFixture {
 public:
  ToolFixture() : applications(dir.path() + "/Orvik.app") {}

  [[nodiscard]] std::string appexPath() const {
    return dir.path() + "/Orvik.app/Contents/PlugIns/OrvikFileProvider.appex";
  }
  void makeAppex() const { std::filesystem::create_directories(appexPath()); }

  [[nodiscard]] ToolPlatform platform() {
    return ToolPlatform{managers, applications, *processes, signing, *clock, *semaphores, pluginkit, budget};
  }

  // One run with `words` after the program name.
  [[nodiscard]] Output run(std::vector<std::string> words) {
    std::vector<std::string> arguments;
    arguments.reserve(words.size() + 1);
    arguments.emplace_back("orvik-files");
    for (auto& word : words) arguments.push_back(std::move(word));
    ToolContext context(platform(), std::move(arguments));
    return runCommand(context);
  }

  testing::TempDir dir;
  testing::ScriptedManagers managers;
  testing::FakeApplications applications;
  testing::RecordingProcesses recordingProcesses;
  testing::FakeCodeSigning signing;
  PosixClock realClock;
  PosixSemaphores realSemaphores;
  // The services in use; tests may point them elsewhere.
  Processes* processes = &recordingProcesses;
  Clock* clock = &realClock;
  Semaphores* semaphores = &realSemaphores;
  std::string pluginkit = "/fake/pluginkit";
  Clock::Duration budget = std::chrono::seconds(10);
};

// An error whose localized description is `description`.
inline Error describedError(std::string domain, std::int64_t code, std::string description) {
  Error error{std::move(domain), code, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(description));
  return error;
}

}  // namespace orvik::tool
