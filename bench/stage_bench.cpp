// Channel::stage of a 256 MiB file beside copy_file_range of the same file
// and beside a plain read/write copy, in the same run and on the same file
// system. ORVIK_BENCH_DIR picks the file system (default /tmp); run
// bench/stage_reflink.sh to measure on XFS with reflink, where staging clones.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <vector>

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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        if (!run.report_label.empty()) method_ = run.report_label;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (times_.count("BM_Stage") && times_.count("BM_CopyFileRange") && times_.count("BM_ReadWriteCopy")) {
      std::printf("staging copied by: %s\n", method_.c_str());
      std::printf("ratio stage / copy_file_range = %.3f (goal <= 1.1)\n", times_["BM_Stage"] / times_["BM_CopyFileRange"]);
      std::printf("ratio read/write copy / stage = %.1f (goal >= 100 where the file system clones)\n",
                  times_["BM_ReadWriteCopy"] / times_["BM_Stage"]);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::string method_;
};

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvik::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
