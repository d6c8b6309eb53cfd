// fpctl, the Linux stand-in for the platform's own file-provider control
// tool: it invokes one operation of a domain's extension through the
// service and prints what the platform would see as one JSON line.
#pragma once

#include <string>
#include <vector>

namespace orvik::fpctl {

// The result of one run: the line to print (with its line feed) and the
// exit status, 1 exactly when the line holds "error".
struct Outcome {
  std::string line;
  int status = 0;
};

// arguments: without the program name.
[[nodiscard]] Outcome run(const std::vector<std::string>& arguments);

}  // namespace orvik::fpctl
