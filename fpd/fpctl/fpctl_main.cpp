// The entry of fpctl: one run, one line on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "fpd/fpctl/fpctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto outcome = orvik::fpctl::run(arguments);
  (void)std::fwrite(outcome.line.data(), 1, outcome.line.size(), stdout);
  return outcome.status;
}
