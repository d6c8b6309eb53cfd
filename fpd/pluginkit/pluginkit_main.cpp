// The Linux stand-in for the platform's extension registry utility,
// installed where the control tool looks for pluginkit. It keeps its
// registry in the file-provider service:
//   pluginkit -a PATH...          registers the extension bundles
//   pluginkit -m -i ID            prints nothing when ID is not registered,
//                                 "-    ID" when it is disabled, "+    ID" when enabled
//   pluginkit -e use|ignore -i ID enables or disables it
#include <cstdio>
#include <string>
#include <vector>

#include "fpd/wire/control_ops.h"
#include "fpd/wire/fpd_client.h"
#include "fpd/wire/message.h"

namespace {

int fail(const orvik::Error& error) {
  std::fprintf(stderr, "pluginkit: %s\n", error.localizedDescription().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: pluginkit -a PATH... | -m -i ID | -e use|ignore -i ID\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvik;
  std::vector<std::string> adds;
  std::string identifier;
  std::string election;
  bool match = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "-a") {
      while (i + 1 < argc && argv[i + 1][0] != '-') adds.emplace_back(argv[++i]);
    } else if (argument == "-i" && i + 1 < argc) {
      identifier = argv[++i];
    } else if (argument == "-e" && i + 1 < argc) {
      election = argv[++i];
    } else if (argument == "-m") {
      match = true;
    } else {
      return usage();
    }
  }

  if (!adds.empty()) {
    int status = 0;
    for (const auto& path : adds) {
      wire::Writer request;
      request.field("op", wire::control_ops::kRegisterExtension).field("path", path);
      if (auto answer = fpd_client::call(std::move(request).finish(), true, fpd_client::kRegistryAnswerSeconds); !answer) status = fail(answer.error());
    }
    return status;
  }
  if (!election.empty()) {
    if ((election != "use" && election != "ignore") || identifier.empty()) return usage();
    wire::Writer request;
    request.field("op", wire::control_ops::kSetExtensionEnabled).field("identifier", identifier).field("enabled", election == "use");
    auto answer = fpd_client::call(std::move(request).finish(), true, fpd_client::kRegistryAnswerSeconds);
    return answer ? 0 : fail(answer.error());
  }
  if (match) {
    if (identifier.empty()) return usage();
    wire::Writer request;
    request.field("op", wire::control_ops::kExtensionState).field("identifier", identifier);
    auto answer = fpd_client::call(std::move(request).finish(), true, fpd_client::kQueryAnswerSeconds);
    if (!answer) return fail(answer.error());
    if (wire::boolean(answer->object(), "registered") != true) return 0;
    bool enabled = wire::boolean(answer->object(), "enabled").value_or(true);
    std::string path = wire::bytes(answer->object(), "path").value_or("");
    std::printf("%c    %s\t%s\n", enabled ? '+' : '-', identifier.c_str(), path.c_str());
    return 0;
  }
  return usage();
}
