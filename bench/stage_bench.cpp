// Channel::stage of a 256 MiB file beside copy_file_range of the same file
// and beside a plain read/write copy, in the same run and on the same file
// system. ORVIK_BENCH_DIR picks the file system (default /tmp); run
// bench/stage_reflink.sh to measure on XFS with reflink, where staging clones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "bench/ratio_reporter.h"
#include "extension/channel/channel.h"
#include "platform/linux/linux_file_system.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/posix_socket.h"
#include "tests/support/fakes.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = std::size_t{256} << 20;

struct Setup {
  Setup() {
    const char* base = std::getenv("ORVIK_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/orvik-stage-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = name.data();
    source = dir + "/source.bin";
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t written = 0; written < kSize; written += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::fsync(fd);
    ::close(fd);
  }
  ~Setup() { fs::remove_all(dir); }
  std::string dir;
  std::string source;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_CopyFileRange(benchmark::State& state) {
  std::string target = setup().dir + "/copy.bin";
  for (auto _ : state) {
    int in = ::open(setup().source.c_str(), O_RDONLY);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    while (::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0) > 0) {
    }
    ::close(in);
    ::close(out);
    // Removing the copy is not timed, as for the staged copies.
    state.PauseTiming();
    ::unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}
BENCHMARK(BM_CopyFileRange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadWriteCopy(benchmark::State& state) {
  std::string target = setup().dir + "/copy.bin";
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    int in = ::open(setup().source.c_str(), O_RDONLY);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) std::abort();
    }
    ::close(in);
    ::close(out);
    state.PauseTiming();
    ::unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}
BENCHMARK(BM_ReadWriteCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stage(benchmark::State& state) {
  testing::FakeContainers containers{setup().dir + "/container"};
  PosixUnixSockets sockets;
  testing::FakeApplications applications;
  PosixClock clock;
  testing::RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};
  for (auto _ : state) {
    auto staged = channel.stage(setup().source);
    if (!staged) {
      state.SkipWithError(staged.error().localizedDescription().c_str());
      break;
    }
    state.PauseTiming();
    ::unlink(staged->c_str());
    state.ResumeTiming();
  }
  state.SetLabel(LinuxFileSystem::lastCopyMethod());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}
BENCHMARK(BM_Stage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  orvik::bench::RatioReporter reporter(
      {{"stage / copy_file_range", "BM_Stage", "BM_CopyFileRange", "<= 1.1"},
       {"read/write copy / stage", "BM_ReadWriteCopy", "BM_Stage", ">= 100 where the file system clones"}},
      [](orvik::bench::RatioReporter& r) { std::printf("staging copied by: %s\n", r.label("BM_Stage").c_str()); });
  return orvik::bench::runBenchmarks(argc, argv, reporter);
}
