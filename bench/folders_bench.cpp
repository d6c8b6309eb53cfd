// Our folder through the whole stack, side by side in one run with a plain
// folder on the same file system and with the FUSE folders users pick
// instead (bindfs, rclone mount with a full VFS cache, sshfs), on what users
// do with folders:
//  - creating 5,000 files of 4 KiB, until the backing folder (for ours, the
//    host's store) holds them all;
//  - `tar x` of this repository ten times, each into a new folder, and a
//    `git clone` of it, likewise until the backing folder holds everything;
//  - the first `ls -l` of a folder of 1,000 / 10,000 / 100,000 files that
//    the host already has, and a warm `ls -lR` of a tree of 10,000 files;
//  - reading a 256 MiB file cold (for ours: its download) and warm;
//  - how long another client's change takes to show;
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
// it got. ORVIK_BENCH_REPETITIONS (default 3) is how many times each
// workload runs on every folder; ORVIK_BENCH_KINDS (say "plain,ours") picks
// the folders; ORVIK_BENCH_CHANGE_SECONDS (default 60) bounds the wait for
// another client's change. Each workload is selected by name with
// --benchmark_filter, and is measured on every picked folder whatever the
// filter says of the folder.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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
  int treeFolders = 10;     // the warm `ls -lR`: 10 x 10 folders
  int treeFilesEach = 100;  // of 100 files each
  int warmListingRuns = 5;  // timed listings of one repetition, of which the median counts
  int repetitions = 3;
  std::chrono::seconds eagerBound{420};
  std::chrono::seconds changeBound{60};
  std::set<std::string> kinds;  // empty: every kind

  static Sizes fromEnvironment() {
    Sizes sizes;
    double scale = 1;
    if (const char* text = std::getenv("ORVIK_BENCH_SCALE")) scale = std::clamp(std::atof(text), 0.001, 1.0);
    auto scaled = [&](double value, double least) { return static_cast<int>(std::max(least, std::round(value * scale))); };
    sizes.create = scaled(sizes.create, 10);
    sizes.tarTimes = scaled(sizes.tarTimes, 1);
    for (int& count : sizes.folders) count = scaled(count, 10);
    sizes.bigMiB = scaled(static_cast<double>(sizes.bigMiB), 1);
    sizes.treeFilesEach = scaled(sizes.treeFilesEach, 1);
    if (const char* text = std::getenv("ORVIK_BENCH_REPETITIONS"); text != nullptr && std::atoi(text) > 0)
      sizes.repetitions = std::atoi(text);
    if (const char* text = std::getenv("ORVIK_BENCH_CHANGE_SECONDS"); text != nullptr && std::atoi(text) > 0)
      sizes.changeBound = std::chrono::seconds(std::atoi(text));
    if (const char* text = std::getenv("ORVIK_BENCH_KINDS")) {
      std::stringstream list(text);
      for (std::string kind; std::getline(list, kind, ',');)
        if (!kind.empty()) sizes.kinds.insert(kind);
    }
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
  std::optional<Result<std::string>> tree;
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
  const Result<std::string>& treeStore() {
    if (!tree) tree = prepareTree(inputs(), sizes.treeFolders, sizes.treeFilesEach);
    return *tree;
  }
  [[nodiscard]] int treeFiles() const { return sizes.treeFolders * sizes.treeFolders * sizes.treeFilesEach; }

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

// One measurement of one kind in one repetition.
struct Sample {
  double seconds = 0;
  double returned = -1;  // when the writing program returned, for what writes
  bool atLeast = false;  // the wait ran out: the time is a lower bound
};

// What a measurement of one kind gives: a sample for each of the rows it
// fills (reading a file fills the cold read's row and the warm read's).
using Samples = std::map<std::string, Sample>;
using Measurement = std::function<Result<Samples>(FolderKind&, const std::string& scratch)>;

struct KindResults {
  std::vector<Sample> samples;  // in the order of the repetitions
  std::string error;            // why the kind has none, or fewer
};

// The kinds that can be measured here and were picked.
std::vector<FolderKind*> kindsToMeasure(Run& run) {
  std::vector<FolderKind*> kinds;
  for (auto& kind : run.kinds)
    if (kind->unavailable().empty() && (run.sizes.kinds.empty() || run.sizes.kinds.contains(kind->name())))
      kinds.push_back(kind.get());
  return kinds;
}

// Every kind's samples by row, filled by measureInterleaved.
std::map<std::string, std::map<std::string, KindResults>> results;
std::set<std::string> measuredGroups;

// Measures a group of rows on every kind in every repetition: all kinds in
// one repetition, then all in the next, each time starting one kind further
// on, so that no kind always goes first or right after another. A kind that
// fails is not measured again in that group; its rows say why.
void measureInterleaved(const std::string& group, const std::vector<std::string>& rows, const Measurement& one) {
  if (!measuredGroups.insert(group).second) return;
  auto kinds = kindsToMeasure(*theRun);
  std::set<FolderKind*> failed;
  for (int repetition = 0; repetition < theRun->sizes.repetitions; ++repetition) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      FolderKind* kind = kinds[(k + static_cast<std::size_t>(repetition)) % kinds.size()];
      if (failed.contains(kind)) continue;
      std::string scratch = theRun->scratch();
      auto measured = one(*kind, scratch);
      Run::drop(scratch);
      if (!measured) {
        failed.insert(kind);
        for (const auto& row : rows) results[row][kind->name()].error = describe(measured.error());
        std::fprintf(stderr, "%s/%s: %s\n", group.c_str(), kind->name().c_str(), describe(measured.error()).c_str());
        continue;
      }
      for (const auto& [row, sample] : *measured) results[row][kind->name()].samples.push_back(sample);
    }
  }
}

// Reports one repetition of a row for a kind: the benchmark runs once per
// repetition and takes the next sample each time.
void reportSample(benchmark::State& state, const std::string& row, const std::string& kind) {
  static std::map<std::string, std::size_t> taken;
  const auto& found = results[row][kind];
  std::size_t i = taken[row + "/" + kind]++;
  if (i >= found.samples.size()) {
    state.SkipWithError((found.error.empty() ? std::string("not measured") : found.error).c_str());
    return;
  }
  const Sample& sample = found.samples[i];
  for (auto _ : state) state.SetIterationTime(sample.seconds);
  if (sample.returned >= 0) state.counters["returned_s"] = sample.returned;
  if (sample.atLeast) state.SetLabel("not seen within the bound");
}

template <class Input>
bool haveInput(benchmark::State& state, const Result<Input>& input) {
  if (input) return true;
  state.SkipWithError(("cannot prepare the input: " + describe(input.error())).c_str());
  return false;
}

// Runs a workload of ours alone on a fresh scratch folder of its own; when
// it fails, the benchmark says why and nothing is returned.
template <class T>
std::optional<T> measureOnce(benchmark::State& state, const std::function<Result<T>(const std::string&)>& workload) {
  std::string scratch = theRun->scratch();
  auto result = workload(scratch);
  Run::drop(scratch);
  if (!result) {
    state.SkipWithError(describe(result.error()).c_str());
    return std::nullopt;
  }
  return std::move(*result);
}

struct Workload {
  std::string name;   // the benchmark's name without the kind
  std::string title;  // the row of the summary
  bool writes = false;
};

std::string mib(std::int64_t value) { return std::to_string(value) + "MiB"; }

Sample timed(double seconds) { return Sample{.seconds = seconds}; }

// Registers every workload for every kind that can be measured here and
// says which cannot; returns the rows of the summary in order.
std::vector<Workload> registerAll(Run& run, bool repositoryUsable) {
  for (auto& kind : run.kinds) {
    std::string why = kind->unavailable();
    if (!why.empty()) std::printf("%s: %s\n", kind->name().c_str(), why.c_str());
  }
  auto kinds = kindsToMeasure(run);
  std::vector<Workload> rows;
  // A group of rows measured together (see measureInterleaved): a benchmark
  // row/<kind> for every row and kind, in the order of the kinds.
  auto interleaved = [&](const std::vector<Workload>& group, const std::function<bool(benchmark::State&)>& ready,
                         const Measurement& one) {
    std::vector<std::string> names;
    for (const auto& row : group) names.push_back(row.name);
    for (const auto& row : group) {
      rows.push_back(row);
      for (FolderKind* kind : kinds) {
        std::string rowName = row.name;
        std::string kindName = kind->name();
        benchmark::RegisterBenchmark((rowName + "/" + kindName).c_str(),
                                     [=](benchmark::State& state) {
                                       if (!ready(state)) return;
                                       measureInterleaved(names.front(), names, one);
                                       reportSample(state, rowName, kindName);
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(run.sizes.repetitions)
            ->DisplayAggregatesOnly(true);
      }
    }
  };
  auto always = [](benchmark::State&) { return true; };
  // name/ours, measured once.
  auto oursAlone = [](const std::string& name, const std::function<void(benchmark::State&)>& body) {
    benchmark::RegisterBenchmark((name + "/ours").c_str(), body)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  };
  const Sizes& sizes = run.sizes;
  auto timing = [](const std::string& row, const Result<Timing>& result) -> Result<Samples> {
    if (!result) return std::unexpected(result.error());
    return Samples{{row, Sample{.seconds = result->seconds, .returned = result->returned}}};
  };

  std::string create = "create_4KiB/" + std::to_string(sizes.create);
  interleaved({{create, std::to_string(sizes.create) + " files of 4 KiB created, until all are in the backing folder",
                true}},
              always, [=](FolderKind& kind, const std::string& scratch) {
                return timing(create, createFiles(kind, scratch, theRun->sizes.create));
              });

  if (repositoryUsable) {
    auto repositoryReady = [](benchmark::State& state) { return haveInput(state, theRun->theRepository()); };
    std::string times = sizes.tarTimes == 1 ? "once" : std::to_string(sizes.tarTimes) + " times";
    std::string tar = "tar_x/" + std::to_string(sizes.tarTimes) + "x";
    interleaved({{tar, "`tar x` of this repository, " + times, true}}, repositoryReady,
                [=](FolderKind& kind, const std::string& scratch) {
                  return timing(tar, extractTarball(kind, scratch, *theRun->theRepository(), theRun->sizes.tarTimes));
                });
    interleaved({{"git_clone", "`git clone` of this repository", true}}, repositoryReady,
                [=](FolderKind& kind, const std::string& scratch) {
                  return timing("git_clone", cloneRepository(kind, scratch, *theRun->theRepository()));
                });
  }

  for (int count : sizes.folders) {
    std::string row = "ls_l_first/" + std::to_string(count);
    interleaved({{row, "first `ls -l` of a folder of " + std::to_string(count) + " files"}},
                [count](benchmark::State& state) { return haveInput(state, theRun->storeOf(count)); },
                [=](FolderKind& kind, const std::string& scratch) -> Result<Samples> {
                  auto listed = firstListing(kind, scratch, *theRun->storeOf(count), count);
                  if (!listed) return std::unexpected(listed.error());
                  return Samples{{row, timed(*listed)}};
                });
  }

  std::string warm = "ls_lR_warm/" + std::to_string(run.treeFiles());
  interleaved({{warm, "warm `ls -lR` of a tree of " + std::to_string(run.treeFiles()) + " files"}},
              [](benchmark::State& state) { return haveInput(state, theRun->treeStore()); },
              [=](FolderKind& kind, const std::string& scratch) -> Result<Samples> {
                auto listed = warmRecursiveListing(kind, scratch, *theRun->treeStore(), theRun->sizes.warmListingRuns);
                if (!listed) return std::unexpected(listed.error());
                return Samples{{warm, timed(*listed)}};
              });

  std::string cold = "read_cold/" + mib(sizes.bigMiB);
  std::string read = "read/" + mib(sizes.bigMiB);
  std::string size = std::to_string(sizes.bigMiB) + " MiB";
  interleaved({{cold, "reading a " + size + " file for the first time (for ours: downloading it)"},
               {read, "reading a downloaded " + size + " file"}},
              [](benchmark::State& state) { return haveInput(state, theRun->bigStore()); },
              [=](FolderKind& kind, const std::string& scratch) -> Result<Samples> {
                auto reads = coldAndWarmRead(kind, scratch, *theRun->bigStore(), theRun->bigBytes());
                if (!reads) return std::unexpected(reads.error());
                return Samples{{cold, timed(reads->cold)}, {read, timed(reads->warm)}};
              });

  int small = sizes.folders.front();
  interleaved({{"change_visible", "another client's new file shown (list and read) in the folder"}},
              [small](benchmark::State& state) { return haveInput(state, theRun->storeOf(small)); },
              [small](FolderKind& kind, const std::string& scratch) -> Result<Samples> {
                auto seen = changeVisible(kind, scratch, *theRun->storeOf(small), theRun->sizes.changeBound);
                if (!seen) return std::unexpected(seen.error());
                return Samples{{"change_visible", Sample{.seconds = seen->seconds, .atLeast = !seen->seen}}};
              });

  int largest = sizes.folders.back();
  oursAlone("fpd_memory_after_listing/" + std::to_string(largest), [largest](benchmark::State& state) {
    const auto& store = theRun->storeOf(largest);
    if (!haveInput(state, store)) return;
    auto memory = measureOnce<ServiceMemory>(state, [&](const std::string& scratch) {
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
    oursAlone("eager_download/" + std::to_string(count), [count, largest](benchmark::State& state) {
      const auto& store = theRun->storeOf(count);
      if (!haveInput(state, store)) return;
      auto download = measureOnce<EagerDownload>(state, [&](const std::string& scratch) {
        return eagerDownload(theRun->programs, scratch, *store, count, theRun->sizes.eagerBound, count == largest);
      });
      if (!download) return;
      for (auto _ : state) state.SetIterationTime(download->seconds);
      state.counters["files"] = static_cast<double>(download->files);
      state.counters["files_per_s"] = static_cast<double>(download->files) / download->seconds;
      if (download->serviceIdleKb >= 0)
        state.counters["fpd_idle_MB"] = static_cast<double>(download->serviceIdleKb) / 1024;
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
      if (kind->name() == "ours" && row.name.starts_with("ls_lR_warm/")) goal = "<= 1.5";
      ratios.push_back({row.name + " " + kind->name() + " / plain", row.name + "/" + kind->name(),
                        row.name + "/plain", goal});
    }
    std::vector<const char*> others;
    if (row.writes) others = {"bindfs", "rclone"};
    if (row.name.starts_with("ls_l_first/")) others = {"sshfs"};
    for (const char* other : others)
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

// The median of a kind's samples in milliseconds, and their smallest and
// largest; nothing without samples.
struct Spread {
  double median = 0, least = 0, most = 0;
  bool atLeast = false;
};
std::optional<Spread> spreadOf(const std::vector<Sample>& samples, const std::function<double(const Sample&)>& value) {
  std::vector<double> values;
  bool atLeast = false;
  for (const auto& sample : samples) {
    double v = value(sample);
    if (v < 0) continue;
    values.push_back(v * 1000);
    atLeast = atLeast || sample.atLeast;
  }
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return Spread{median, values.front(), values.back(), atLeast};
}

std::string cellOf(const Spread& spread) {
  if (spread.atLeast) return "> " + seconds(spread.median);
  std::string cell = seconds(spread.median);
  if (spread.most > spread.least) cell += " [" + seconds(spread.least) + "–" + seconds(spread.most) + "]";
  return cell;
}

// The run's figures as one table, each cell the median of the repetitions
// with the smallest and the largest in brackets, and the ratio of the
// medians to the plain folder's; then ours alone.
void printSummary(RatioReporter& reporter, const std::vector<Workload>& rows, const Run& run) {
  std::printf("\nsummary (%s, load average %s; %d repetitions, each cell the median [least–most] and its ratio to "
              "the plain folder's median)\n\n| workload |",
              now().c_str(), loadAverage().c_str(), run.sizes.repetitions);
  for (const auto& kind : run.kinds) std::printf(" %s |", kind->name().c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < run.kinds.size(); ++i) std::printf("---|");
  std::printf("\n");
  auto cells = [&](const std::string& title, const Workload& row, const std::function<double(const Sample&)>& value) {
    auto found = results.find(row.name);
    if (found == results.end()) return;
    std::map<std::string, Spread> spreads;
    for (const auto& [kind, measured] : found->second)
      if (auto spread = spreadOf(measured.samples, value)) spreads[kind] = *spread;
    if (spreads.empty()) return;
    std::printf("| %s |", title.c_str());
    double plain = spreads.contains("plain") ? spreads["plain"].median : -1;
    for (const auto& kind : run.kinds) {
      auto spread = spreads.find(kind->name());
      if (spread == spreads.end()) {
        bool failed = found->second.contains(kind->name()) && !found->second.at(kind->name()).error.empty();
        std::printf(" %s |", failed ? "failed" : kind->unavailable().empty() ? "" : "skipped");
      } else if (kind->name() == "plain" || plain <= 0) {
        std::printf(" %s |", cellOf(spread->second).c_str());
      } else {
        std::printf(" %s (%s%.1fx) |", cellOf(spread->second).c_str(), spread->second.atLeast ? "> " : "",
                    spread->second.median / plain);
      }
    }
    std::printf("\n");
  };
  for (const auto& row : rows) {
    cells(row.title, row, [](const Sample& sample) { return sample.seconds; });
    if (row.writes)
      cells(row.title + ": until the writer returned", row, [](const Sample& sample) { return sample.returned; });
  }
  std::printf("\nours alone:\n");
  std::string largest = std::to_string(run.sizes.folders.back());
  for (int count : run.sizes.folders) {
    std::string name = "eager_download/" + std::to_string(count) + "/ours";
    double ms = reporter.time(name);
    if (ms < 0) continue;
    std::string label = reporter.label(name);
    std::printf("- eager download of %d files in one folder: %s (%.0f files/s)%s\n", count, seconds(ms).c_str(),
                reporter.counter(name, "files_per_s"), label.empty() ? "" : (", " + label).c_str());
  }
  std::string eager = "eager_download/" + largest + "/ours";
  if (reporter.counter(eager, "fpd_idle_MB") >= 0)
    std::printf("- fpd resident memory once idle past a poll after the eager download of %s files and a listing "
                "(the host's default policy): %.0f MB\n",
                largest.c_str(), reporter.counter(eager, "fpd_idle_MB"));
  std::string memory = "fpd_memory_after_listing/" + largest + "/ours";
  if (reporter.time(memory) >= 0)
    std::printf("- lazy policy: fpd resident memory after listing %s files: %.0f MB (%.0f bytes per item; %.0f MB "
                "before the listing, so %.0f bytes per item more; peak %.0f MB); the extension process %.0f MB\n",
                largest.c_str(), reporter.counter(memory, "fpd_rss_MB"), reporter.counter(memory, "bytes_per_item"),
                reporter.counter(memory, "fpd_rss_before_MB"), reporter.counter(memory, "growth_per_item"),
                reporter.counter(memory, "fpd_peak_MB"), reporter.counter(memory, "extension_rss_MB"));
  if (reporter.time(memory) >= 0)
    std::printf("- lazy policy: fpd resident memory once idle past a poll: %.0f MB (%.0f bytes per item more than "
                "before the listing)\n",
                reporter.counter(memory, "fpd_idle_MB"), reporter.counter(memory, "idle_growth_per_item"));
}

// The line a program prints about its own version, for the record: the
// first that names it (sshfs prints fusermount3's first), else the first.
std::string versionOf(const std::vector<std::string>& argv) {
  auto ran = run(Command(argv), std::chrono::seconds(10));
  if (!ran || ran->status != 0) return "";
  std::stringstream text(ran->out.empty() ? ran->err : ran->out);
  std::string first;
  for (std::string line; std::getline(text, line);) {
    if (first.empty()) first = line;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find(argv.front()) != std::string::npos) return line;
  }
  return first;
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
  std::printf("folders_bench: %s, load average %s; %s; %s; %s\n", now().c_str(), loadAverage().c_str(),
              versionOf({"bindfs", "--version"}).c_str(), versionOf({"rclone", "version"}).c_str(),
              versionOf({"sshfs", "--version"}).c_str());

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
