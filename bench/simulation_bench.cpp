// How fast the sync engine's simulation runs schedules on one core: whole
// seeded schedules (the seed's steps, faults and crashes of the engine),
// against the baseline of the least a schedule costs (an engine opened on a
// fresh replica, one step of the user, settled and checked, no faults). The
// ratio says what the user's work and the faults add to that fixed cost;
// the figure after the table is schedules a minute.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "bench/ratio_reporter.h"
#include "fpd/simulation/simulation.h"

namespace orvik {
namespace {

std::string scratch() {
  if (const char* dir = std::getenv("ORVIK_BENCH_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

void run(benchmark::State& state, bool whole) {
  const std::string base = scratch() + "/orvik-sim-bench-" + std::to_string(::getpid());
  std::uint64_t seed = 1;
  std::uint64_t failed = 0;
  std::uint64_t operations = 0;
  for (auto _ : state) {
    replica::simulation::ScheduleOptions options;
    options.seed = seed;
    options.scratch = base + "/" + std::to_string(seed);
    if (!whole) {
      options.steps = 1;
      options.faults = false;
      options.crashes = false;
    }
    auto result = replica::simulation::runSchedule(options);
    failed += result.passed ? 0 : 1;
    operations += result.userOperations;
    ++seed;
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  state.counters["schedules_per_minute"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 60, benchmark::Counter::kIsRate);
  state.counters["operations_per_schedule"] =
      static_cast<double>(operations) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_QuietSchedule(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_QuietSchedule)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_WholeSchedule(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_WholeSchedule)->Unit(benchmark::kMillisecond)->MinTime(10)->UseRealTime();

void printFigures(bench::RatioReporter& reporter) {
  for (const char* name : {"BM_QuietSchedule", "BM_WholeSchedule"}) {
    if (reporter.time(name) < 0) continue;
    std::printf("%s: %.0f schedules a minute on one core, %.0f user operations each\n", name,
                reporter.counter(name, "schedules_per_minute"), reporter.counter(name, "operations_per_schedule"));
  }
}

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  orvik::bench::RatioReporter reporter(
      {{"whole schedule / quiet schedule", "BM_WholeSchedule", "BM_QuietSchedule", "under 20 (some 40 operations with faults against one, quiet)"}},
      orvik::printFigures);
  return orvik::bench::runBenchmarks(argc, argv, reporter);
}
