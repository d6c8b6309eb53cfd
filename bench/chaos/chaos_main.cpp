// chaos_runner: the whole stack of one user under kills, with writers at
// work in its folder and another program at work in its store, then the
// folder, the store and the writers' ledgers compared (see README.md beside
// this file).
//
//   chaos_runner [--kills N] [--seed S] [--writers W] [--settle SECONDS] [--report DIR]
//
// Exit status: 0 when every count is 0, 1 when one is not, 2 when the run
// could not be made (no FUSE, the stack did not start or come back).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/chaos/compare.h"
#include "bench/chaos/ledger.h"
#include "bench/chaos/stack.h"
#include "bench/chaos/workload.h"
#include "bench/folders/mounts.h"
#include "bench/folders/process.h"
#include "bench/folders/reaper.h"
#include "fpd/wire/fpd_client.h"

namespace orvik::chaos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
  int kills = 100;
  std::uint64_t seed = 0;
  bool seeded = false;
  int writers = 4;
  int settle = 240;
  std::string report;
  // The service as scripts/install put it on the machine, rather than
  // this build's beside the tool in a copy of the bundle.
  bool installed = false;
};

constexpr std::string_view kUsage =
    "usage: chaos_runner [--kills N] [--seed S] [--writers W] [--settle SECONDS] [--report DIR] [--installed]\n";

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return false;
    if (arg == "--installed") {
      options.installed = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    char* end = nullptr;
    errno = 0;
    unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    bool numeric = errno == 0 && end != value.c_str() && *end == '\0';
    if (arg == "--kills" && numeric && number >= 1 && number <= 100000) {
      options.kills = static_cast<int>(number);
    } else if (arg == "--seed" && numeric) {
      options.seed = number;
      options.seeded = true;
    } else if (arg == "--writers" && numeric && number >= 1 && number <= 32) {
      options.writers = static_cast<int>(number);
    } else if (arg == "--settle" && numeric && number >= 10 && number <= 3600) {
      options.settle = static_cast<int>(number);
    } else if (arg == "--report") {
      options.report = value;
    } else {
      return false;
    }
  }
  return true;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string benchDirectory() {
  const char* base = std::getenv("ORVIK_BENCH_DIR");
  return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

bool sameBytes(const std::string& a, const std::string& b) {
  std::string left = bench::readTextFile(a);
  return !left.empty() && left == bench::readTextFile(b);
}

// A count from fpctl's summary line, or -1 when it is not there.
long summaryCount(const std::string& status, const std::string& key) {
  auto at = status.find("{\"summary\":");
  if (at == std::string::npos) return -1;
  std::smatch match;
  std::string rest = status.substr(at);
  if (!std::regex_search(rest, match, std::regex("\"" + key + "\":([0-9]+)"))) return -1;
  return std::stol(match[1].str());
}

std::string summaryLine(const std::string& status) {
  auto at = status.find("{\"summary\":");
  if (at == std::string::npos) return "(no summary)";
  std::string line = status.substr(at);
  return line.substr(0, line.find('\n'));
}

// The writers, each on a thread of its own, stopped together.
class Crew {
 public:
  void add(WriterOptions options) {
    options.stop = &stop_;
    writers_.push_back(std::make_unique<Writer>(std::move(options)));
  }
  void start() {
    for (auto& writer : writers_)
      threads_.emplace_back([this, w = writer.get()] {
        w->run();
        ++finished_;
      });
  }
  // Whether every writer ended within bound.
  bool stop(std::chrono::seconds bound) {
    stop_ = true;
    return bench::waitUntil([&] { return finished_.load() == static_cast<int>(threads_.size()); }, bound, 20ms);
  }
  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  // Threads stuck in a call that never returns cannot be joined; the
  // process ends with them.
  void abandon() {
    for (auto& thread : threads_) thread.detach();
    threads_.clear();
  }
  long operations() const {
    long total = 0;
    for (const auto& writer : writers_) total += writer->operations();
    return total;
  }
  long failures() const {
    long total = 0;
    for (const auto& writer : writers_) total += writer->ledger().failures();
    return total;
  }
  long acknowledged() const {
    long total = 0;
    for (const auto& writer : writers_) total += writer->ledger().acknowledged();
    return total;
  }
  std::vector<const Ledger*> ledgers() const {
    std::vector<const Ledger*> all;
    for (const auto& writer : writers_) all.push_back(&writer->ledger());
    return all;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> finished_{0};
  std::vector<std::unique_ptr<Writer>> writers_;
  std::vector<std::thread> threads_;
};

// Bounds every call of the runner's own into the folder (a walk, a
// statfs): when the main thread has not moved on for three minutes, the
// folder's FUSE connection is aborted, so that whatever hangs in it returns.
class Watchdog {
 public:
  explicit Watchdog(const Stack& stack) : stack_(stack), thread_([this] { watch(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  void alive() { beat_ = Clock::now().time_since_epoch().count(); }

 private:
  void watch() {
    alive();
    while (!done_) {
      std::this_thread::sleep_for(200ms);
      auto last = Clock::time_point(Clock::duration(beat_.load()));
      if (Clock::now() - last < 180s) continue;
      std::fprintf(stdout, "chaos: nothing moved for 180 s; the folder's connection is aborted\n");
      std::fflush(stdout);
      stack_.abortFolder();
      alive();
    }
  }
  const Stack& stack_;
  std::atomic<bool> done_{false};
  std::atomic<Clock::rep> beat_{0};
  std::thread thread_;
};

// Waits for the folder and the store to agree and the service to have
// nothing left to send; says how long it took, or -1 when it gave up.
double converge(Stack& stack, std::chrono::seconds bound, std::FILE* out, Watchdog& watchdog) {
  auto start = Clock::now();
  auto deadline = start + bound;
  // When the service last had something waiting; quiet since then.
  Clock::time_point busyAt = start;
  for (int round = 0;; ++round) {
    watchdog.alive();
    Stack::reapAdopted();
    if (!stack.folderAnswers() || stack.pids(Part::kHost).empty()) {
      if (auto back = stack.restoreAll(30s); !back)
        std::fprintf(out, "converge: %s\n", back.error().localizedDescription().c_str());
    }
    // The host signals what another program changed in its store; the
    // service asks on its own only every 15 seconds.
    if (round % 3 == 0) stack.signal();
    std::string status = stack.status();
    long waiting = summaryCount(status, "waitingToUpload");
    long uploading = summaryCount(status, "uploading");
    long downloading = summaryCount(status, "downloading");
    bool quiet = waiting == 0 && uploading == 0 && downloading == 0;
    bool same = sameTree(snapshotOf(stack.folder(), false), snapshotOf(stack.store(), false));
    if (quiet && same) return since(start);
    if (!quiet) busyAt = Clock::now();
    if (round % 10 == 0)
      std::fprintf(out, "converge: %.0f s, %s, folder and store %s\n", since(start), summaryLine(status).c_str(),
                   same ? "agree" : "differ");
    std::fflush(out);
    // Nothing waits and still they differ: nothing more will come of it.
    if (quiet && Clock::now() - busyAt > 60s) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(1s);
  }
}

// The time at the head of a ledger line ("  53.547 s w1 ..."), or -1.
double timeOf(const std::string& line) {
  char* end = nullptr;
  double t = std::strtod(line.c_str(), &end);
  return end != line.c_str() && std::string_view(end).starts_with(" s ") ? t : -1;
}

// A problem's history with the kills that fell inside it, in time order.
std::vector<std::string> withKills(const std::vector<std::string>& history,
                                   const std::vector<std::pair<double, std::string>>& kills) {
  double first = -1;
  double last = -1;
  for (const auto& line : history) {
    double t = timeOf(line);
    if (t < 0) continue;
    if (first < 0 || t < first) first = t;
    last = std::max(last, t);
  }
  if (first < 0) return history;
  // A renamed file's history comes after the history of its new name's
  // earlier files: in time order it reads as it happened.
  std::vector<std::string> lines = history;
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::string& a, const std::string& b) { return timeOf(a) < timeOf(b); });
  std::vector<std::string> merged;
  auto kill = kills.begin();
  while (kill != kills.end() && kill->first < first) ++kill;
  for (const auto& line : lines) {
    double t = timeOf(line);
    for (; kill != kills.end() && t >= 0 && kill->first <= t; ++kill) merged.push_back(kill->second);
    merged.push_back(line);
  }
  for (; kill != kills.end() && kill->first <= last + 2; ++kill) merged.push_back(kill->second);
  return merged;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream file(path);
  for (const auto& line : lines) file << line << "\n";
}

int runChaos(const Options& options, const std::string& run, const std::string& reportDir) {
  std::FILE* out = stdout;
  auto start = Clock::now();
  std::string home = run + "/home";
  fs::create_directories(home);
  // Everything the stack runs lives in the run's home.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  ::unsetenv("ORVIK_FPD_NO_FOLDERS");

  StackPaths paths{.app = ORVIK_APP_DIR,
                   .fpctl = ORVIK_FPCTL,
                   .buildService = ORVIK_FPD,
                   .installedService = std::string(fpd_client::kServiceInstallPath)};
  if (!options.installed) {
    // The tool and the host's signal start the fpd beside the tool when
    // there is one: a copy of the bundle with this build's service beside
    // its tool keeps the run to this build, whatever another build installs
    // on the machine meanwhile.
    std::string app = run + "/Orvik.app";
    std::error_code copied;
    fs::copy(paths.app, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copied);
    if (!copied) fs::copy_file(paths.buildService, app + "/Contents/MacOS/fpd", copied);
    if (copied) {
      std::fprintf(out, "chaos: cannot copy the bundle to %s: %s\n", app.c_str(), copied.message().c_str());
      return 2;
    }
    paths.app = app;
    paths.buildService = app + "/Contents/MacOS/fpd";
  } else if (!sameBytes(paths.buildService, paths.installedService)) {
    std::fprintf(out,
                 "chaos: warning: %s is not this build's fpd (scripts/install %s); the tool starts that one after "
                 "every kill of the service\n",
                 paths.installedService.c_str(), fs::path(ORVIK_FPD).parent_path().parent_path().c_str());
  }
  auto trusted = bench::run(bench::Command({ORVIK_CODESIGN, "verify", paths.app + "/Contents/PlugIns/OrvikFileProvider.appex"}), 30s);
  if (!trusted || trusted->status != 0) {
    std::fprintf(out,
                 "chaos: this machine does not trust the build's signing key, so the host would refuse the "
                 "extension; trust it first: sudo %s trust %s/code-signing/trusted-teams\n",
                 ORVIK_CODESIGN, fs::path(ORVIK_FPD).parent_path().parent_path().c_str());
    return 2;
  }

  Stack stack(paths, home, "XDG_STATE_HOME=" + home + "/.local/state");
  if (auto started = stack.start(); !started) {
    std::fprintf(out, "chaos: the stack did not start: %s\n", started.error().localizedDescription().c_str());
    (void)stack.stop();
    return 2;
  }
  std::fprintf(out, "chaos: folder %s, store %s (%.1f s)\n", stack.folder().c_str(), stack.store().c_str(), since(start));

  // What the host's first start put into the store, for the comparison.
  Ledger sample("sample", start);
  for (const auto& [path, seen] : snapshotOf(stack.store(), false)) {
    if (seen.kind == Kind::kFolder) sample.folder(path, "in the store before the run");
    else sample.file(path, seen.bytes, "in the store before the run");
  }

  // Each writer's own folder, made through the folder; the other program's
  // in the store.
  Crew crew;
  std::vector<std::string> spaces;
  for (int i = 1; i <= options.writers; ++i) {
    std::string space = "w" + std::to_string(i);
    if (::mkdir((stack.folder() + "/" + space).c_str(), 0755) != 0) {
      std::fprintf(out, "chaos: cannot make %s in the folder: %s\n", space.c_str(), std::strerror(errno));
      (void)stack.stop();
      return 2;
    }
    spaces.push_back(space);
    crew.add({.who = space, .root = stack.folder(), .space = space, .seed = options.seed * 1000 + static_cast<std::uint64_t>(i), .pause = 15, .start = start});
  }
  if (::mkdir((stack.store() + "/other").c_str(), 0755) != 0) {
    std::fprintf(out, "chaos: cannot make other in the store: %s\n", std::strerror(errno));
    (void)stack.stop();
    return 2;
  }
  crew.add({.who = "store", .root = stack.store(), .space = "other", .seed = options.seed * 1000, .pause = 250, .start = start});
  bool arrived = bench::waitUntil(
      [&] {
        stack.signal();
        bool all = fs::is_directory(stack.folder() + "/other");
        for (const auto& space : spaces) all = all && fs::is_directory(stack.store() + "/" + space);
        return all;
      },
      60s, 500ms);
  if (!arrived) {
    std::fprintf(out, "chaos: the writers' folders did not reach the other side within 60 s\n");
    (void)stack.stop();
    return 2;
  }

  Watchdog watchdog(stack);
  crew.start();
  std::fprintf(out, "chaos: %d writers in the folder, one program in the store; %d kills, seed %llu\n",
               options.writers, options.kills, static_cast<unsigned long long>(options.seed));
  std::fflush(out);

  // The choices come from the seed alone, drawn in the same order every
  // time, so that a seed replays the same kills at the same moments.
  std::mt19937_64 chooser(options.seed);
  std::uniform_int_distribution<int> part(0, 2);
  std::uniform_int_distribution<int> gapMs(500, 3000);
  std::uniform_int_distribution<int> downMs(0, 2000);
  std::vector<std::string> killLog;
  std::vector<std::pair<double, std::string>> killEvents;
  std::map<std::string, int> killed;
  int delivered = 0;
  int stalls = 0;
  bool broken = false;
  for (int attempt = 0; delivered < options.kills && attempt < options.kills * 3; ++attempt) {
    Part target = static_cast<Part>(part(chooser));
    auto gap = std::chrono::milliseconds(gapMs(chooser));
    auto down = std::chrono::milliseconds(downMs(chooser));
    auto waitUntilGap = Clock::now() + gap;
    while (Clock::now() < waitUntilGap) {
      Stack::reapAdopted();
      watchdog.alive();
      std::this_thread::sleep_for(50ms);
    }
    // The extension runs while calls need it; the writers soon make one.
    if (!bench::waitUntil([&] { return !stack.pids(target).empty(); }, 5s, 20ms)) {
      std::fprintf(out, "chaos: %6.1f s  no %s process to kill, skipped\n", since(start), nameOf(target));
      continue;
    }
    std::string program = stack.pids(target).empty() ? std::string() : executableOf(stack.pids(target).front());
    if (target != Part::kService) program.clear();
    double killedAt = since(start);
    auto pids = stack.kill(target);
    if (pids.empty()) continue;
    char event[128];
    std::snprintf(event, sizeof event, "%8.3f s ** kill of the %s (pid %d)", killedAt, nameOf(target),
                  static_cast<int>(pids.front()));
    killEvents.emplace_back(killedAt, event);
    ++delivered;
    ++killed[nameOf(target)];
    std::string line;
    char text[256];
    std::snprintf(text, sizeof text, "%6.1f s  kill %d/%d: %s (pid %d); %ld operations, %ld failed so far",
                  since(start), delivered, options.kills, nameOf(target), static_cast<int>(pids.front()),
                  crew.operations(), crew.failures());
    line = text;
    std::string expected = options.installed ? paths.installedService : paths.buildService;
    if (target == Part::kService && program != expected) line += " (not the expected service: " + program + ")";
    std::this_thread::sleep_for(down);
    watchdog.alive();
    auto restored = stack.restoreAll(60s);
    watchdog.alive();
    if (!restored) {
      line += "; " + restored.error().localizedDescription();
      if (++stalls >= 3) broken = true;
    } else {
      stalls = 0;
    }
    killLog.push_back(line);
    std::fprintf(out, "chaos: %s\n", line.c_str());
    std::fflush(out);
    if (broken) {
      std::fprintf(out, "chaos: the stack did not come back three times in a row; the run stops here\n");
      break;
    }
  }

  std::fprintf(out, "chaos: %.1f s, the writers stop\n", since(start));
  watchdog.alive();
  bool ended = crew.stop(60s);
  watchdog.alive();
  if (!ended) {
    std::fprintf(out, "chaos: writers still in a call of the folder after 60 s; its connection is aborted\n");
    stack.abortFolder();
    ended = crew.stop(30s);
  }
  if (ended) crew.join();

  if (auto back = stack.restoreAll(60s); !back)
    std::fprintf(out, "chaos: %s\n", back.error().localizedDescription().c_str());
  watchdog.alive();
  double took = converge(stack, std::chrono::seconds(options.settle), out, watchdog);
  if (took >= 0) std::fprintf(out, "chaos: converged %.1f s after the writers stopped\n", took);
  else std::fprintf(out, "chaos: did not converge within %d s (or stayed apart with nothing waiting)\n", options.settle);

  std::string status = stack.status();
  std::string refused = stack.refused();
  watchdog.alive();
  Snapshot folder = snapshotOf(stack.folder(), true);
  Snapshot store = snapshotOf(stack.store(), false);
  std::vector<const Ledger*> ledgers = crew.ledgers();
  ledgers.push_back(&sample);
  Findings findings = compare(folder, store, ledgers);

  std::vector<std::string> problemLines;
  for (const auto& problem : findings.problems) {
    problemLines.push_back(problem.count + "  " + problem.path + ": " + problem.detail);
    for (const auto& event : withKills(problem.history, killEvents)) problemLines.push_back("      " + event);
  }
  if (!findings.problems.empty()) {
    std::fprintf(out, "\nproblems:\n");
    for (const auto& line : problemLines) std::fprintf(out, "  %s\n", line.c_str());
  }
  std::fprintf(out, "\nstatus: %s\n", summaryLine(status).c_str());
  if (refused.find("\"refused\":[]") == std::string::npos) std::fprintf(out, "refused: %s", refused.c_str());
  // The refused list and the status's count must agree.
  long listed = 0;
  for (auto at = refused.find("\"path\":"); at != std::string::npos; at = refused.find("\"path\":", at + 1)) ++listed;
  long counted = summaryCount(status, "refused");
  if (counted >= 0 && listed != counted)
    std::fprintf(out, "note: the refused list holds %ld entries, the status counts %ld refused\n", listed, counted);

  // The record of the run, which outlives the run's folder.
  std::vector<std::string> ledgerLines;
  for (const Ledger* ledger : ledgers) ledgerLines.insert(ledgerLines.end(), ledger->lines().begin(), ledger->lines().end());
  std::sort(ledgerLines.begin(), ledgerLines.end());
  std::error_code error;
  fs::create_directories(reportDir, error);
  writeLines(reportDir + "/ledger.txt", ledgerLines);
  writeLines(reportDir + "/kills.txt", killLog);
  writeLines(reportDir + "/problems.txt", problemLines);
  fs::copy_file(stack.serviceLog(), reportDir + "/fpd.log", fs::copy_options::overwrite_existing, error);
  std::ofstream(reportDir + "/status.txt") << status << refused;

  watchdog.alive();
  Status stopped = stack.stop();
  if (!ended) crew.abandon();

  std::string kinds;
  for (const auto& [name, count] : killed) kinds += (kinds.empty() ? "" : ",") + name + ":" + std::to_string(count);
  std::string counts;
  long bad = 0;
  for (const auto& name : countNames()) {
    counts += " " + name + "=" + std::to_string(findings.counts[name]);
    bad += findings.counts[name];
  }
  std::fprintf(out, "report: %s\n", reportDir.c_str());
  if (!stopped) std::fprintf(out, "teardown: %s\n", stopped.error().localizedDescription().c_str());
  std::fprintf(out, "seed=%llu kills=%d (%s) ops=%ld acknowledged=%ld failed=%ld%s%s\n",
               static_cast<unsigned long long>(options.seed), delivered, kinds.c_str(), crew.operations(),
               crew.acknowledged(), crew.failures(), counts.c_str(), took >= 0 ? "" : " (not converged)");
  std::fflush(out);
  if (broken || !ended) return 2;
  return bad == 0 && took >= 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvik::chaos

int main(int argc, char** argv) {
  using namespace orvik;
  chaos::Options options;
  if (!chaos::parse(argc, argv, options)) {
    std::fputs(chaos::kUsage.data(), stderr);
    return 2;
  }
  if (!options.seeded) options.seed = std::random_device{}() % 1000000;
  std::printf("chaos: seed %llu (replay with --seed %llu)\n", static_cast<unsigned long long>(options.seed),
              static_cast<unsigned long long>(options.seed));
  // A write into a pipe whose reader went must not end the run before it
  // has taken the stack down.
  std::signal(SIGPIPE, SIG_IGN);

  // The run's mounts stay out of the machine's mount table where that can
  // be had.
  if (auto isolated = bench::enterPrivateMountNamespace(); !isolated)
    std::printf("chaos: the mounts are made in the machine's mount namespace (%s)\n",
                isolated.error().localizedDescription().c_str());
  std::string pattern = chaos::benchDirectory() + "/orvik-chaos-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    std::printf("chaos: mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    return 2;
  }
  std::string run = name.data();
  std::string report = options.report.empty() ? run + ".report" : options.report;
  // Every process of the run carries this mark, so that the teardown finds
  // them however the run ends.
  const std::string mark = "ORVIK_CHAOS_RUN=" + run;
  ::setenv("ORVIK_CHAOS_RUN", run.c_str(), 1);
  bench::Reaper reaper = bench::Reaper::start(run, mark);
  if (!reaper.active()) {
    std::printf("chaos: cannot start the teardown process\n");
    bench::tearDownRun(run, mark);
    return 2;
  }
  int status = chaos::runChaos(options, run, report);
  std::fflush(stdout);
  reaper.finish();
  return status;
}
