#include "bench/folders/workloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "bench/bench_files.h"
#include "bench/folders/process.h"

namespace orvik::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSmallFile = 4096;
// Bounds for what should take seconds: a fault, not a slow folder, when hit.
constexpr auto kCommandBound = 20min;
constexpr auto kSettleBound = 10min;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Status makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(posixError(errno, "mkdir " + path));
  return {};
}

std::string fileName(int i) { return "file-" + std::to_string(i); }

// The contents of the i-th small file: 4 KiB, different for every file.
std::string smallContents(int i) {
  std::string contents(kSmallFile, static_cast<char>('a' + i % 26));
  std::string number = std::to_string(i) + "\n";
  contents.replace(0, number.size(), number);
  return contents;
}

Status writeFile(const std::string& path, const std::string& contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(posixError(errno, "create " + path));
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      return std::unexpected(posixError(saved, "write " + path));
    }
    done += static_cast<std::size_t>(n);
  }
  // What close() says counts: a folder may report there that the file did
  // not reach where it goes.
  if (::close(fd) != 0) return std::unexpected(posixError(errno, "close " + path));
  return {};
}

// A program's environment that leaves the machine's git configuration out.
const std::vector<std::string> kGitEnvironment{"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                               "GIT_TERMINAL_PROMPT=0"};

// Shows backing through kind under run/<kind> and hands the path to use to
// body; the kind is hidden again whichever way body ends.
template <class T, class Body>
Result<T> onShown(FolderKind& kind, const std::string& backing, const std::string& run, Body&& body) {
  std::string scratch = run + "/" + kind.name();
  std::error_code error;
  fs::create_directories(scratch, error);
  if (error) return std::unexpected(benchError("cannot make " + scratch + ": " + error.message()));
  Shown guard(kind);
  auto shown = kind.show(backing, scratch);
  if (!shown) return std::unexpected(shown.error());
  return body(*shown);
}

// The first `ls -l` of path, checked to list count entries.
Result<double> timeLongListing(const std::string& path, int count) {
  auto start = Clock::now();
  auto listed = runChecked(Command({"ls", "-l", path}, {"LC_ALL=C"}), kCommandBound);
  double seconds = since(start);
  if (!listed) return std::unexpected(listed.error());
  auto lines = std::count(listed->begin(), listed->end(), '\n');
  if (lines != count + 1)
    return std::unexpected(benchError("ls -l " + path + " listed " + std::to_string(lines - 1) + " entries, not " +
                                      std::to_string(count)));
  return seconds;
}

Result<std::int64_t> filesIn(const std::string& cache) {
  DIR* dir = ::opendir(cache.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return 0;
    return std::unexpected(posixError(errno, "opendir " + cache));
  }
  std::int64_t files = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name.ends_with(".part")) continue;
    ++files;
  }
  ::closedir(dir);
  return files;
}

}  // namespace

Result<Repository> prepareRepository(const std::string& source, const std::string& folder) {
  Repository repository;
  repository.tarball = folder + "/repository.tar";
  repository.bare = folder + "/repository.git";
  auto git = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "git");
    return runChecked(Command(words, kGitEnvironment), kCommandBound);
  };
  if (auto made = git({"-C", source, "archive", "--format=tar", "-o", repository.tarball, "HEAD"}); !made)
    return std::unexpected(made.error());
  if (auto made = git({"clone", "-q", "--bare", "--single-branch", source, repository.bare}); !made)
    return std::unexpected(made.error());
  // What an extraction and a clone's work tree hold, from one of each in a
  // plain folder.
  std::string extracted = folder + "/extracted";
  if (auto made = makeFolder(extracted); !made) return std::unexpected(made.error());
  if (auto made = runChecked(Command({"tar", "-x", "--no-same-owner", "-f", repository.tarball, "-C", extracted}), kCommandBound);
      !made)
    return std::unexpected(made.error());
  auto extractedManifest = Manifest::ofTree(extracted);
  if (!extractedManifest) return std::unexpected(extractedManifest.error());
  repository.extracted = std::move(*extractedManifest);
  std::string clone = folder + "/clone";
  if (auto made = git({"clone", "-q", "file://" + repository.bare, clone}); !made) return std::unexpected(made.error());
  auto cloned = Manifest::ofTree(clone);
  if (!cloned) return std::unexpected(cloned.error());
  repository.clonedWorkTree = cloned->without([](const std::string& path) { return path.starts_with(".git/"); });
  std::error_code ignored;
  fs::remove_all(extracted, ignored);
  fs::remove_all(clone, ignored);
  return repository;
}

Result<std::string> prepareManyFiles(const std::string& folder, int count) {
  std::string store = folder + "/many-" + std::to_string(count);
  if (auto made = makeFolder(store); !made) return std::unexpected(made.error());
  if (auto made = makeFolder(store + "/many"); !made) return std::unexpected(made.error());
  for (int i = 0; i < count; ++i)
    if (auto written = writeFile(store + "/many/" + fileName(i), smallContents(i)); !written)
      return std::unexpected(written.error());
  return store;
}

Result<std::string> prepareBigFile(const std::string& folder, std::int64_t bytes) {
  std::string store = folder + "/big";
  if (auto made = makeFolder(store); !made) return std::unexpected(made.error());
  std::string path = store + "/big.bin";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(posixError(errno, "create " + path));
  std::string chunk(std::size_t{1} << 20, '\0');
  for (std::int64_t at = 0; at < bytes;) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<char>(((static_cast<std::uint64_t>(at) + i) * 131) >> 7);
    auto size = static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, static_cast<std::int64_t>(chunk.size())));
    ssize_t n = ::write(fd, chunk.data(), size);
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      return std::unexpected(posixError(saved, "write " + path));
    }
    at += n;
  }
  if (::close(fd) != 0) return std::unexpected(posixError(errno, "close " + path));
  return store;
}

Result<Timing> createFiles(FolderKind& kind, const std::string& run, int count) {
  std::string backing = run + "/backing";
  if (auto made = makeFolder(backing); !made) return std::unexpected(made.error());
  Manifest manifest;
  std::vector<std::string> contents;
  for (int i = 0; i < count; ++i) {
    manifest.add("create/" + fileName(i), kSmallFile);
    contents.push_back(smallContents(i));
  }
  return onShown<Timing>(kind, backing, run, [&](const std::string& shown) -> Result<Timing> {
    Timing timing;
    auto start = Clock::now();
    if (auto made = makeFolder(shown + "/create"); !made) return std::unexpected(made.error());
    for (int i = 0; i < count; ++i)
      if (auto written = writeFile(shown + "/create/" + fileName(i), contents[static_cast<std::size_t>(i)]); !written)
        return std::unexpected(written.error());
    timing.returned = since(start);
    if (auto held = manifest.waitUntilHeld(backing, kSettleBound); !held) return std::unexpected(held.error());
    timing.seconds = since(start);
    return timing;
  });
}

Result<Timing> extractTarball(FolderKind& kind, const std::string& run, const Repository& repository, int times) {
  std::string backing = run + "/backing";
  if (auto made = makeFolder(backing); !made) return std::unexpected(made.error());
  Manifest manifest;
  for (int i = 0; i < times; ++i) manifest.addAll(repository.extracted, "tar-" + std::to_string(i) + "/");
  return onShown<Timing>(kind, backing, run, [&](const std::string& shown) -> Result<Timing> {
    Timing timing;
    auto start = Clock::now();
    for (int i = 0; i < times; ++i) {
      std::string into = shown + "/tar-" + std::to_string(i);
      if (auto made = makeFolder(into); !made) return std::unexpected(made.error());
      if (auto done = runChecked(Command({"tar", "-x", "--no-same-owner", "-f", repository.tarball, "-C", into}), kCommandBound);
          !done)
        return std::unexpected(done.error());
    }
    timing.returned = since(start);
    if (auto held = manifest.waitUntilHeld(backing, kSettleBound); !held) return std::unexpected(held.error());
    timing.seconds = since(start);
    return timing;
  });
}

Result<Timing> cloneRepository(FolderKind& kind, const std::string& run, const Repository& repository) {
  std::string backing = run + "/backing";
  if (auto made = makeFolder(backing); !made) return std::unexpected(made.error());
  return onShown<Timing>(kind, backing, run, [&](const std::string& shown) -> Result<Timing> {
    Timing timing;
    auto start = Clock::now();
    if (auto done = runChecked(Command({"git", "clone", "-q", "file://" + repository.bare, shown + "/clone"}, kGitEnvironment),
                               kCommandBound);
        !done)
      return std::unexpected(done.error());
    timing.returned = since(start);
    auto metadata = Manifest::ofTree(shown + "/clone/.git");
    if (!metadata) return std::unexpected(metadata.error());
    Manifest manifest;
    manifest.addAll(repository.clonedWorkTree, "clone/");
    manifest.addAll(*metadata, "clone/.git/");
    if (auto held = manifest.waitUntilHeld(backing, kSettleBound); !held) return std::unexpected(held.error());
    timing.seconds = since(start);
    return timing;
  });
}

Result<double> firstListing(FolderKind& kind, const std::string& run, const std::string& store, int count) {
  // The plain folder's own listing first, untimed, so that no side reads
  // the disk.
  if (auto warmed = timeLongListing(store + "/many", count); !warmed) return std::unexpected(warmed.error());
  return onShown<double>(kind, store, run, [&](const std::string& shown) -> Result<double> {
    // The folder itself is looked up first, untimed: for ours that starts
    // the extension's process and lists the root.
    struct stat info {};
    if (::stat((shown + "/many").c_str(), &info) != 0)
      return std::unexpected(posixError(errno, "stat " + shown + "/many"));
    return timeLongListing(shown + "/many", count);
  });
}

Result<std::string> prepareTree(const std::string& folder, int folders, int filesEach) {
  std::string store = folder + "/tree-" + std::to_string(folders * folders * filesEach);
  if (auto made = makeFolder(store); !made) return std::unexpected(made.error());
  if (auto made = makeFolder(store + "/tree"); !made) return std::unexpected(made.error());
  int n = 0;
  for (int i = 0; i < folders; ++i) {
    std::string outer = store + "/tree/d" + std::to_string(i);
    if (auto made = makeFolder(outer); !made) return std::unexpected(made.error());
    for (int j = 0; j < folders; ++j) {
      std::string inner = outer + "/e" + std::to_string(j);
      if (auto made = makeFolder(inner); !made) return std::unexpected(made.error());
      for (int k = 0; k < filesEach; ++k, ++n)
        if (auto written = writeFile(inner + "/" + fileName(k), std::to_string(n) + "\n"); !written)
          return std::unexpected(written.error());
    }
  }
  return store;
}

Result<double> warmRecursiveListing(FolderKind& kind, const std::string& run, const std::string& store, int runs) {
  auto listing = [](const std::string& path) -> Result<double> {
    auto start = Clock::now();
    auto listed = runChecked(Command({"ls", "-lR", path}, {"LC_ALL=C"}), kCommandBound);
    if (!listed) return std::unexpected(listed.error());
    return since(start);
  };
  if (auto warmed = listing(store + "/tree"); !warmed) return std::unexpected(warmed.error());
  return onShown<double>(kind, store, run, [&](const std::string& shown) -> Result<double> {
    // The first listing brings every folder into the view (for ours: lists
    // each through the host), the second finds it all there.
    for (int i = 0; i < 2; ++i)
      if (auto warmed = listing(shown + "/tree"); !warmed) return std::unexpected(warmed.error());
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      auto timed = listing(shown + "/tree");
      if (!timed) return std::unexpected(timed.error());
      times.push_back(*timed);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  });
}

Result<Reads> coldAndWarmRead(FolderKind& kind, const std::string& run, const std::string& store, std::int64_t bytes) {
  return onShown<Reads>(kind, store, run, [&](const std::string& shown) -> Result<Reads> {
    // What the page cache holds of the backing file goes first: written
    // pages are put on the disk, then dropped.
    std::string backing = store + "/big.bin";
    int fd = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(posixError(errno, "open " + backing));
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    std::string path = shown + "/big.bin";
    Reads reads;
    for (double* into : {&reads.cold, &reads.warm}) {
      auto start = Clock::now();
      auto read = readWholeFile(path);
      *into = since(start);
      if (!read) return std::unexpected(benchError(read.error()));
      if (*read != bytes)
        return std::unexpected(benchError(path + " held " + std::to_string(*read) + " bytes, not " + std::to_string(bytes)));
    }
    return reads;
  });
}

Result<ChangeSeen> changeVisible(FolderKind& kind, const std::string& run, const std::string& store,
                                 std::chrono::milliseconds bound) {
  static int changes = 0;
  const std::string name = "change-" + std::to_string(::getpid()) + "-" + std::to_string(++changes);
  const std::string contents = "the change of " + name + "\n";
  return onShown<ChangeSeen>(kind, store, run, [&](const std::string& shown) -> Result<ChangeSeen> {
    std::string folder = shown + "/many";
    auto holds = [&] {
      DIR* dir = ::opendir(folder.c_str());
      if (dir == nullptr) return false;
      bool listed = false;
      while (dirent* entry = ::readdir(dir)) listed = listed || name == entry->d_name;
      ::closedir(dir);
      return listed && readTextFile(folder + "/" + name) == contents;
    };
    // The folder as the view shows it before the change: listed, and the
    // name looked up once and not found.
    (void)holds();
    ChangeSeen seen;
    auto start = Clock::now();
    std::string written = store + "/many/" + name;
    if (auto made = writeFile(written + ".tmp", contents); !made) return std::unexpected(made.error());
    if (::rename((written + ".tmp").c_str(), written.c_str()) != 0)
      return std::unexpected(posixError(errno, "rename " + written));
    seen.seen = waitUntil(holds, bound);
    seen.seconds = since(start);
    ::unlink(written.c_str());
    return seen;
  });
}

Result<EagerDownload> eagerDownload(const StackPrograms& programs, const std::string& run, const std::string& store,
                                    int count, std::chrono::seconds bound, bool memory) {
  auto stack = OrvikStack::start(programs, {.home = run + "/home", .store = store, .eager = true});
  if (!stack) return std::unexpected(stack.error());
  EagerDownload download;
  auto start = Clock::now();
  if (auto shown = (*stack)->show(); !shown) return std::unexpected(shown.error());
  // Counting a large cache folder takes a while itself: the checks are
  // spaced by four times their own cost, so they take no more than a fifth
  // of a core from the download they watch.
  auto deadline = start + bound;
  for (;;) {
    auto checked = Clock::now();
    auto files = filesIn((*stack)->cache());
    if (!files) return std::unexpected(files.error());
    download.files = *files;
    download.seconds = since(start);
    if (download.files >= count) {
      download.finished = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::max<Clock::duration>(10ms, 4 * (Clock::now() - checked)));
  }
  if (memory && download.finished) {
    if (auto listed = timeLongListing((*stack)->folder() + "/many", count); !listed)
      return std::unexpected(listed.error());
    // As memoryAfterListing: past one poll for changes, by when the service
    // has given back what it freed.
    std::this_thread::sleep_for(17s);
    if (auto service = (*stack)->servicePid()) download.serviceIdleKb = statusKilobytes(*service, "VmRSS").value_or(-1);
  }
  reportTeardown((*stack)->stop());
  return download;
}

Result<ServiceMemory> memoryAfterListing(const StackPrograms& programs, const std::string& run,
                                         const std::string& store, int count) {
  auto stack = OrvikStack::start(programs, {.home = run + "/home", .store = store, .eager = false});
  if (!stack) return std::unexpected(stack.error());
  if (auto shown = (*stack)->show(); !shown) return std::unexpected(shown.error());
  std::string folder = (*stack)->folder() + "/many";
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(posixError(errno, "stat " + folder));
  auto service = (*stack)->servicePid();
  if (!service) return std::unexpected(benchError("no single fpd process of the stack was found"));
  ServiceMemory memory;
  memory.serviceBeforeKb = statusKilobytes(*service, "VmRSS").value_or(-1);
  auto listed = timeLongListing(folder, count);
  if (!listed) return std::unexpected(listed.error());
  memory.listing = *listed;
  memory.serviceKb = statusKilobytes(*service, "VmRSS").value_or(-1);
  memory.servicePeakKb = statusKilobytes(*service, "VmHWM").value_or(-1);
  std::this_thread::sleep_for(17s);
  memory.serviceIdleKb = statusKilobytes(*service, "VmRSS").value_or(-1);
  if (auto extension = (*stack)->extensionPid()) memory.extensionKb = statusKilobytes(*extension, "VmRSS").value_or(-1);
  reportTeardown((*stack)->stop());
  return memory;
}

}  // namespace orvik::bench
