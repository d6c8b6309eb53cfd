// orvik-codesign: makes signing keys, signs Linux bundles with them, checks
// signatures, and installs team keys into the trust store the peer check
// reads. Messages go to standard error; the exit status is 0 on success.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "platform/linux/linux_code_signature.h"
#include "signing/bundle_signer.h"

namespace {

using namespace orvik;

constexpr char kUsage[] =
    "usage: orvik-codesign keygen [--if-missing] KEY\n"
    "       orvik-codesign sign --key KEY --team TEAM [--identifier ID] BUNDLE\n"
    "       orvik-codesign verify [--trust-store FILE] [--identifier ID] [--team TEAM] BUNDLE\n"
    "       orvik-codesign export --key KEY --team TEAM FILE\n"
    "       orvik-codesign trust [--trust-store FILE] FILE\n"
    "\n"
    "keygen  writes a new Ed25519 signing key to KEY (readable by its owner only)\n"
    "sign    signs BUNDLE's executable as ID (default: its Info.plist's CFBundleIdentifier) for TEAM\n"
    "verify  checks BUNDLE's signature against the trust store and prints \"ID TEAM\"\n"
    "export  writes a trust store FILE that trusts KEY for TEAM\n"
    "trust   adds the keys of the trust store FILE to the trust store (default the system's)\n";

struct Arguments {
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> flags;
  std::vector<std::string> operands;
};

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const Error& error) {
  std::fprintf(stderr, "orvik-codesign: %s\n", error.localizedDescription().c_str());
  return 1;
}

// Options with a value, flags without; anything else is an operand.
std::optional<Arguments> parse(const std::vector<std::string>& words, std::initializer_list<std::string_view> valued,
                               std::initializer_list<std::string_view> flags) {
  Arguments arguments;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (std::find(valued.begin(), valued.end(), word) != valued.end()) {
      if (i + 1 >= words.size()) return std::nullopt;
      arguments.options[word] = words[++i];
    } else if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
      arguments.flags.push_back(word);
    } else if (word.starts_with("--")) {
      return std::nullopt;
    } else {
      arguments.operands.push_back(word);
    }
  }
  return arguments;
}

std::optional<std::string> option(const Arguments& arguments, std::string_view name) {
  auto it = arguments.options.find(name);
  if (it == arguments.options.end()) return std::nullopt;
  return it->second;
}

int keygen(const std::vector<std::string>& words) {
  auto arguments = parse(words, {}, {"--if-missing"});
  if (!arguments || arguments->operands.size() != 1) return usage();
  const std::string& path = arguments->operands[0];
  if (!arguments->flags.empty()) {
    // The build keeps the key it made before, so that what it signed and the
    // store it installed stay good. The key must still be a usable one.
    if (auto existing = signing::readSigningKey(path)) return 0;
    if (::access(path.c_str(), F_OK) == 0) return fail(signing::readSigningKey(path).error());
  }
  auto key = generateSigningKey();
  if (!key) return fail(key.error());
  if (auto written = signing::writeSigningKey(path, *key); !written) return fail(written.error());
  return 0;
}

int sign(const std::vector<std::string>& words) {
  auto arguments = parse(words, {"--key", "--team", "--identifier"}, {});
  if (!arguments || arguments->operands.size() != 1) return usage();
  auto keyPath = option(*arguments, "--key");
  auto team = option(*arguments, "--team");
  if (!keyPath || !team) return usage();
  auto key = signing::readSigningKey(*keyPath);
  if (!key) return fail(key.error());
  auto signature = signing::signBundle(arguments->operands[0], *key, *team, option(*arguments, "--identifier"));
  if (!signature) return fail(signature.error());
  return 0;
}

int verify(const std::vector<std::string>& words) {
  auto arguments = parse(words, {"--trust-store", "--identifier", "--team"}, {});
  if (!arguments || arguments->operands.size() != 1) return usage();
  auto trusted = readTrustStore(option(*arguments, "--trust-store").value_or(std::string(kTrustStorePath)));
  if (!trusted) return fail(trusted.error());
  auto signature = signing::verifyBundle(arguments->operands[0], *trusted);
  if (!signature) return fail(signature.error());
  auto identifier = option(*arguments, "--identifier");
  auto team = option(*arguments, "--team");
  if ((identifier && *identifier != signature->identifier) || (team && *team != signature->teamId)) {
    std::fprintf(stderr, "orvik-codesign: %s is signed as %s by %s\n", arguments->operands[0].c_str(),
                 signature->identifier.c_str(), signature->teamId.c_str());
    return 1;
  }
  std::printf("%s %s\n", signature->identifier.c_str(), signature->teamId.c_str());
  return 0;
}

int exportStore(const std::vector<std::string>& words) {
  auto arguments = parse(words, {"--key", "--team"}, {});
  if (!arguments || arguments->operands.size() != 1) return usage();
  auto keyPath = option(*arguments, "--key");
  auto team = option(*arguments, "--team");
  if (!keyPath || !team) return usage();
  if (!isValidTeamId(*team)) return fail(codeSigningError(errSecCSSignatureFailed, "not a team identifier: " + *team));
  auto key = signing::readSigningKey(*keyPath);
  if (!key) return fail(key.error());
  std::string text = "# Written by orvik-codesign export; install with orvik-codesign trust.\n" +
                     trustStoreLine({*team, publicKeyOf(*key)});
  if (auto written = signing::writeFileAtomically(arguments->operands[0], text, 0644); !written) {
    return fail(written.error());
  }
  return 0;
}

int trust(const std::vector<std::string>& words) {
  auto arguments = parse(words, {"--trust-store"}, {});
  if (!arguments || arguments->operands.size() != 1) return usage();
  // The keys to add are read without the ownership rules: they are a build's
  // output, and adding them is the administrator's decision.
  std::FILE* file = std::fopen(arguments->operands[0].c_str(), "rbe");
  if (file == nullptr) return fail(posixError(errno, "open " + arguments->operands[0]));
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1 << 20);) {
    text.append(buffer, n);
  }
  std::fclose(file);
  auto keys = parseTrustStore(text);
  if (!keys || keys->empty()) {
    return fail(codeSigningError(errSecCSSignatureNotVerifiable, arguments->operands[0] + " holds no team keys"));
  }
  std::string store = option(*arguments, "--trust-store").value_or(std::string(kTrustStorePath));
  if (auto added = signing::addToTrustStore(store, *keys); !added) return fail(added.error());
  return 0;
}

struct Command {
  std::string_view name;
  int (*run)(const std::vector<std::string>& words);
};
constexpr Command kCommands[] = {
    {"keygen", keygen}, {"sign", sign}, {"verify", verify}, {"export", exportStore}, {"trust", trust},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::vector<std::string> words(argv + 2, argv + argc);
  for (const Command& command : kCommands) {
    if (command.name == argv[1]) return command.run(words);
  }
  return usage();
}
