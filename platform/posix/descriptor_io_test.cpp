#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/posix/descriptor_io.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
  Descriptor a;
  Descriptor b;
};

// A handler installed without SA_RESTART, so that a blocking call the
// signal interrupts fails with EINTR instead of going on by itself.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { ++delivered; };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  // Interrupts `thread` until it has been interrupted at least `times`
  // times, then runs `then`.
  static void interrupt(pthread_t thread, int times) {
    const int before = delivered.load();
    for (int i = 0; i < 2000 && delivered.load() < before + times; ++i) {
      ::pthread_kill(thread, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  }

  static inline std::atomic<int> delivered{0};

 private:
  struct sigaction previous_ {};
};

TEST(DescriptorIoTest, AReadThatSignalsInterruptGoesOnUntilTheBytesCome) {
  InterruptingSignal signal;
  SocketPair pair;
  ASSERT_TRUE(pair.a.valid());
  const pthread_t reader = ::pthread_self();
  std::thread sender([&] {
    InterruptingSignal::interrupt(reader, 3);
    (void)writeAll(pair.b.get(), "late");
  });
  char buffer[4] = {};
  EXPECT_EQ(readFull(pair.a.get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string_view(buffer, 4), "late");
  sender.join();
  EXPECT_GE(InterruptingSignal::delivered.load(), 3);
}

TEST(DescriptorIoTest, AnInterruptedWaitGoesOnForTheRestOfItsTime) {
  InterruptingSignal signal;
  SocketPair pair;
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(5ms);
    }
  });
  pollfd ready{pair.a.get(), POLLIN, 0};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pollFor(std::span(&ready, 1), 200), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  done = true;
  interrupter.join();
}

TEST(DescriptorIoTest, WritingToAPeerThatHasGoneFailsWithoutASignal) {
  SocketPair pair;
  pair.b.reset();
  // SIGPIPE would end the test binary.
  EXPECT_EQ(writeAll(pair.a.get(), "nobody reads this"), EPIPE);
  EXPECT_EQ(writeSome(pair.a.get(), "nor this"), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(DescriptorIoTest, WritesReachFilesAndPipesAsWellAsSockets) {
  auto pipe = openPipe();
  ASSERT_TRUE(pipe.has_value());
  EXPECT_EQ(writeAll(pipe->writeEnd.get(), "through a pipe"), 0);
  pipe->writeEnd.reset();
  std::string text;
  EXPECT_EQ(readToEnd(pipe->readEnd.get(), text, 100), 0);
  EXPECT_EQ(text, "through a pipe");
}

TEST(DescriptorIoTest, AWriteWhoseDeadlineHasPassedWritesNothing) {
  SocketPair pair;
  EXPECT_EQ(writeAll(pair.a.get(), "late", std::chrono::steady_clock::now() - 1s), ETIMEDOUT);
  EXPECT_EQ(writeAll(pair.a.get(), "", std::chrono::steady_clock::now() - 1s), 0);
  EXPECT_EQ(writeAll(pair.a.get(), "in time", std::chrono::steady_clock::now() + 10s), 0);
  pair.a.reset();
  std::string text;
  EXPECT_EQ(readToEnd(pair.b.get(), text, 100), 0);
  EXPECT_EQ(text, "in time");
}

TEST(DescriptorIoTest, ReadingToTheEndStopsPastTheLimit) {
  struct Case {
    std::string written;
    std::size_t limit;
    int error;
  };
  for (const Case& c : {Case{"", 0, 0}, Case{"abc", 3, 0}, Case{"abcd", 3, EFBIG}, Case{std::string(10000, 'y'), 10000, 0},
                        Case{std::string(10001, 'y'), 10000, EFBIG}}) {
    auto pipe = openPipe();
    ASSERT_TRUE(pipe.has_value());
    std::thread writer([&, fd = pipe->writeEnd.release()] {
      (void)writeAll(fd, c.written);
      ::close(fd);
    });
    std::string text = "kept:";
    EXPECT_EQ(readToEnd(pipe->readEnd.get(), text, c.limit), c.error) << c.written.size();
    if (c.error == 0) {
      EXPECT_EQ(text, "kept:" + c.written);
    }
    pipe->readEnd.reset();  // a writer still blocked on a full pipe gets EPIPE
    writer.join();
  }
}

TEST(DescriptorIoTest, AFullReadIsShortOnlyAtTheEndAndReadsAtAnOffsetLeaveThePosition) {
  char path[] = "/tmp/orvik-io-XXXXXX";
  Descriptor file(::mkstemp(path));
  ASSERT_TRUE(file.valid());
  ::unlink(path);
  ASSERT_EQ(writeAll(file.get(), "0123456789"), 0);
  ASSERT_EQ(::lseek(file.get(), 2, SEEK_SET), 2);
  char four[4];
  EXPECT_EQ(readSomeAt(file.get(), four, sizeof four, 6), 4);
  EXPECT_EQ(std::string_view(four, 4), "6789");
  char rest[16];
  EXPECT_EQ(readFull(file.get(), rest, sizeof rest), 8);
  EXPECT_EQ(std::string_view(rest, 8), "23456789");
  EXPECT_EQ(readFull(file.get(), rest, sizeof rest), 0);
  EXPECT_EQ(readSome(-1, rest, sizeof rest), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace orvik
