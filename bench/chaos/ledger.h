// What the chaos runner knows a folder should hold at the end: every
// operation that returned success, path by path, and what an operation that
// failed may have left behind.
//
// A write counts once close() or fsync() acknowledged it; the bytes
// acknowledged last are what the path must hold. An operation that fails
// (the service was killed under it, the mount was dead) may have happened,
// half happened or not happened at all, so the path is given every outcome
// it could have and is certain again after the next operation on it that
// succeeds and says alone what the path holds (a whole rewrite, a removal).
// Each writer keeps a ledger of its own, over a folder of its own, so no
// two threads ever decide the same path and no lock is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::chaos {

using Clock = std::chrono::steady_clock;

// A file's bytes as the comparison tells them apart: a 64-bit FNV-1a of the
// bytes with their length. Every write of the runner carries a header that
// no other write has, so equal fingerprints are the same write.
struct Fingerprint {
  std::uint64_t hash = 0;
  std::size_t size = 0;
  auto operator<=>(const Fingerprint&) const = default;
};

[[nodiscard]] Fingerprint fingerprintOf(std::string_view bytes);
// "1480 B #a3f1c2d4"
[[nodiscard]] std::string describe(const Fingerprint& print);

enum class Kind { kAbsent, kFolder, kFile };

struct Outcome {
  Kind kind = Kind::kAbsent;
  Fingerprint bytes;  // a file's
  bool operator==(const Outcome&) const = default;
};

[[nodiscard]] std::string describe(const Outcome& outcome);

struct Node {
  // What the path may hold at the end: one outcome once it is certain.
  std::vector<Outcome> outcomes;
  // An operation was cut short where any bytes may be left (a large write
  // in several pieces): only the folder and the store are compared there.
  bool anything = false;
  // The contents, while the path certainly holds one file.
  std::string bytes;
  // Contents acknowledged earlier at this path, or at the path a file was
  // renamed from: what a reverted path would hold.
  std::set<Fingerprint> older;
  // Removed or renamed away by its writer, and nothing made there since.
  bool deleted = false;
  std::vector<std::string> history;
  // Where the history of what the path holds now begins: after its last
  // removal or rename away.
  std::size_t life = 0;

  [[nodiscard]] bool certain() const { return !anything && outcomes.size() == 1; }
  [[nodiscard]] bool certainly(Kind kind) const { return certain() && outcomes.front().kind == kind; }
  [[nodiscard]] bool mayBe(Kind kind) const;
};

class Ledger {
 public:
  Ledger(std::string who, Clock::time_point start) : who_(std::move(who)), start_(start) {}

  // An operation that returned success, and what the path now holds.
  void file(const std::string& path, const std::string& bytes, const std::string& what);
  void folder(const std::string& path, const std::string& what);
  void removed(const std::string& path, const std::string& what);
  // A file renamed (over whatever was at to) with success.
  void renamed(const std::string& from, const std::string& to, const std::string& what);
  // An operation that failed: the path may hold any of possible, or
  // anything at all. What it held before stays possible.
  void uncertain(const std::string& path, const std::vector<Outcome>& possible, bool anything,
                 const std::string& what);
  // Bytes that were written to a file but not acknowledged: a copy of
  // them somewhere is no stranger.
  void attempted(const std::string& bytes) { written_.insert(fingerprintOf(bytes)); }
  // A line in the ledger's log alone, for an operation that changed nothing
  // the comparison checks.
  void note(const std::string& what);

  [[nodiscard]] const std::map<std::string, Node>& nodes() const { return nodes_; }
  [[nodiscard]] const Node* find(const std::string& path) const;
  // Every content written, acknowledged or not.
  [[nodiscard]] const std::set<Fingerprint>& written() const { return written_; }
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  [[nodiscard]] long acknowledged() const { return acknowledged_; }
  [[nodiscard]] long failures() const { return failures_; }
  [[nodiscard]] const std::string& who() const { return who_; }

 private:
  Node& at(const std::string& path);
  std::string stamp(const std::string& path, const std::string& what) const;
  void log(Node& node, const std::string& path, const std::string& what);
  void keepOlder(Node& node);

  std::string who_;
  Clock::time_point start_;
  std::map<std::string, Node> nodes_;
  std::set<Fingerprint> written_;
  std::vector<std::string> lines_;
  long acknowledged_ = 0;
  long failures_ = 0;
};

}  // namespace orvik::chaos
