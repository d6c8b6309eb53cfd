// Running a program as a child process in tests: its output, its exit
// status, and an optional descriptor handed in as its descriptor 3.
#pragma once

#include <string>
#include <vector>

namespace orvik::testing {

struct ChildRun {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, -1 when it did not exit normally
};

// Runs binary with the words and waits for it. Standard input is /dev/null;
// descriptor3, when not -1, becomes the child's descriptor 3; nothing else is
// inherited. The environment is this process's, with each "KEY=VALUE" of
// setEnvironment in place of that key's own.
ChildRun runProgram(const std::string& binary, const std::vector<std::string>& words, int descriptor3 = -1,
                    const std::vector<std::string>& setEnvironment = {});

// Starts binary with the words in the background, its standard input
// /dev/null and its standard output and error appended to outputPath; the
// pid, or -1 when it could not be started. The caller waits for it.
int startProgram(const std::string& binary, const std::vector<std::string>& words, const std::string& outputPath);

}  // namespace orvik::testing
