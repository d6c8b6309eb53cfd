// Our folder through the whole stack, side by side in one run with a plain
// folder on the same file system and with the FUSE folders users pick
// instead (bindfs, rclone mount with a full VFS cache, sshfs), on what users
// do with folders:
//  - creating 5,000 files of 4 KiB, until the backing folder (for ours, the
//    host's store) holds them all;
//  - `tar x` of this repository ten times, each into a new folder, and a
//    `git clone` of it, likewise until the backing folder holds everything;
//  - the first `ls -l` of a folder of 1,000 / 10,000 / 100,000 files that
//    the host already has;
//  - reading a downloaded 256 MiB file;
// and, for ours alone, the eager download of a folder of 1,000 / 10,000 /
// 100,000 files from the moment the domain is added until the replica holds
// every file, and fpd's resident memory after listing 100,000.
//
// "ours" is the reference host of the assembled Orvik.app on a store in a
// temporary folder, the build's fpd with the bundle's extension, and the
// domain's FUSE folder, all under a temporary HOME (see OrvikStack). The
// whole run happens in a mount namespace of its own where that is allowed,
// and everything it starts, mounts or makes is taken down however it ends
// (see Reaper). Where FUSE cannot be mounted it says why and measures
// nothing; a kind of folder whose program is not installed is skipped with
// a line saying so.
//
// ORVIK_BENCH_DIR is where it all goes (default /tmp). ORVIK_BENCH_SCALE
// (default 1) shrinks every count and size for a quick run (0.1: 500 files,
// one extraction, folders of 100 / 1,000 / 10,000 files). The eager download
// gives up after ORVIK_BENCH_EAGER_SECONDS (default 420) and reports how far
// it got. Each workload is selected by name with --benchmark_filter.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/folders/folder_kinds.h"
#include "bench/folders/mounts.h"
#include "bench/folders/process.h"
#include "bench/folders/reaper.h"
#include "bench/folders/workloads.h"
#include "bench/ratio_reporter.h"

// libfuse keeps a directory handle until the kernel delivers its release; a
// mount taken away with one still queued never frees it (the probe mount).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;

// The counts and sizes of the workloads, scaled down for a quick run.
struct Sizes {
  int create = 5000;
  int tarTimes = 10;
  std::vector<int> folders{1000, 10000, 100000};
  std::int64_t bigMiB = 256;
  int listingIterations = 3;
  int readIterations = 5;
  std::chrono::seconds eagerBound{420};

  static Sizes fromEnvironment() {
    Sizes sizes;
    double scale = 1;
    if (const char* text = std::getenv("ORVIK_BENCH_SCALE")) scale = std::clamp(std::atof(text), 0.001, 1.0);
    auto scaled = [&](double value, double least) { return static_cast<int>(std::max(least, std::round(value * scale))); };
    sizes.create = scaled(sizes.create, 10);
    sizes.tarTimes = scaled(sizes.tarTimes, 1);
    for (int& count : sizes.folders) count = scaled(count, 10);
    sizes.bigMiB = scaled(static_cast<double>(sizes.bigMiB), 1);
    if (const char* text = std::getenv("ORVIK_BENCH_EAGER_SECONDS"); text != nullptr && std::atoi(text) > 0)
      sizes.eagerBound = std::chrono::seconds(std::atoi(text));
    return sizes;
  }
};

// What the benchmarks of one run share. Inputs are made on first use, so a
// filtered run makes only what it needs.
struct Run {
  std::string folder;
  std::string source;
  StackPrograms programs;
  Sizes sizes;
  std::vector<std::unique_ptr<FolderKind>> kinds;
  std::optional<Result<Repository>> repository;
  std::map<int, Result<std::string>> manyFiles;
  std::optional<Result<std::string>> bigFile;
  int scratches = 0;

  std::string inputs() {
    std::string path = folder + "/inputs";
    std::error_code ignored;
    fs::create_directories(path, ignored);
    return path;
  }
  const Result<Repository>& theRepository() {
    if (!repository) repository = prepareRepository(source, inputs());
    return *repository;
  }
  const Result<std::string>& storeOf(int count) {
    if (!manyFiles.contains(count)) manyFiles.emplace(count, prepareManyFiles(inputs(), count));
    return manyFiles.at(count);
  }
  const Result<std::string>& bigStore() {
    if (!bigFile) bigFile = prepareBigFile(inputs(), bigBytes());
    return *bigFile;
  }
  [[nodiscard]] std::int64_t bigBytes() const { return sizes.bigMiB << 20; }

  // A new folder for one measurement.
  std::string scratch() {
    std::string path = folder + "/r" + std::to_string(++scratches);
    ::mkdir(path.c_str(), 0755);
    return path;
  }
  // Removes a measurement's folder, unless something is still mounted there
  // (the teardown at the end deals with that).
  static void drop(const std::string& path) {
    if (!mountsUnder(path).empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

Run* theRun = nullptr;

std::string describe(const Error& error) { return error.localizedDescription(); }

// Runs a workload on a fresh scratch folder of its own; when it fails, the
// benchmark says why and nothing is returned.
template <class T>
std::optional<T> measure(benchmark::State& state, const std::function<Result<T>(const std::string&)>& workload) {
  std::string scratch = theRun->scratch();
  auto result = workload(scratch);
  Run::drop(scratch);
  if (!result) {
    state.SkipWithError(describe(result.error()).c_str());
    return std::nullopt;
  }
  return std::move(*result);
}

// A benchmark measured once by a workload that returns a Timing.
void timedOnce(benchmark::State& state, const std::function<Result<Timing>(const std::string&)>& workload) {
  auto timing = measure(state, workload);
  if (!timing) return;
  for (auto _ : state) state.SetIterationTime(timing->seconds);
  state.counters["returned_s"] = timing->returned;
}

// A benchmark whose iterations a workload measured in one go.
void timedEach(benchmark::State& state, const std::function<Result<std::vector<double>>(const std::string&)>& workload) {
  auto times = measure(state, workload);
  if (!times) return;
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime((*times)[std::min(i++, times->size() - 1)]);
}

template <class Input>
bool haveInput(benchmark::State& state, const Result<Input>& input) {
  if (input) return true;
  state.SkipWithError(("cannot prepare the input: " + describe(input.error())).c_str());
  return false;
}

benchmark::internal::Benchmark* measured(benchmark::internal::Benchmark* benchmark, int iterations = 1) {
  return benchmark->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations);
}

struct Workload {
  std::string name;   // the benchmark's name without the kind
  std::string title;  // the row of the summary
  bool writes = false;
};

std::string mib(std::int64_t value) { return std::to_string(value) + "MiB"; }

using Body = std::function<void(FolderKind&, benchmark::State&)>;

// Registers every workload for every kind that can be measured here and
// says which cannot; returns the rows of the summary in order.
std::vector<Workload> registerAll(Run& run, bool repositoryUsable) {
  std::vector<FolderKind*> kinds;
  for (auto& kind : run.kinds) {
    std::string why = kind->unavailable();
    if (why.empty()) {
      kinds.push_back(kind.get());
    } else {
      std::printf("%s: %s\n", kind->name().c_str(), why.c_str());
    }
  }
  std::vector<Workload> rows;
  // row.name/<kind> for every kind, in the order of the kinds.
  auto perKind = [&](const Workload& row, int iterations, const Body& body) {
    rows.push_back(row);
    for (FolderKind* kind : kinds)
      measured(benchmark::RegisterBenchmark((row.name + "/" + kind->name()).c_str(),
                                            [kind, body](benchmark::State& state) { body(*kind, state); }),
               iterations);
  };
  // name/ours, measured once.
  auto oursAlone = [](const std::string& name, const std::function<void(benchmark::State&)>& body) {
    measured(benchmark::RegisterBenchmark((name + "/ours").c_str(), body));
  };
  const Sizes& sizes = run.sizes;

  perKind({"create_4KiB/" + std::to_string(sizes.create),
           std::to_string(sizes.create) + " files of 4 KiB created, until all are in the backing folder", true},
          1, [](FolderKind& kind, benchmark::State& state) {
            timedOnce(state, [&](const std::string& scratch) { return createFiles(kind, scratch, theRun->sizes.create); });
          });

  if (repositoryUsable) {
    std::string times = sizes.tarTimes == 1 ? "once" : std::to_string(sizes.tarTimes) + " times";
    perKind({"tar_x/" + std::to_string(sizes.tarTimes) + "x", "`tar x` of this repository, " + times, true}, 1,
            [](FolderKind& kind, benchmark::State& state) {
              const auto& repository = theRun->theRepository();
              if (!haveInput(state, repository)) return;
              timedOnce(state, [&](const std::string& scratch) {
                return extractTarball(kind, scratch, *repository, theRun->sizes.tarTimes);
              });
            });
    perKind({"git_clone", "`git clone` of this repository", true}, 1, [](FolderKind& kind, benchmark::State& state) {
      const auto& repository = theRun->theRepository();
      if (!haveInput(state, repository)) return;
      timedOnce(state, [&](const std::string& scratch) { return cloneRepository(kind, scratch, *repository); });
    });
  }

  for (int count : sizes.folders) {
    perKind({"ls_l_first/" + std::to_string(count), "first `ls -l` of a folder of " + std::to_string(count) + " files"},
            sizes.listingIterations, [count](FolderKind& kind, benchmark::State& state) {
              const auto& store = theRun->storeOf(count);
              if (!haveInput(state, store)) return;
              timedEach(state, [&](const std::string& scratch) {
                return firstListings(kind, scratch, *store, count, theRun->sizes.listingIterations);
              });
            });
  }

  perKind({"read/" + mib(sizes.bigMiB), "reading a downloaded " + std::to_string(sizes.bigMiB) + " MiB file"},
          sizes.readIterations, [](FolderKind& kind, benchmark::State& state) {
            const auto& store = theRun->bigStore();
            if (!haveInput(state, store)) return;
            timedEach(state, [&](const std::string& scratch) {
              return wholeReads(kind, scratch, *store, theRun->bigBytes(), theRun->sizes.readIterations);
            });
            state.SetBytesProcessed(state.iterations() * theRun->bigBytes());
          });

  int largest = sizes.folders.back();
  oursAlone("fpd_memory_after_listing/" + std::to_string(largest), [largest](benchmark::State& state) {
    const auto& store = theRun->storeOf(largest);
    if (!haveInput(state, store)) return;
    auto memory = measure<ServiceMemory>(state, [&](const std::string& scratch) {
      return memoryAfterListing(theRun->programs, scratch, *store, largest);
    });
    if (!memory) return;
    for (auto _ : state) state.SetIterationTime(memory->listing);
    auto megabytes = [](long kb) { return static_cast<double>(kb) / 1024; };
    state.counters["fpd_rss_MB"] = megabytes(memory->serviceKb);
    state.counters["fpd_rss_before_MB"] = megabytes(memory->serviceBeforeKb);
    state.counters["fpd_peak_MB"] = megabytes(memory->servicePeakKb);
    state.counters["extension_rss_MB"] = megabytes(memory->extensionKb);
    state.counters["bytes_per_item"] = static_cast<double>(memory->serviceKb) * 1024 / largest;
    state.counters["growth_per_item"] =
        static_cast<double>(memory->serviceKb - memory->serviceBeforeKb) * 1024 / largest;
    state.counters["fpd_idle_MB"] = megabytes(memory->serviceIdleKb);
    state.counters["idle_growth_per_item"] =
        static_cast<double>(memory->serviceIdleKb - memory->serviceBeforeKb) * 1024 / largest;
  });

  for (int count : sizes.folders) {
    oursAlone("eager_download/" + std::to_string(count), [count](benchmark::State& state) {
      const auto& store = theRun->storeOf(count);
      if (!haveInput(state, store)) return;
      auto download = measure<EagerDownload>(state, [&](const std::string& scratch) {
        return eagerDownload(theRun->programs, scratch, *store, count, theRun->sizes.eagerBound);
      });
      if (!download) return;
      for (auto _ : state) state.SetIterationTime(download->seconds);
      state.counters["files"] = static_cast<double>(download->files);
      state.counters["files_per_s"] = static_cast<double>(download->files) / download->seconds;
      if (!download->finished)
        state.SetLabel("unfinished: " + std::to_string(download->files) + " of " + std::to_string(count) + " files");
    });
  }
  return rows;
}

std::vector<RatioReporter::Ratio> ratiosOf(const std::vector<Workload>& rows, const Run& run) {
  std::vector<RatioReporter::Ratio> ratios;
  for (const auto& row : rows) {
    for (const auto& kind : run.kinds) {
      if (kind->name() == "plain") continue;
      std::string goal = "-";
      if (kind->name() == "ours" && row.name == "ls_l_first/10000") goal = "<= 5";
      if (kind->name() == "ours" && row.name.starts_with("read/")) goal = "<= 1.5";
      ratios.push_back({row.name + " " + kind->name() + " / plain", row.name + "/" + kind->name(),
                        row.name + "/plain", goal});
    }
    if (!row.writes) continue;
    for (const char* other : {"bindfs", "rclone"})
      ratios.push_back({row.name + " ours / " + other, row.name + "/ours", row.name + "/" + other,
                        std::string("<= 1")});
  }
  return ratios;
}

std::string seconds(double milliseconds) {
  char text[32];
  double s = milliseconds / 1000;
  if (s >= 0.1) {
    std::snprintf(text, sizeof text, s >= 10 ? "%.1f s" : "%.2f s", s);
  } else {
    std::snprintf(text, sizeof text, "%.1f ms", milliseconds);
  }
  return text;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string now() {
  std::time_t t = std::time(nullptr);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", std::localtime(&t));
  return text;
}

// The run's figures as one table, each cell the time and its ratio to the
// plain folder, then ours alone.
void printSummary(RatioReporter& reporter, const std::vector<Workload>& rows, const Run& run) {
  std::printf("\nsummary (%s, load average %s)\n\n| workload |", now().c_str(), loadAverage().c_str());
  for (const auto& kind : run.kinds) std::printf(" %s |", kind->name().c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < run.kinds.size(); ++i) std::printf("---|");
  std::printf("\n");
  auto cells = [&](const std::string& title, const Workload& row, const std::function<double(const std::string&)>& value) {
    bool ran = false;
    for (const auto& kind : run.kinds) ran = ran || value(row.name + "/" + kind->name()) >= 0;
    if (!ran) return;
    std::printf("| %s |", title.c_str());
    double plain = value(row.name + "/plain");
    for (const auto& kind : run.kinds) {
      double ms = value(row.name + "/" + kind->name());
      if (ms < 0) {
        std::printf(" %s |", kind->unavailable().empty() ? "" : "skipped");
      } else if (kind->name() == "plain" || plain <= 0) {
        std::printf(" %s |", seconds(ms).c_str());
      } else {
        std::printf(" %s (%.1fx) |", seconds(ms).c_str(), ms / plain);
      }
    }
    std::printf("\n");
  };
  for (const auto& row : rows) {
    cells(row.title, row, [&](const std::string& name) { return reporter.time(name); });
    if (row.writes)
      cells(row.title + ": until the writer returned", row, [&](const std::string& name) {
        double returned = reporter.counter(name, "returned_s");
        return returned < 0 ? -1 : returned * 1000;
      });
  }
  std::printf("\nours alone:\n");
  for (int count : run.sizes.folders) {
    std::string name = "eager_download/" + std::to_string(count) + "/ours";
    double ms = reporter.time(name);
    if (ms < 0) continue;
    std::string label = reporter.label(name);
    std::printf("- eager download of %d files in one folder: %s (%.0f files/s)%s\n", count, seconds(ms).c_str(),
                reporter.counter(name, "files_per_s"), label.empty() ? "" : (", " + label).c_str());
  }
  std::string memory = "fpd_memory_after_listing/" + std::to_string(run.sizes.folders.back()) + "/ours";
  if (reporter.time(memory) >= 0)
    std::printf("- fpd resident memory after listing %d files: %.0f MB (%.0f bytes per item; %.0f MB before the "
                "listing, so %.0f bytes per item more; peak %.0f MB); the extension process %.0f MB\n",
                run.sizes.folders.back(), reporter.counter(memory, "fpd_rss_MB"),
                reporter.counter(memory, "bytes_per_item"), reporter.counter(memory, "fpd_rss_before_MB"),
                reporter.counter(memory, "growth_per_item"), reporter.counter(memory, "fpd_peak_MB"),
                reporter.counter(memory, "extension_rss_MB"));
  if (reporter.time(memory) >= 0)
    std::printf("- fpd resident memory once idle past a poll: %.0f MB (%.0f bytes per item more than before the "
                "listing)\n",
                reporter.counter(memory, "fpd_idle_MB"), reporter.counter(memory, "idle_growth_per_item"));
}

// The first line a program prints about its version, for the record.
std::string versionOf(const std::vector<std::string>& argv) {
  auto ran = run(Command(argv), std::chrono::seconds(10));
  if (!ran || ran->status != 0) return "";
  std::string text = ran->out.empty() ? ran->err : ran->out;
  return text.substr(0, text.find('\n'));
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
  using namespace orvik::bench;
  benchmark::Initialize(&argc, argv);

  // The machine's mounts stay untouched by the run's where that can be had.
  if (auto isolated = enterPrivateMountNamespace(); !isolated)
    std::printf("folders_bench: the mounts are made in the machine's mount namespace (%s)\n",
                isolated.error().localizedDescription().c_str());
  auto folder = makeScratchDirectory("orvik-folders-");
  if (!folder) {
    std::printf("folders_bench: %s\n", folder.error().c_str());
    return 1;
  }
  // Every process the run starts carries this mark, daemons included.
  const std::string markKey = "ORVIK_FOLDERS_BENCH_RUN";
  ::setenv(markKey.c_str(), folder->c_str(), 1);
  Reaper reaper = Reaper::start(*folder, markKey + "=" + *folder);
  if (!reaper.active()) {
    std::printf("folders_bench: cannot start the teardown process; nothing measured\n");
    tearDownRun(*folder, markKey + "=" + *folder);
    return 1;
  }
  if (auto why = whyNoFuseMount(*folder + "/probe")) {
    std::printf("folders_bench: skipped, cannot mount FUSE here: %s\n", why->c_str());
    return 0;
  }

  Run run;
  run.folder = *folder;
  run.source = ORVIK_SOURCE_DIR;
  run.programs = {.app = ORVIK_APP_DIR, .fpd = ORVIK_FPD, .fpctl = ORVIK_FPCTL, .pluginkit = ORVIK_PLUGINKIT};
  run.sizes = Sizes::fromEnvironment();
  run.kinds = folderKinds(run.programs);
  theRun = &run;

  bool repositoryUsable = true;
  for (const char* program : {"git", "tar"}) {
    if (!findProgram(program)) {
      std::printf("%s: not installed, the tar and git clone workloads are skipped\n", program);
      repositoryUsable = false;
    }
  }
  if (repositoryUsable && !std::filesystem::exists(run.source + "/.git")) {
    std::printf("tar and git clone: %s is not a git work tree, skipped\n", run.source.c_str());
    repositoryUsable = false;
  }
  std::printf("folders_bench: %s, load average %s; %s; %s\n", now().c_str(), loadAverage().c_str(),
              versionOf({"bindfs", "--version"}).c_str(), versionOf({"rclone", "version"}).c_str());

  auto rows = registerAll(run, repositoryUsable);
  RatioReporter reporter(ratiosOf(rows, run), [&](RatioReporter& done) { printSummary(done, rows, run); });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  theRun = nullptr;
  run.kinds.clear();
  std::fflush(stdout);
  reaper.finish();
  return 0;
}
