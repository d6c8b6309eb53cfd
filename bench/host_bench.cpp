// The reference host's costs that grow with the store or with the number of
// writers, each against a baseline in the same run:
// - replaying every "list" page of one folder of 100,000 items against the
//   same for 10,000 (linear paging gives 10);
// - creating small files through the host's socket with one and with several
//   uploads in flight, against writing the same files durably (write, fsync,
//   rename, fsync of the folder) into a plain folder with as many threads,
//   and with group commit against a sync of the log per commit, and with the
//   watch of the store on against off (its own steps are compared, never
//   taken in);
// - BM_CreateAndDelete200, one run of 200 creations and 200 deletions, the
//   workload to count the host's fsync calls with `strace -c -f`.
// ORVIK_BENCH_DIR (default /tmp) is where the stores and folders go.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/ratio_reporter.h"
#include "host/client.h"
#include "host/watch/inotify_tree_watch.h"
#include "host/wire/request.h"
#include "host/server.h"
#include "host/request_handler.h"
#include "host/store/store.h"
#include "host/watch/store_watcher.h"
#include "json/json.h"

namespace orvik::host {
namespace {

namespace fs = std::filesystem;

std::string benchRoot() {
  const char* dir = std::getenv("ORVIK_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A directory of its own under the bench root, removed when it goes.
class Scratch {
 public:
  Scratch() {
    std::string pattern = benchRoot() + "/orvik-host-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Paging ------------------------------------------------------------------

// A store whose root holds `count` empty files, imported on open.
struct BigFolder {
  Scratch scratch;
  std::unique_ptr<Store> store;

  explicit BigFolder(int count) {
    std::string tree = scratch.path() + "/store";
    fs::create_directories(tree + "/folder");
    for (int i = 0; i < count; ++i) {
      int fd = ::open((tree + "/folder/item " + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    StoreOptions options;
    options.directory = tree;
    auto opened = Store::open(options);
    if (opened) store = std::move(*opened);
  }
};

void BM_ListEveryPage(benchmark::State& state) {
  BigFolder folder(static_cast<int>(state.range(0)));
  if (!folder.store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  auto root = folder.store->list("", 0);
  if (!root || root->items.size() != 1) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string id = root->items[0].id;
  std::size_t listed = 0;
  for (auto _ : state) {
    std::int64_t page = 0;
    listed = 0;
    for (;;) {
      auto result = folder.store->list(id, page);
      if (!result) {
        state.SkipWithError("list failed");
        return;
      }
      listed += result->items.size();
      if (!result->next) break;
      page = *result->next;
    }
  }
  if (listed != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not every item was listed");
  state.counters["items"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListEveryPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Creations through the socket -------------------------------------------

constexpr int kFilesPerIteration = 64;
const std::string kContents(4096, 'x');

// A host on a socket in a scratch container, and a client that stages files
// into its "up" directory as the extension does (without syncing them: the
// host syncs what it takes over).
class Host {
 public:
  // With watched, the store is watched as orvik-host watches it.
  explicit Host(bool groupCommit = true, bool watched = false) {
    container_ = scratch_.path() + "/c";
    fs::create_directories(container_ + "/up");
    StoreOptions options;
    options.directory = scratch_.path() + "/store";
    options.groupCommit = groupCommit;
    auto opened = Store::open(options);
    if (!opened) return;
    store_ = std::move(*opened);
    if (watched) {
      auto watch = InotifyTreeWatch::open(options.directory);
      if (!watch) return;
      watcher_ = std::make_unique<StoreWatcher>(*store_, std::move(*watch), StoreWatcher::Options{});
    }
    service_ = std::make_unique<RequestHandler>(*store_, container_);
    ServerOptions serverOptions;
    serverOptions.container = container_;
    serverOptions.peerCheck = PeerCheck::kSameUser;
    auto started = Server::start(*service_, serverOptions);
    if (!started) return;
    server_ = std::move(*started);
    auto first = ask(JsonObject{{"op", std::string("anchor")}});
    if (first) token_ = std::string(json::string(first->object(), "auth").value_or(""));
  }
  ~Host() {
    watcher_.reset();
    server_.reset();
    service_.reset();
    store_.reset();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  [[nodiscard]] bool ready() const { return server_ != nullptr && !token_.empty(); }

  std::optional<JsonDocument> ask(JsonObject request) {
    if (!token_.empty()) request.set("auth", token_);
    std::string line;
    if (!encodeJson(request, line)) return std::nullopt;
    auto answer = rawExchange(server_->socketPath(), line + "\n", 60);
    auto document = decodeJsonObject(answer.bytes);
    if (!document || !json::boolean(document->object(), "ok").value_or(false)) return std::nullopt;
    return std::move(*document);
  }

  // Creates a file of kContents; gives its id and version, or nothing.
  std::optional<std::pair<std::string, std::string>> create(const std::string& parent, const std::string& name) {
    std::string staged = container_ + "/up/" + name + "-" + std::to_string(serial_++) + ".txt";
    {
      std::ofstream out(staged, std::ios::binary);
      out << kContents;
    }
    auto answer = ask(JsonObject{{"op", std::string("create")}, {"parent", parent}, {"name", name},
                                 {"folder", false}, {"file", staged}});
    if (!answer) return std::nullopt;
    auto item = json::object(answer->object(), "item");
    if (!item) return std::nullopt;
    return std::pair{std::string(json::string(*item, "id").value_or("")),
                     std::string(json::string(*item, "version").value_or(""))};
  }
  bool remove(const std::string& id, const std::string& version) {
    return ask(JsonObject{{"op", std::string("delete")}, {"id", id}, {"baseVersion", version}}).has_value();
  }
  std::optional<std::string> createFolder(const std::string& name) {
    auto answer = ask(JsonObject{{"op", std::string("create")}, {"parent", std::string()}, {"name", name},
                                 {"folder", true}});
    if (!answer) return std::nullopt;
    auto item = json::object(answer->object(), "item");
    return item ? std::optional<std::string>(std::string(json::string(*item, "id").value_or(""))) : std::nullopt;
  }

 private:
  Scratch scratch_;
  std::string container_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<StoreWatcher> watcher_;
  std::unique_ptr<RequestHandler> service_;
  std::unique_ptr<Server> server_;
  std::string token_;
  std::atomic<long> serial_{0};
};

// Runs body(thread, index) for kFilesPerIteration indexes spread over
// `threads` threads; gives false when any call failed.
bool spread(int threads, const std::function<bool(int, int)>& body) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = t; i < kFilesPerIteration; i += threads) {
        if (!body(t, i)) ok = false;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return ok;
}

// Arguments: uploads in flight, and whether concurrent commits share a sync
// (1) or each syncs on its own (0).
void BM_HostCreates(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Host host(state.range(1) != 0);
  if (!host.ready()) {
    state.SkipWithError("the host did not start");
    return;
  }
  long round = 0;
  for (auto _ : state) {
    auto folder = host.createFolder("round " + std::to_string(round++));
    if (!folder || !spread(threads, [&](int, int i) { return host.create(*folder, "f" + std::to_string(i)).has_value(); })) {
      state.SkipWithError("a creation failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFilesPerIteration);
}
BENCHMARK(BM_HostCreates)
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two hosts taking turns batch by batch in one loop (a folder and
// kFilesPerIteration files with 8 uploads in flight), so that the disk's
// moods (other programs sync too) fall on both alike. Gives the time of
// `second` over that of `first`, or nothing when a creation failed.
std::optional<double> interleaved(benchmark::State& state, Host& first, Host& second) {
  std::chrono::duration<double> firstTime{0};
  std::chrono::duration<double> secondTime{0};
  long round = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool isFirst = (turn + round) % 2 == 0;
      Host& host = isFirst ? first : second;
      auto started = std::chrono::steady_clock::now();
      auto folder = host.createFolder("round " + std::to_string(round));
      if (!folder || !spread(8, [&](int, int i) { return host.create(*folder, "f" + std::to_string(i)).has_value(); })) {
        state.SkipWithError("a creation failed");
        return std::nullopt;
      }
      (isFirst ? firstTime : secondTime) += std::chrono::steady_clock::now() - started;
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * 2 * kFilesPerIteration);
  return secondTime.count() / firstTime.count();
}

// Group commit against a sync per commit: the counter "ratio" is the time
// of the sync per commit over that of group commit.
void BM_GroupCommitInterleaved(benchmark::State& state) {
  Host grouped(true);
  Host single(false);
  if (!grouped.ready() || !single.ready()) {
    state.SkipWithError("a host did not start");
    return;
  }
  if (auto ratio = interleaved(state, grouped, single)) state.counters["ratio"] = *ratio;
}
BENCHMARK(BM_GroupCommitInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The watch of the store on against off: the counter "ratio" is the time of
// the watched host over that of the host without a watch. Every step of the
// host's own gives events that are compared with the database.
void BM_WatchedHostInterleaved(benchmark::State& state) {
  Host plain(true, false);
  Host watched(true, true);
  if (!plain.ready() || !watched.ready()) {
    state.SkipWithError("a host did not start");
    return;
  }
  if (auto ratio = interleaved(state, plain, watched)) state.counters["ratio"] = *ratio;
}
BENCHMARK(BM_WatchedHostInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same files made durably in a plain folder, as a careful program does:
// write a temporary file, fsync it, rename it into place, fsync the folder.
void BM_PlainDurableCreates(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Scratch scratch;
  long round = 0;
  for (auto _ : state) {
    std::string folder = scratch.path() + "/round " + std::to_string(round++);
    fs::create_directories(folder);
    bool ok = spread(threads, [&](int, int i) {
      std::string temporary = folder + "/.f" + std::to_string(i) + ".tmp";
      int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      bool written = ::write(fd, kContents.data(), kContents.size()) == static_cast<ssize_t>(kContents.size()) &&
                     ::fsync(fd) == 0;
      ::close(fd);
      if (!written || ::rename(temporary.c_str(), (folder + "/f" + std::to_string(i)).c_str()) != 0) return false;
      int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return false;
      bool synced = ::fsync(dir) == 0;
      ::close(dir);
      return synced;
    });
    if (!ok) {
      state.SkipWithError("a plain creation failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFilesPerIteration);
}
BENCHMARK(BM_PlainDurableCreates)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fixed workload for counting system calls: 200 files created one after
// the other, then deleted one after the other.
void BM_CreateAndDelete200(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    if (!host.ready()) {
      state.SkipWithError("the host did not start");
      return;
    }
    std::vector<std::pair<std::string, std::string>> made;
    for (int i = 0; i < 200; ++i) {
      auto item = host.create("", "f" + std::to_string(i));
      if (!item) {
        state.SkipWithError("a creation failed");
        return;
      }
      made.push_back(*item);
    }
    for (const auto& [id, version] : made) {
      if (!host.remove(id, version)) {
        state.SkipWithError("a deletion failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_CreateAndDelete200)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace orvik::host

int main(int argc, char** argv) {
  orvik::bench::RatioReporter reporter({
      {"every page of 100k items / of 10k", "BM_ListEveryPage/100000", "BM_ListEveryPage/10000",
       "10 or less: linear"},
      {"1 upload in flight: host / plain durable", "BM_HostCreates/1/1", "BM_PlainDurableCreates/1",
       "as low as it goes"},
      {"8 uploads in flight: host / plain durable", "BM_HostCreates/8/1", "BM_PlainDurableCreates/8",
       "as low as it goes"},
      {"host: 1 in flight / 8 in flight", "BM_HostCreates/1/1", "BM_HostCreates/8/1",
       "above 1: more uploads in flight finish sooner"},
      {"8 in flight: a sync per commit / group commit", "BM_HostCreates/8/0", "BM_HostCreates/8/1",
       "above 1: group commit pays"},
      {"1 in flight: a sync per commit / group commit", "BM_HostCreates/1/0", "BM_HostCreates/1/1",
       "about 1: nothing lost alone"},
  });
  return orvik::bench::runBenchmarks(argc, argv, reporter);
}
