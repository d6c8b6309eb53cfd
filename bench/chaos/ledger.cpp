/*
 * Keeps, for each path, the set of things it may hold, the contents it held before and a readable
 * history. A successful operation replaces the set with what is now known, while a failed one
 * widens it. Nodes are created on first use, and changes are logged both to the node and to the
 * ledger as a whole. The order inside an operation matters: the old contents must be saved before
 * the outcomes are overwritten.
 */
#include "bench/chaos/ledger.h"

#include <algorithm>
#include <cstdio>

namespace orvik::chaos {

Fingerprint fingerprintOf(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (char c : bytes) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed, and
    // would flip the high bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return {hash, bytes.size()};
}

std::string describe(const Fingerprint& print) {
  char text[64];
  // Only the low 32 bits of the hash are printed, so two different fingerprints can share a text.
  // Compare the values, not the descriptions.
  std::snprintf(text, sizeof text, "%zu B #%08llx", print.size,
                static_cast<unsigned long long>(print.hash & 0xffffffffULL));
  return text;
}

std::string describe(const Outcome& outcome) {
  switch (outcome.kind) {
    case Kind::kAbsent:
      return "absent";
    case Kind::kFolder:
      return "folder";
    case Kind::kFile:
      return "file " + describe(outcome.bytes);
  }
  return "?";
}

bool Node::mayBe(Kind kind) const {
  return anything || std::any_of(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.kind == kind; });
}

// The reference stays valid while other paths are added, because std::map does not move its
// elements. renamed relies on this when it holds one node and asks for another.
Node& Ledger::at(const std::string& path) {
  auto [it, made] = nodes_.try_emplace(path);
  // A path nobody has touched yet is certainly absent.
  if (made) it->second.outcomes = {Outcome{}};
  return it->second;
}

const Node* Ledger::find(const std::string& path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::string Ledger::stamp(const std::string& path, const std::string& what) const {
  char text[32];
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  std::snprintf(text, sizeof text, "%8.3f s ", seconds);
  return text + who_ + " " + path + ": " + what;
}

// The same line goes to the node, for the story of one path, and to the ledger, where the lines of
// all paths stand in the order they were logged.
void Ledger::log(Node& node, const std::string& path, const std::string& what) {
  std::string line = stamp(path, what);
  node.history.push_back(line);
  lines_.push_back(std::move(line));
}

void Ledger::note(const std::string& what) { lines_.push_back(stamp("-", what)); }

// What the path certainly held until now becomes an older version.
void Ledger::keepOlder(Node& node) {
  // After an uncertain operation there may be several file outcomes, and each of them is kept.
  for (const auto& outcome : node.outcomes)
    if (outcome.kind == Kind::kFile) node.older.insert(outcome.bytes);
}

void Ledger::file(const std::string& path, const std::string& bytes, const std::string& what) {
  Node& node = at(path);
  keepOlder(node);
  Fingerprint print = fingerprintOf(bytes);
  // Contents that are current again are no longer old. Writing X, Y and X again leaves only Y in
  // older; otherwise the right bytes would also count as an earlier version.
  node.older.erase(print);
  node.outcomes = {Outcome{Kind::kFile, print}};
  node.anything = false;
  node.bytes = bytes;
  node.deleted = false;
  written_.insert(print);
  ++acknowledged_;
  log(node, path, what + " -> " + describe(print));
}

void Ledger::folder(const std::string& path, const std::string& what) {
  Node& node = at(path);
  node.outcomes = {Outcome{Kind::kFolder, {}}};
  node.anything = false;
  node.bytes.clear();
  node.deleted = false;
  ++acknowledged_;
  log(node, path, what);
}

void Ledger::removed(const std::string& path, const std::string& what) {
  Node& node = at(path);
  keepOlder(node);
  node.outcomes = {Outcome{}};
  node.anything = false;
  node.bytes.clear();
  node.deleted = true;
  ++acknowledged_;
  log(node, path, what);
  // Taken after logging, so the removal's own line belongs to the past. If it is the fourth line,
  // life is 4 and the next line logged is the first of the new life.
  node.life = node.history.size();
}

void Ledger::renamed(const std::string& from, const std::string& to, const std::string& what) {
  // A copy, so that what is read from it below is the source as it stood before the rename.
  Node source = at(from);
  Node& target = at(to);
  keepOlder(target);
  target.older.insert(source.older.begin(), source.older.end());
  target.outcomes = source.outcomes;
  target.anything = source.anything;
  target.bytes = source.bytes;
  target.deleted = false;
  // The target may have held the same bytes before, so its current contents are taken out of the
  // merged older set.
  for (const auto& outcome : target.outcomes)
    if (outcome.kind == Kind::kFile) target.older.erase(outcome.bytes);
  // The target's history goes on from the source's (each line names its
  // path), so that a problem at the new name shows how its bytes came to be.
  target.history.insert(target.history.end(),
                        source.history.begin() + static_cast<std::ptrdiff_t>(std::min(source.life, source.history.size())),
                        source.history.end());
  ++acknowledged_;
  log(target, to, what + " (renamed from " + from + ")");

  // Fetched again because source is only a copy. This comes after the target took over the
  // history, so the "renamed to" line stays with the old name. The rename counts as one
  // acknowledged operation, though it changes two paths.
  Node& gone = at(from);
  keepOlder(gone);
  gone.outcomes = {Outcome{}};
  gone.anything = false;
  gone.bytes.clear();
  gone.deleted = true;
  log(gone, from, what + " (renamed to " + to + ")");
  gone.life = gone.history.size();
}

void Ledger::uncertain(const std::string& path, const std::vector<Outcome>& possible, bool anything,
                       const std::string& what) {
  // Outcomes are only added, and without duplicates: X with possible X or absent becomes X or
  // absent. If nothing new is possible, a certain path stays certain.
  Node& node = at(path);
  for (const auto& outcome : possible)
    if (std::find(node.outcomes.begin(), node.outcomes.end(), outcome) == node.outcomes.end())
      node.outcomes.push_back(outcome);
  // Once set, this survives further failures, until a success such as file or removed clears it.
  node.anything = node.anything || anything;
  // A path that may have been made again no longer counts as deleted.
  if (std::any_of(possible.begin(), possible.end(), [](const Outcome& o) { return o.kind != Kind::kAbsent; }))
    node.deleted = false;
  // The log shows the whole widened set, not just what this failure added.
  std::string outcomes;
  for (const auto& outcome : node.outcomes) outcomes += (outcomes.empty() ? "" : " | ") + describe(outcome);
  ++failures_;
  log(node, path, what + " => uncertain: " + (node.anything ? "anything" : outcomes));
}

}  // namespace orvik::chaos
