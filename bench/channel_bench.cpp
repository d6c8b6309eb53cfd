// One Channel::call round trip against an in-process host on a real socket,
// beside a bare exchange of the same bytes with plain system calls (socket,
// connect, three options, send, recv, close). The host is the same for both,
// so the ratio is what the channel adds on top of the kernel's work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "bench/ratio_reporter.h"
#include "extension/channel/channel.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_socket.h"
#include "tests/support/fakes.h"

namespace orvik {
namespace {

constexpr std::string_view kRequest = "{\"op\":\"item\",\"id\":\"docs\\/report.pdf\"}\n";
constexpr std::string_view kAnswer =
    "{\"ok\":true,\"item\":{\"id\":\"f1\",\"parent\":\"p\",\"name\":\"report.pdf\",\"size\":1234,"
    "\"mtime\":\"2026-01-02T03:04:05Z\",\"version\":\"v7\"}}\n";

// Accepts, reads the request line, answers, closes: as small as a host gets.
class EchoHost {
 public:
  explicit EchoHost(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 128) != 0) {
      std::perror("bind");
      std::abort();
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoHost() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      for (;;) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0 || buffer[n - 1] == '\n') break;
      }
      (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The container at a fixed path: the Linux stand-in's lookup adds a stat of
// the directory per call, which the platform's own lookup does not.
class FixedContainer final : public GroupContainers {
 public:
  explicit FixedContainer(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> containerPath(std::string_view) override { return path_; }

 private:
  std::string path_;
};

struct Setup {
  Setup() {
    char pattern[] = "/tmp/orvik-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    host = std::make_unique<EchoHost>(dir + "/fp.sock");
  }
  ~Setup() {
    host.reset();
    ::rmdir(dir.c_str());
  }
  std::string dir;
  std::unique_ptr<EchoHost> host;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// One exchange with nothing but system calls; false when it failed.
bool bareExchange(const std::string& path, char* buffer, std::size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  // Three options, as many as the channel sets on macOS.
  int one = 1;
  timeval receive{120, 0}, send{30, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (buffer[n - 1] == '\n') break;
  }
  ::close(fd);
  benchmark::DoNotOptimize(total);
  return true;
}

void BM_BareExchange(benchmark::State& state) {
  std::string path = setup().dir + "/fp.sock";
  static char buffer[65536];
  for (auto _ : state) {
    if (!bareExchange(path, buffer, sizeof buffer)) {
      state.SkipWithError("connect failed");
      break;
    }
  }
}
BENCHMARK(BM_BareExchange)->UseRealTime();

void BM_ChannelCall(benchmark::State& state) {
  FixedContainer containers{setup().dir};
  PosixUnixSockets sockets;
  testing::FakeApplications applications;
  PosixClock clock;
  testing::RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  JsonObject request{{"op", std::string("item")}, {"id", std::string("docs/report.pdf")}};
  for (auto _ : state) {
    auto answer = channel.call(request);
    if (!answer) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(answer->object());
  }
}
BENCHMARK(BM_ChannelCall)->UseRealTime();

// Both, alternating within one loop, so that whatever else the machine does
// weighs on both alike; the counter "ratio" is the channel's total time over
// the bare exchanges' total.
void BM_Interleaved(benchmark::State& state) {
  FixedContainer containers{setup().dir};
  PosixUnixSockets sockets;
  testing::FakeApplications applications;
  PosixClock clock;
  testing::RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  JsonObject request{{"op", std::string("item")}, {"id", std::string("docs/report.pdf")}};
  std::string path = setup().dir + "/fp.sock";
  static char buffer[65536];
  std::chrono::steady_clock::duration bare{}, viaChannel{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = bareExchange(path, buffer, sizeof buffer);
    auto t1 = std::chrono::steady_clock::now();
    auto answer = channel.call(request);
    auto t2 = std::chrono::steady_clock::now();
    if (!ok || !answer) {
      state.SkipWithError("exchange failed");
      break;
    }
    bare += t1 - t0;
    viaChannel += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(viaChannel) / std::chrono::duration<double>(bare);
}
BENCHMARK(BM_Interleaved)->UseRealTime();

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  // The ratio of the separate runs, and beside it the interleaved run's
  // counter, which is the steadier figure on a busy machine.
  orvik::bench::RatioReporter reporter({{"Channel::call / bare exchange", "BM_ChannelCall", "BM_BareExchange", "<= 1.15"}});
  return orvik::bench::runBenchmarks(argc, argv, reporter);
}
