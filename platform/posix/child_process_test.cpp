#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/child_process.h"
#include "platform/posix/descriptor_io.h"
#include "tests/support/scripted_host.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

class ChildProcessTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    return testing::writeScript(dir.path() + "/" + name, body);
  }

  // Runs the options with standard output into a pipe: what it printed and
  // its exit status.
  std::pair<std::string, int> output(ChildOptions options) {
    auto pipe = openPipe();
    if (!pipe) return {"no pipe", -1};
    options.output = ChildStream::descriptor(pipe->writeEnd.get());
    auto child = ChildProcess::start(options);
    pipe->writeEnd.reset();
    if (!child) return {child.error().localizedDescription(), -1};
    std::string text;
    (void)readToEnd(pipe->readEnd.get(), text, 1 << 20);
    return {text, exitStatusOf(child->wait())};
  }

  testing::TempDir dir;
};

// Puts a descriptor at the number `at` for as long as the object lives,
// and what was there back afterwards.
class DescriptorAt {
 public:
  DescriptorAt(int fd, int at) : at_(at), saved_(::fcntl(at, F_DUPFD_CLOEXEC, 100)) { ::dup2(fd, at); }
  ~DescriptorAt() {
    if (saved_ >= 0) {
      ::dup2(saved_, at_);
      ::close(saved_);
    } else {
      ::close(at_);
    }
  }
  DescriptorAt(const DescriptorAt&) = delete;
  DescriptorAt& operator=(const DescriptorAt&) = delete;

 private:
  int at_;
  int saved_;
};

TEST_F(ChildProcessTest, TheChildGetsWhatItIsHandedAsThreeAndFourAndNothingElse) {
  std::string first = dir.path() + "/first";
  std::string second = dir.path() + "/second";
  std::ofstream(first) << "";
  std::ofstream(second) << "";
  Descriptor a(::open(first.c_str(), O_RDONLY | O_CLOEXEC));
  Descriptor b(::open(second.c_str(), O_RDONLY | O_CLOEXEC));
  // A descriptor of ours that the child must not get.
  Descriptor stray(::open(first.c_str(), O_RDONLY));
  ASSERT_TRUE(a.valid() && b.valid() && stray.valid());
  {
    // Each at the number that the other one goes to, so that putting one
    // in place first would lose the other.
    DescriptorAt three(a.get(), 3);
    DescriptorAt four(b.get(), 4);
    ChildOptions options;
    options.program = script("fds", "ls /proc/self/fd\nreadlink /proc/self/fd/3 /proc/self/fd/4\n");
    options.passed = {4, 3};
    auto [text, status] = output(options);
    EXPECT_EQ(status, 0);
    // ls's own directory descriptor is 5.
    EXPECT_EQ(text, "0\n1\n2\n3\n4\n5\n" + second + "\n" + first + "\n");
  }
}

TEST_F(ChildProcessTest, StandardStreamsAreTheNullDeviceUnlessHandedOrInherited) {
  ChildOptions options;
  options.program = script("streams", "readlink /proc/self/fd/0 /proc/self/fd/2\nread line && echo read\n");
  auto [nulls, status] = output(options);
  EXPECT_EQ(nulls, "/dev/null\n/dev/null\n");
  EXPECT_EQ(status, 1);  // nothing to read

  std::string log = dir.path() + "/log";
  Descriptor file(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  options.program = script("both", "echo out\necho err >&2\n");
  options.error = ChildStream::descriptor(file.get());
  auto [out, ended] = output(options);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(testing::readFile(log), "err\n");
}

TEST_F(ChildProcessTest, TheChildStartsWithNoBlockedSignalsAndSigpipeByDefault) {
  // What a host's threads do: block their stop signals, ignore SIGPIPE.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  ChildOptions options;
  options.program = script("signals", "grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
  auto [text, status] = output(options);
  std::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(text.find("SigBlk:\t0000000000000000\n"), 0u) << text;
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  auto ignored = text.substr(text.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << 12), 0u) << text;
}

TEST_F(ChildProcessTest, EnvironmentEntriesReplaceTheirNamesOwn) {
  ::setenv("ORVIK_CHILD_KEPT", "kept", 1);
  ::setenv("ORVIK_CHILD_CHANGED", "old", 1);
  ChildOptions options;
  options.program = script("env", "env | grep ^ORVIK_CHILD_ | sort\n");
  options.environment = {"ORVIK_CHILD_CHANGED=new", "ORVIK_CHILD_ADDED=added"};
  auto [text, status] = output(options);
  ::unsetenv("ORVIK_CHILD_KEPT");
  ::unsetenv("ORVIK_CHILD_CHANGED");
  EXPECT_EQ(text, "ORVIK_CHILD_ADDED=added\nORVIK_CHILD_CHANGED=new\nORVIK_CHILD_KEPT=kept\n");
}

TEST_F(ChildProcessTest, AProgramThatCannotStartIsAnErrorAndABareNameIsSearchedOnlyWhenAsked) {
  ChildOptions options;
  options.program = dir.path() + "/absent";
  auto missing = ChildProcess::start(options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().domain, NSPOSIXErrorDomain);
  EXPECT_EQ(missing.error().code, ENOENT);

  options.program = "true";
  EXPECT_FALSE(ChildProcess::start(options).has_value());
  options.searchPath = true;
  auto found = ChildProcess::start(options);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(exitStatusOf(found->wait()), 0);
}

TEST_F(ChildProcessTest, ABoundedWaitEndsInTimeAndAChildThatIsLeftIsKilledAndReaped) {
  ChildOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"60"};
  pid_t pid = -1;
  {
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    EXPECT_EQ(child->waitFor(0ms), std::nullopt);
    EXPECT_EQ(child->waitFor(50ms), std::nullopt);
    EXPECT_EQ(child->pid(), pid);
  }
  // Killed and waited for when the object went: no zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  options.program = script("three", "exit 3\n");
  options.arguments = {};
  auto quick = ChildProcess::start(options);
  ASSERT_TRUE(quick.has_value());
  auto status = quick->waitFor(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(exitStatusOf(*status), 3);
  EXPECT_EQ(quick->pid(), -1);

  options.program = "/bin/sleep";
  options.arguments = {"60"};
  auto killed = ChildProcess::start(options);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(exitStatusOf(killed->kill()), -1);
}

TEST_F(ChildProcessTest, ADetachedProgramIsNoChildOfOursAndRunsInASessionOfItsOwn) {
  std::string report = dir.path() + "/report";
  ChildOptions options;
  // Its session is a new one, which it does not lead: it can never take a
  // terminal for its own.
  options.program = script("detached", "cut -d' ' -f1,6 /proc/$$/stat > '" + report + ".part'\nmv '" + report +
                                           ".part' '" + report + "'\n");
  ASSERT_TRUE(ChildProcess::startDetached(options).has_value());
  ASSERT_TRUE(testing::waitFor([&] { return !testing::readFile(report).empty(); })) << "it did not run";
  std::istringstream fields(testing::readFile(report));
  pid_t pid = 0;
  pid_t session = 0;
  fields >> pid >> session;
  EXPECT_GT(pid, 0);
  EXPECT_NE(session, pid);
  EXPECT_NE(session, ::getsid(0));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace orvik
