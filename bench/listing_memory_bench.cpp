// What the engine keeps after taking in a large folder, against the same
// process just before: the resident set once the first listing of a folder
// of 100,000 files is done (the first look through the folder, as `ls`
// makes it) and once the background crawl of such a folder is done (an
// eager domain), each as bytes per item of the folder. The first look is
// measured again once the engine's background thread has had a second with
// nothing to do (a lazy domain, so that nothing is downloaded), as a
// service sits after `ls`.
//
// The extension is the in-memory one of the replica's tests, in the same
// process, with listing pages of 500 items as hosts hand out; its own store
// is made before the baseline is taken, so what grows is the engine's: the
// replica's rows in SQLite's page cache, and whatever the allocator holds on
// to of the pages and records that went through. Each measurement runs in a
// child process of its own, forked before any thread exists, so that one
// measurement's leftovers do not count in the next. The figure after
// malloc_trim(0) beside it shows how much of the growth is memory freed but
// still held by the allocator.
//
// ORVIK_BENCH_SCALE (0.001 to 1, default 1) shrinks the folder for a quick
// run; ORVIK_BENCH_DIR (default /tmp) is where the replicas go.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_files.h"
#include "bench/ratio_reporter.h"
#include "fpd/replica/sync_engine.h"
#include "fpd/replica/testing/memory_extension.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using replica::testing::MemoryExtension;

const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

int folderSize() {
  double scale = 1;
  if (const char* text = std::getenv("ORVIK_BENCH_SCALE")) scale = std::clamp(std::atof(text), 0.001, 1.0);
  return std::max(10, static_cast<int>(100000 * scale));
}

// This process's resident set in bytes (VmRSS), or 0.
double residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Bytes handed out by the allocator and not freed yet: what is really kept,
// whatever the allocator holds beside it.
double liveBytes() {
  struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// What one child measured. Plain numbers, written through a pipe.
struct Figures {
  double beforeBytes = 0;   // the process with the extension's store and an open engine
  double afterBytes = 0;    // once the listing is taken in
  double idleBytes = 0;     // then after a second of the background thread idle (the first look)
  double trimmedBytes = 0;  // then after malloc_trim(0)
  double seconds = 0;       // the listing itself
  double liveBefore = 0;    // bytes the allocator has handed out and not got back, before
  double liveAfter = 0;     // the same once idle
  int items = 0;            // what the replica holds of the folder
  bool ok = false;
};

enum class Way { kFirstLook, kCrawl };

// In the child: the folder is listed the given way, its items counted, and
// the resident set read before and after.
Figures measureInChild(Way way, int files) {
  Figures figures;
  auto base = bench::makeScratchDirectory("orvik-listing-memory-");
  if (!base) return figures;
  fs::create_directories(*base + "/scratch");
  auto extension = std::make_shared<MemoryExtension>(*base + "/scratch");
  extension->setPageSize(500);
  extension->setLazy(way == Way::kFirstLook);
  // The crawl needs a listed root: the large folder lies one level below.
  ItemIdentifier folderId = kRoot;
  if (way == Way::kCrawl) folderId = extension->addFolder(kRoot, "many");
  for (int i = 0; i < files; ++i)
    extension->addFile(folderId, "file-" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i % 200), 'x'));
  auto engine = replica::SyncEngine::open(extension, *base + "/replica");
  if (!engine) return figures;
  std::int64_t folderIno = (*engine)->rootIno();
  if (way == Way::kCrawl) {
    auto found = (*engine)->lookup((*engine)->rootIno(), "many");
    if (!found) return figures;
    folderIno = found->ino;
  }
  // What setting up left free goes back first, so that the baseline is what
  // the process really needs.
  ::malloc_trim(0);
  figures.beforeBytes = residentBytes();
  figures.liveBefore = liveBytes();
  auto start = std::chrono::steady_clock::now();
  if (way == Way::kFirstLook) {
    auto listed = (*engine)->list(folderIno);
    if (!listed) return figures;
  } else {
    // The crawl lists one page a step; the downloads that follow in an
    // eager domain are not part of it.
    for (int step = 0; step < 10 * files; ++step) {
      auto folder = (*engine)->item(folderIno);
      if (!folder || folder->listed) break;
      if (!(*engine)->backgroundStep()) break;
    }
  }
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.afterBytes = residentBytes();
  figures.idleBytes = figures.afterBytes;
  if (way == Way::kFirstLook) {
    (*engine)->start({.changesInterval = std::chrono::milliseconds(100), .retryInterval = std::chrono::milliseconds(100)});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (*engine)->stop();
    figures.idleBytes = residentBytes();
  }
  figures.liveAfter = liveBytes();
  ::malloc_trim(0);
  figures.trimmedBytes = residentBytes();
  auto listed = (*engine)->list(folderIno);
  figures.items = listed ? static_cast<int>(listed->size()) : -1;
  figures.ok = figures.items == files;
  listed = {};
  engine->reset();
  std::error_code ignored;
  fs::remove_all(*base, ignored);
  return figures;
}

Figures measure(Way way, int files) {
  int fds[2];
  Figures figures;
  if (::pipe(fds) != 0) return figures;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Figures out = measureInChild(way, files);
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (child > 0) {
    if (::read(fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures = Figures{};
    ::waitpid(child, nullptr, 0);
  }
  ::close(fds[0]);
  return figures;
}

void report(benchmark::State& state, Way way) {
  int files = folderSize();
  Figures figures;
  for (auto _ : state) {
    figures = measure(way, files);
    if (!figures.ok) {
      state.SkipWithError("the listing did not bring the whole folder into the replica");
      return;
    }
    state.SetIterationTime(figures.seconds);
  }
  constexpr double kMB = 1e6;
  state.counters["rss_before_MB"] = figures.beforeBytes / kMB;
  state.counters["rss_after_MB"] = figures.afterBytes / kMB;
  state.counters["rss_idle_MB"] = figures.idleBytes / kMB;
  state.counters["rss_trimmed_MB"] = figures.trimmedBytes / kMB;
  state.counters["idle_bytes_per_item"] = (figures.idleBytes - figures.beforeBytes) / files;
  state.counters["live_bytes_per_item"] = (figures.liveAfter - figures.liveBefore) / files;
  state.counters["bytes_per_item"] = (figures.afterBytes - figures.beforeBytes) / files;
  state.counters["trimmed_bytes_per_item"] = (figures.trimmedBytes - figures.beforeBytes) / files;
  state.SetItemsProcessed(state.iterations() * files);
}

void BM_FirstLookMemory(benchmark::State& state) { report(state, Way::kFirstLook); }
BENCHMARK(BM_FirstLookMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_CrawlMemory(benchmark::State& state) { report(state, Way::kCrawl); }
BENCHMARK(BM_CrawlMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// After the table: each way's growth per item against its baseline.
void printFigures(bench::RatioReporter& reporter) {
  int files = folderSize();
  for (const char* name : {"BM_FirstLookMemory", "BM_CrawlMemory"}) {
    if (reporter.time(name) < 0) continue;
    std::printf("%s, %d files: %.1f MB resident before; after the listing %.1f MB, %.0f bytes per item; "
                "idle %.1f MB, %.0f bytes per item (goal: a few hundred); after malloc_trim %.1f MB, %.0f bytes "
                "per item; allocated and not freed, %.0f bytes per item; the listing took %.2f s\n",
                name, files, reporter.counter(name, "rss_before_MB"), reporter.counter(name, "rss_after_MB"),
                reporter.counter(name, "bytes_per_item"), reporter.counter(name, "rss_idle_MB"),
                reporter.counter(name, "idle_bytes_per_item"), reporter.counter(name, "rss_trimmed_MB"),
                reporter.counter(name, "trimmed_bytes_per_item"), reporter.counter(name, "live_bytes_per_item"),
                reporter.time(name) / 1e3);
  }
}

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  orvik::bench::RatioReporter reporter({}, orvik::printFigures);
  return orvik::bench::runBenchmarks(argc, argv, reporter);
}
