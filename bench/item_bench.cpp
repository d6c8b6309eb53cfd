// Decoding a "list" answer into Items as the channel does (decodeJsonObject
// with an ItemReader: one document below kJsonStreamAbove, element by element
// above it), beside a bare simdjson DOM parse of the same bytes in the same
// run; and the memory of decoding a 64 MiB answer, measured in a child
// process: the peak as a ratio to the answer, the bytes per item, and what
// stays allocated once the answer and its items are gone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/ratio_reporter.h"
#include "extension/item/item.h"
#include "json/json.h"

namespace orvik {
namespace {

// One record as a host writes it: a file in a folder, with every key.
void appendRecord(std::string& out, std::size_t i) {
  char record[320];
  int n = std::snprintf(record, sizeof record,
                        "{\"id\":\"f%08zu\",\"parent\":\"d%05zu\",\"name\":\"Document %zu.pdf\",\"folder\":false,"
                        "\"size\":%zu,\"mtime\":\"2026-01-02T03:04:05.123Z\",\"version\":\"v%zu\"}",
                        i, i / 100, i, 1000 + i * 37, i % 1000);
  out.append(record, static_cast<std::size_t>(n));
}

// A list answer of `count` records, or of as many as fit in `bytes`, with
// the padding the decoder wants behind it already reserved.
std::string listAnswer(std::size_t count, std::size_t bytes = 0) {
  std::string out;
  out.reserve((bytes ? bytes : count * 190) + 64 + kJsonPadding);
  out.append("{\"ok\":true,\"items\":[");
  for (std::size_t i = 0; bytes ? out.size() + 200 < bytes : i < count; ++i) {
    if (i) out.push_back(',');
    appendRecord(out, i);
  }
  out.append("],\"next\":1}\n");
  return out;
}

const std::string& answerOf(std::size_t count) {
  static std::map<std::size_t, std::string> answers;
  auto& answer = answers[count];
  if (answer.empty()) answer = listAnswer(count);
  return answer;
}

void BM_BareParse(benchmark::State& state) {
  const std::string& answer = answerOf(static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(answer.data(), answer.size(), false).get(root)) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_BareParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first half of the decode alone, to show where the time goes.
void BM_DecodeJsonObject(benchmark::State& state) {
  const std::string& answer = answerOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto document = decodeJsonObject(answer, answer.capacity());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_DecodeJsonObject)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The second half alone: items from a document decoded once.
void BM_MakeItems(benchmark::State& state) {
  const std::string& answer = answerOf(static_cast<std::size_t>(state.range(0)));
  auto document = decodeJsonObject(answer, answer.capacity());
  auto records = json::array(document->object(), "items");
  for (auto _ : state) {
    FileProviderItemList items = Item::makeAll(*records);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_MakeItems)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What the decode would cost with a parser and a document that are reused
// from one answer to the next, as the bare parse's are: the bare parse plus
// the items, without decodeJsonObject's fresh document and its trimming of
// a parser that grew past a few MiB.
void BM_ReusedParserToItems(benchmark::State& state) {
  const std::string& answer = answerOf(static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::object root;
    simdjson::dom::array records;
    if (parser.parse(answer.data(), answer.size(), false).get(root) || root["items"].get(records)) {
      state.SkipWithError("parse failed");
      break;
    }
    FileProviderItemList items = Item::makeAll(records);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ReusedParserToItems)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What the channel does with an answer: the items are made while it is read.
void decodeToItems(benchmark::State& state, std::size_t streamAbove) {
  const std::string& answer = answerOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ItemReader reader("items");
    auto document = decodeJsonObject(answer, answer.capacity(), reader, streamAbove);
    if (!document) {
      state.SkipWithError("decode failed");
      break;
    }
    FileProviderItemList items = reader.take();
    benchmark::DoNotOptimize(items.data());
    if (items.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("records lost");
    // The items and the document are released inside the loop: that time
    // is counted too.
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}

void BM_DecodeToItems(benchmark::State& state) { decodeToItems(state, kJsonStreamAbove); }
BENCHMARK(BM_DecodeToItems)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same answers read element by element whatever their size, to show
// what the smaller path spares below kJsonStreamAbove.
void BM_StreamToItems(benchmark::State& state) { decodeToItems(state, 0); }
BENCHMARK(BM_StreamToItems)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Resident set figures of this process, in bytes.
std::size_t statusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

// Bytes handed out by the allocator and not yet freed: unlike the resident
// set, this does not depend on whether freed memory went back to the system.
std::size_t allocatedBytes() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

void resetPeak() {
  // Resets VmHWM to the current resident size (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct MemoryFigures {
  double answerMiB = 0, peakMiB = 0, itemsMiB = 0, heldMiB = 0;
  std::size_t records = 0;
};

// In a child process, so that nothing the benchmarks allocated counts: the
// answer is made, the peak is reset, and the answer is decoded into items as
// the channel does while the bytes stay alive (as the channel holds them).
// Then the bytes and the document go and the items stay (what they hold is
// what the allocator still hands out beyond the start), and then the items
// go too (what is still handed out then is what the decoder kept).
MemoryFigures measureMemory(std::size_t answerBytes) {
  int pipeFds[2];
  MemoryFigures figures;
  if (::pipe(pipeFds) != 0) return figures;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // The free memory the benchmarks left behind is given back first, so
    // that what the decoder allocates shows in the resident set.
    ::malloc_trim(0);
    MemoryFigures out;
    std::size_t beforeAllocated = allocatedBytes();
    std::size_t before = statusBytes("VmRSS:");
    auto answer = std::make_unique<std::string>(listAnswer(0, answerBytes));
    out.answerMiB = static_cast<double>(answer->size()) / (1 << 20);
    resetPeak();
    FileProviderItemList items;
    {
      ItemReader reader("items");
      auto document = decodeJsonObject(*answer, answer->capacity(), reader);
      items = reader.take();
      out.peakMiB = static_cast<double>(statusBytes("VmHWM:") - before) / (1 << 20);
    }
    answer.reset();
    out.records = items.size();
    out.itemsMiB = static_cast<double>(allocatedBytes() - beforeAllocated) / (1 << 20);
    benchmark::DoNotOptimize(items.data());
    FileProviderItemList().swap(items);
    out.heldMiB = static_cast<double>(allocatedBytes() - beforeAllocated) / (1 << 20);
    (void)!::write(pipeFds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  if (child > 0) {
    (void)!::read(pipeFds[0], &figures, sizeof figures);
    ::waitpid(child, nullptr, 0);
  }
  ::close(pipeFds[0]);
  return figures;
}

// After the ratios: the memory figures.
void printMemory(bench::RatioReporter& reporter) {
  for (const char* records : {"10000", "100000"}) {
    double bare = reporter.time(std::string("BM_BareParse/") + records);
    double reused = reporter.time(std::string("BM_ReusedParserToItems/") + records);
    if (bare > 0 && reused > 0) {
      std::printf("  %s records with a reused parser and document instead of decodeJsonObject: %.2f\n", records,
                  reused / bare);
    }
  }
  for (std::size_t bytes : {std::size_t{64} << 20, std::size_t{31} << 19}) {
    MemoryFigures m = measureMemory(bytes);
    if (m.answerMiB <= 0 || m.records == 0) continue;
    std::printf("memory for a %.1f MiB answer of %zu records: peak %.1f MiB = %.2fx the answer (goal <= 3); "
                "items %.1f MiB, %.0f bytes per record of %.0f bytes; held once all is gone %.2f MiB\n",
                m.answerMiB, m.records, m.peakMiB, m.peakMiB / m.answerMiB, m.itemsMiB,
                m.itemsMiB * (1 << 20) / static_cast<double>(m.records),
                m.answerMiB * (1 << 20) / static_cast<double>(m.records), m.heldMiB);
  }
}

}  // namespace
}  // namespace orvik

int main(int argc, char** argv) {
  orvik::bench::RatioReporter reporter(
      {{"decode to Items / bare DOM parse, 10000 records", "BM_DecodeToItems/10000", "BM_BareParse/10000", "<= 2.5"},
       {"decode to Items / bare DOM parse, 100000 records", "BM_DecodeToItems/100000", "BM_BareParse/100000",
        "<= 2.5"}},
      orvik::printMemory);
  return orvik::bench::runBenchmarks(argc, argv, reporter);
}
