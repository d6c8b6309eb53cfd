// orvik-host-check: measures a host against the contract the extension
// relies on. Prints one line per check and exits with 0 only when all pass.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/check/conformance.h"

// Exits with 2 for wrong usage, before the host is contacted, and with 1 when a check failed.
// Options may come in any order, and a repeated one replaces its earlier value.
int main(int argc, char** argv) {
  orvik::host::ConformanceOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Null for the last argument, so an option that lacks its value fails its condition and ends
    // at the usage text.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--socket" && value != nullptr) {
      options.socketPath = value;
      ++i;
    } else if (arg == "--up" && value != nullptr) {
      options.upDirectory = value;
      ++i;
    } else if (arg == "--paging-items" && value != nullptr) {
      options.pagingItems = std::atoi(value);
      ++i;
    } else if (arg == "--no-auth") {
      options.expectToken = false;
    } else if (arg == "--full-store") {
      options.fullStore = true;
    } else {
      std::fputs("usage: orvik-host-check --socket PATH [--up DIR] [--paging-items N] [--no-auth] [--full-store]\n", stderr);
      return 2;
    }
  }
  if (options.socketPath.empty()) {
    std::fputs("orvik-host-check: --socket is required\n", stderr);
    return 2;
  }
  if (options.upDirectory.empty()) {
    // The staging directory lies beside the socket in the container.
    auto slash = options.socketPath.find_last_of('/');
    // "/run/x/host.sock" gives "/run/x/up", and a bare "host.sock" gives "./up".
    options.upDirectory = (slash == std::string::npos ? std::string(".") : options.socketPath.substr(0, slash)) + "/up";
  }
  // The host may close a connection while a request is still being written, as the checks allow
  // for oversized lines. The default action of SIGPIPE would then end the program before the
  // remaining results are printed.
  std::signal(SIGPIPE, SIG_IGN);
  int failed = 0;
  auto results = orvik::host::runConformance(options);
  for (const auto& result : results) {
    if (result.passed) {
      std::printf("PASS %s\n", result.name.c_str());
    } else {
      ++failed;
      std::printf("FAIL %s: %s\n", result.name.c_str(), result.detail.c_str());
    }
  }
  std::printf("%d of %zu checks passed\n", static_cast<int>(results.size()) - failed, results.size());
  return failed == 0 ? 0 : 1;
}
