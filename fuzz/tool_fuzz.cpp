// Fuzz target: the control tool's argument list, through its dispatch and
// every command, with recording platform fakes only (no registry, no child
// process, no socket is touched). The first three bytes choose how the fakes
// answer; the rest, split at NUL bytes, is the argument list, program name
// first. Checked: the exit status follows "error", the printed line is one
// JSON object, and only the registry's utility is ever run.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/file_provider_error_codes.h"
#include "json/json.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_host.h"
#include "tests/support/tool_fakes.h"
#include "tool/context.h"
#include "tool/dispatch.h"
#include "tool/domain_commands.h"
#include "tool/output.h"

namespace orvik::fuzz {
namespace {

constexpr std::string_view kPluginkit = "/fuzz/pluginkit";

// A host application bundle with the extension inside, made once: whether
// the appex exists decides whether the registry's utility runs at all.
const std::string& bundleWithAppex() {
  static testing::TempDir dir;
  static const std::string bundle = [] {
    std::string path = dir.path() + "/Orvik.app";
    std::filesystem::create_directories(path + "/" + std::string(tool::kAppexRelativePath));
    return path;
  }();
  return bundle;
}

bool bit(std::string_view flags, std::size_t index) {
  std::size_t byte = index / 8;
  if (byte >= flags.size()) return false;
  return (static_cast<unsigned char>(flags[byte]) >> (index % 8) & 1u) != 0;
}

Error describedError(std::int64_t code, std::string text) {
  Error error = fileProviderError(code);
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(text));
  return error;
}

std::vector<std::string> argumentsOf(std::string_view rest) {
  std::vector<std::string> arguments;
  if (rest.empty()) return arguments;
  for (;;) {
    auto nul = rest.find('\0');
    arguments.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) return arguments;
    rest.remove_prefix(nul + 1);
  }
}

void run(std::string_view input) {
  std::string_view flags = input.substr(0, std::min<std::size_t>(3, input.size()));
  std::vector<std::string> arguments = argumentsOf(input.substr(flags.size()));

  testing::ScriptedManagers managers;
  if (bit(flags, 0)) managers.domains.push_back({std::string(tool::kDomainIdentifier), "Orvik", bit(flags, 1)});
  if (bit(flags, 2)) managers.domains.push_back({"other", "Other", true});
  if (bit(flags, 3)) managers.listingError = describedError(NSFileProviderErrorProviderNotFound, "listing failed");
  if (bit(flags, 4)) managers.addError = describedError(NSFileProviderErrorProviderTranslocated, "not added");
  managers.giveNoManager = bit(flags, 5);
  if (bit(flags, 6)) managers.userVisiblePath = "/home/user/Orvik";
  if (bit(flags, 7)) managers.userVisibleError = describedError(NSFileProviderErrorNoSuchItem, "no such item");
  if (bit(flags, 8)) {
    managers.enumeratorError = describedError(
        bit(flags, 9) ? NSFileProviderErrorDomainDisabled : NSFileProviderErrorCannotSynchronize, "refused");
  }
  if (bit(flags, 10))
    managers.resolvedErrors.push_back(describedError(NSFileProviderErrorServerUnreachable, "still down"));
  if (bit(flags, 11)) managers.delivery = testing::ScriptedManagers::Delivery::kNever;

  std::optional<std::string> bundle = bundleWithAppex();
  if (bit(flags, 12)) bundle = std::string("/nonexistent/Orvik.app");
  if (bit(flags, 13)) bundle.reset();
  testing::FakeApplications applications(bundle);
  if (bit(flags, 14)) applications.bundleIdentifier = "com.example.other";

  testing::RecordingProcesses processes;
  static constexpr std::string_view kPrinted[] = {
      "", "+    com.zolvane.orvik.fileprovider(1.0)\n", "-    com.zolvane.orvik.fileprovider(1.0)\n", " \t\n"};
  processes.printed = std::string(kPrinted[(bit(flags, 15) ? 1 : 0) + (bit(flags, 16) ? 2 : 0)]);
  processes.startFails = bit(flags, 17);

  testing::FakeCodeSigning signing;
  signing.giveToken = !bit(flags, 18);
  signing.giveCode = !bit(flags, 19);
  signing.compiles = !bit(flags, 20);
  signing.valid = !bit(flags, 21);

  testing::FakeClock clock;
  testing::FakeSemaphores semaphores;
  tool::ToolPlatform platform{managers, applications, processes, signing, clock, semaphores, std::string(kPluginkit)};
  tool::ToolContext context(platform, arguments);
  tool::Output output = tool::runCommand(context);

  require(tool::exitStatus(output) == (output.has("error") ? 1 : 0), "exit status 1 exactly with \"error\"");
  std::string line = tool::outputLine(output);
  require(line.ends_with('\n') && line.find('\n') == line.size() - 1, "one line");
  if (line != "{}\n") {
    auto printed = decodeJsonObject(line);
    require(printed.has_value(), "the line is one JSON object");
    require(json::value(printed->object(), "error").has_value() == output.has("error"), "the printed \"error\"");
  }
  for (const auto& started : processes.runs) require(started.executable == kPluginkit, "only pluginkit runs");
  for (int descriptor : signing.descriptors) require(descriptor == tool::kPeerDescriptor, "peer looks at 3 only");
  if (output == tool::errorOutput(std::string(tool::kUsage))) {
    require(managers.calls().empty() && processes.runs.empty(), "an unknown command does nothing");
  }
}

}  // namespace
}  // namespace orvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvik::fuzz::run(orvik::fuzz::bytesOf(data, size));
  return 0;
}
