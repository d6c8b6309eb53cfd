#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/posix/posix_process.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

class PosixProcessesTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    return testing::writeScript(dir.path() + "/" + name, body);
  }
  testing::TempDir dir;
  PosixProcesses processes;
};

TEST_F(PosixProcessesTest, CollectsStandardOutputOnly) {
  std::string path = script("talk", "printf 'out:%s|' \"$@\"\necho err >&2\nexit 3\n");
  auto printed = processes.run(path, {"a b", "", "c"}, ChildOutput::kPipe);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(*printed, "out:a b|out:|out:c|");
  auto discarded = processes.run(path, {"x"}, ChildOutput::kNullDevice);
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(*discarded, "");
}

TEST_F(PosixProcessesTest, LargeOutputIsCollectedWhole) {
  std::string path = script("big", "head -c 1048576 /dev/zero | tr '\\0' x\n");
  auto printed = processes.run(path, {}, ChildOutput::kPipe);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->size(), 1048576u);
}

TEST_F(PosixProcessesTest, TheChildGetsTheNullDeviceAndNoOtherDescriptor) {
  // A descriptor without close-on-exec, as descriptor 3 of a "peer" run is.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  std::string path = script("fds", "ls /proc/self/fd\nreadlink /proc/self/fd/0 /proc/self/fd/2\nread x && echo read\n");
  auto printed = processes.run(path, {}, ChildOutput::kPipe);
  ::close(leaky);
  ASSERT_TRUE(printed.has_value());
  // ls's own directory descriptor is 3; nothing of ours is left above it.
  EXPECT_EQ(*printed, "0\n1\n2\n3\n/dev/null\n/dev/null\n");
}

TEST_F(PosixProcessesTest, AProgramThatCannotStartIsAnError) {
  std::string notExecutable = dir.path() + "/plain";
  std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
  std::string noInterpreter = script("nointerp", "");
  std::ofstream(noInterpreter) << "no shebang line\n";
  for (const std::string& path : {dir.path() + "/absent", notExecutable, dir.path(), noInterpreter}) {
    auto printed = processes.run(path, {}, ChildOutput::kPipe);
    EXPECT_FALSE(printed.has_value()) << path;
    if (!printed) {
      EXPECT_EQ(printed.error().domain, NSPOSIXErrorDomain);
    }
  }
}

TEST_F(PosixProcessesTest, LeavesNoDescriptorAndNoChildBehind) {
  std::string path = script("quick", "echo hi\n");
  int before = testing::openDescriptorCount();
  for (int i = 0; i < 20; ++i) {
    (void)processes.run(path, {}, ChildOutput::kPipe);
    (void)processes.run(path, {}, ChildOutput::kNullDevice);
    (void)processes.run(dir.path() + "/absent", {}, ChildOutput::kPipe);
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace orvik
