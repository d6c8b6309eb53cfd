#include "tests/support/child_run.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>

#include "platform/posix/descriptor.h"
#include "platform/posix/descriptor_io.h"
#include "tests/support/scripted_host.h"

namespace orvik::testing {

ChildRun runProgram(const std::string& binary, const std::vector<std::string>& words, int descriptor3,
                    const std::vector<std::string>& setEnvironment) {
  ChildRun run;
  auto out = openPipe();
  auto err = openPipe();
  if (!out || !err) return run;
  ChildOptions options;
  options.program = binary;
  options.arguments = words;
  options.output = ChildStream::descriptor(out->writeEnd.get());
  options.error = ChildStream::descriptor(err->writeEnd.get());
  if (descriptor3 >= 0) options.passed.push_back(descriptor3);
  options.environment = setEnvironment;
  auto child = ChildProcess::start(options);
  out->writeEnd.reset();
  err->writeEnd.reset();
  if (!child) return run;

  pollfd fds[2] = {{out->readEnd.get(), POLLIN, 0}, {err->readEnd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (pollFor(fds, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = readSome(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  out->readEnd.reset();
  err->readEnd.reset();
  run.status = exitStatusOf(child->wait());
  return run;
}

BackgroundProgram::BackgroundProgram(const std::string& binary, const std::vector<std::string>& words,
                                     const std::string& outputPath, const std::string& errorPath, OutputFile file,
                                     int descriptor3)
    : outputPath_(outputPath), errorPath_(errorPath) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (file == OutputFile::kAppended ? O_APPEND : O_TRUNC);
  Descriptor output(::open(outputPath.c_str(), flags, 0600));
  Descriptor error(errorPath.empty() ? -1 : ::open(errorPath.c_str(), flags, 0600));
  if (!output.valid() || (!errorPath.empty() && !error.valid())) return;
  ChildOptions options;
  options.program = binary;
  options.arguments = words;
  options.output = ChildStream::descriptor(output.get());
  options.error = ChildStream::descriptor(error.valid() ? error.get() : output.get());
  if (descriptor3 >= 0) options.passed.push_back(descriptor3);
  if (auto child = ChildProcess::start(options)) child_.emplace(std::move(*child));
}

void BackgroundProgram::signal(int sig) const {
  if (child_) child_->signal(sig);
}

int BackgroundProgram::wait() { return child_ ? exitStatusOf(child_->wait()) : -1; }

std::optional<int> BackgroundProgram::waitFor(std::chrono::milliseconds timeout) {
  if (!child_) return -1;
  auto status = child_->waitFor(timeout);
  if (!status) return std::nullopt;
  return exitStatusOf(*status);
}

ChildRun BackgroundProgram::finish() {
  ChildRun run;
  run.status = wait();
  run.out = readFile(outputPath_);
  if (!errorPath_.empty()) run.err = readFile(errorPath_);
  return run;
}

}  // namespace orvik::testing
