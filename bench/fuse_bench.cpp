// The FUSE folder against the plain directory it stands for, in the same run
// and on the same file system (ORVIK_BENCH_DIR, default /tmp):
//  - `ls -l` of a folder of 10,000 files (readdir, then a stat of every
//    entry): through the mount the first time a fresh replica sees it (the
//    folder is enumerated through the extension and written into SQLite on
//    the way), then again with everything known;
//  - reading a downloaded 256 MiB file from start to end through the mount,
//    beside reading the same bytes from a plain file.
//
// The extension is the in-memory one of the replica's tests
// (fpd/replica/testing), in this process: it answers from memory on a
// thread pool, so what is measured is the mount, the engine and the replica,
// not a host's disk or a socket. Its listing pages are 500 items (a listing
// of 10,000 files is 20 pages); each page still pays the hand-over through
// the pool and the engine's completion, as with any extension. The plain
// side is a directory of the same 10,000 names and sizes, and a plain copy of
// the 256 MiB file, both in the page cache as the mount's are.
//
// Where mounting is not possible (no /dev/fuse, not allowed) the program
// says why and measures nothing.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_files.h"
#include "bench/ratio_reporter.h"
#include "fpd/fuse/fuse_folder.h"
#include "fpd/replica/sync_engine.h"
#include "fpd/replica/testing/memory_extension.h"

// libfuse keeps a directory handle until the kernel delivers its release; a
// mount taken away with one still queued never frees it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace orvik {
namespace {

namespace fs = std::filesystem;
using replica::testing::MemoryExtension;

constexpr int kFiles = 10000;
constexpr std::size_t kBigSize = std::size_t{256} << 20;
const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

std::string makeTempDir() {
  auto made = bench::makeScratchDirectory("orvik-fuse-bench-");
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    std::abort();
  }
  return *made;
}

std::string fileName(int i) { return "file-" + std::to_string(i) + ".txt"; }
std::string fileContents(int i) { return std::string(static_cast<std::size_t>(i % 200), 'x'); }

// What `ls -l` does: every name, then the attributes of each.
std::int64_t listLong(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    std::perror(("opendir " + path).c_str());
    std::abort();
  }
  int fd = ::dirfd(dir);
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0')))
      continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      std::perror(entry->d_name);
      std::abort();
    }
    bytes += st.st_size;
    ++count;
  }
  ::closedir(dir);
  if (count != kFiles) {
    std::fprintf(stderr, "%s: %lld entries, not %d\n", path.c_str(), static_cast<long long>(count), kFiles);
    std::abort();
  }
  return bytes;
}

std::int64_t readAll(const std::string& path) {
  auto total = bench::readWholeFile(path);
  if (!total) {
    std::fprintf(stderr, "%s\n", total.error().c_str());
    std::abort();
  }
  if (static_cast<std::size_t>(*total) != kBigSize) std::abort();
  return *total;
}

// One replica of the extension's store and its mount.
struct Mounted {
  std::string dir;
  std::unique_ptr<replica::SyncEngine> engine;
  std::unique_ptr<fuse::FuseFolder> folder;

  static Result<std::unique_ptr<Mounted>> make(std::shared_ptr<MemoryExtension> extension, const std::string& dir) {
    auto made = std::make_unique<Mounted>();
    made->dir = dir;
    fs::create_directories(dir + "/mnt");
    auto engine = replica::SyncEngine::open(std::move(extension), dir + "/replica");
    if (!engine) return std::unexpected(engine.error());
    made->engine = std::move(*engine);
    auto folder = fuse::FuseFolder::mount(*made->engine, dir + "/mnt");
    if (!folder) return std::unexpected(folder.error());
    made->folder = std::move(*folder);
    return made;
  }
  ~Mounted() {
    if (folder) folder->unmount();
    folder.reset();
    engine.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  [[nodiscard]] std::string mountpoint() const { return dir + "/mnt"; }
};

struct Setup {
  Setup() : base(makeTempDir()) {
    fs::create_directories(base + "/scratch");
    fs::create_directories(base + "/plain/many");
    many = std::make_shared<MemoryExtension>(base + "/scratch");
    many->setPageSize(500);
    for (int i = 0; i < kFiles; ++i) {
      many->addFile(kRoot, fileName(i), fileContents(i));
      std::ofstream(base + "/plain/many/" + fileName(i), std::ios::binary) << fileContents(i);
    }
    std::string contents(kBigSize, '\0');
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 131) >> 7);
    std::ofstream(base + "/plain/big.bin", std::ios::binary) << contents;
    big = std::make_shared<MemoryExtension>(base + "/scratch");
    big->setLazy(true);
    big->addFile(kRoot, "big.bin", contents);
  }
  ~Setup() {
    cached.reset();
    bigMount.reset();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  std::string base;
  std::shared_ptr<MemoryExtension> many;
  std::shared_ptr<MemoryExtension> big;
  std::unique_ptr<Mounted> cached;
  std::unique_ptr<Mounted> bigMount;
  int fresh = 0;
};

Setup* setup = nullptr;

void BM_PlainListing(benchmark::State& state) {
  std::string path = setup->base + "/plain/many";
  for (auto _ : state) benchmark::DoNotOptimize(listLong(path));
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PlainListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MountFirstListing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto mounted = Mounted::make(setup->many, setup->base + "/fresh-" + std::to_string(setup->fresh++));
    if (!mounted) {
      state.SkipWithError(mounted.error().localizedDescription().c_str());
      break;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(listLong((*mounted)->mountpoint()));
    state.PauseTiming();
    mounted->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_MountFirstListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The engine's share of the first listing: the same fresh replica listed
// without a mount (enumeration through the extension, SQLite, the list).
void BM_EngineFirstListing(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = setup->base + "/engine-" + std::to_string(setup->fresh++);
    auto engine = replica::SyncEngine::open(setup->many, dir);
    if (!engine) {
      state.SkipWithError(engine.error().localizedDescription().c_str());
      break;
    }
    state.ResumeTiming();
    auto listed = (*engine)->list((*engine)->rootIno());
    if (!listed || listed->size() != static_cast<std::size_t>(kFiles)) {
      state.SkipWithError("the engine's listing is not complete");
      break;
    }
    state.PauseTiming();
    engine->reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_EngineFirstListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_MountCachedListing(benchmark::State& state) {
  if (!setup->cached) {
    auto mounted = Mounted::make(setup->many, setup->base + "/cached");
    if (!mounted) {
      state.SkipWithError(mounted.error().localizedDescription().c_str());
      return;
    }
    setup->cached = std::move(*mounted);
    listLong(setup->cached->mountpoint());
  }
  for (auto _ : state) benchmark::DoNotOptimize(listLong(setup->cached->mountpoint()));
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_MountCachedListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  std::string path = setup->base + "/plain/big.bin";
  for (auto _ : state) benchmark::DoNotOptimize(readAll(path));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigSize));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MountRead(benchmark::State& state) {
  if (!setup->bigMount) {
    auto mounted = Mounted::make(setup->big, setup->base + "/big");
    if (!mounted) {
      state.SkipWithError(mounted.error().localizedDescription().c_str());
      return;
    }
    setup->bigMount = std::move(*mounted);
    // The download happens on this first read; what is measured is a file
    // whose contents are local.
    readAll(setup->bigMount->mountpoint() + "/big.bin");
  }
  std::string path = setup->bigMount->mountpoint() + "/big.bin";
  for (auto _ : state) benchmark::DoNotOptimize(readAll(path));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigSize));
}
BENCHMARK(BM_MountRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  using orvik::bench::RatioReporter;
  // A mount first, to say why nothing is measured where it cannot be made.
  if (auto why = orvik::bench::whyNoFuseMount(orvik::makeTempDir())) {
    std::printf("fuse_bench: skipped, cannot mount FUSE here: %s\n", why->c_str());
    return 0;
  }
  orvik::Setup setup;
  orvik::setup = &setup;
  RatioReporter reporter({
      {"first listing, mount / plain", "BM_MountFirstListing", "BM_PlainListing",
       "<= 5"},
      {"cached listing, mount / plain", "BM_MountCachedListing", "BM_PlainListing", "<= 2"},
      {"read 256 MiB, mount / plain", "BM_MountRead", "BM_PlainRead", "<= 1.5"},
  });
  int result = orvik::bench::runBenchmarks(argc, argv, reporter);
  orvik::setup = nullptr;
  return result;
}
