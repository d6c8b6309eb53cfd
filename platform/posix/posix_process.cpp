#include "platform/posix/posix_process.h"

#include <limits>

#include "platform/posix/child_process.h"
#include "platform/posix/descriptor_io.h"

namespace orvik {

Result<std::string> PosixProcesses::run(const std::string& executable, const std::vector<std::string>& arguments,
                                        ChildOutput output) {
  ChildOptions options;
  options.program = executable;
  options.arguments = arguments;
  std::optional<Pipe> pipe;
  if (output == ChildOutput::kPipe) {
    auto opened = openPipe();
    if (!opened) return std::unexpected(opened.error());
    pipe = std::move(*opened);
    options.output = ChildStream::descriptor(pipe->writeEnd.get());
  }
  auto child = ChildProcess::start(options);
  // Only the child may hold the writing end now, so that the read below
  // ends when the child does.
  if (pipe) pipe->writeEnd.reset();
  if (!child) return std::unexpected(child.error());
  std::string collected;
  if (pipe) (void)readToEnd(pipe->readEnd.get(), collected, std::numeric_limits<std::size_t>::max());
  (void)child->wait();
  return collected;
}

}  // namespace orvik
