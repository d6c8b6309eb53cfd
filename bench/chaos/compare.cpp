/*
 * Loads directory trees into maps keyed by relative path and judges two of them against the
 * writers' ledgers. A fingerprint stands for a file's contents in the checks, so the same bytes
 * can be found under another name. The judgement goes in three passes: the paths the ledgers know,
 * then the paths they do not, then one side against the other. The first two rely on indexes built
 * beforehand from both trees and the ledgers. Problems go through one local function, which counts
 * a path once per kind of problem and attaches the end of its history.
 */
#include "bench/chaos/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace orvik::chaos {
namespace {

namespace fs = std::filesystem;

// A longer history gets a line for what was cut: with 20 lines, "... 6 earlier" is followed by the
// last 14.
constexpr std::size_t kHistoryShown = 14;

// Sets error on failure but does not clear it on success, so the caller must pass in zero. After a
// failed read the bytes gathered so far are still returned, and error is what marks them as
// incomplete.
std::string readAll(const std::string& path, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return {};
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string stateOf(const std::string& path) {
  char value[256];
  // The value comes without a terminating zero, so its length has to be n. A failure of any kind
  // gives "-", including a value that does not fit the buffer.
  ssize_t n = ::getxattr(path.c_str(), "user.orvik.state", value, sizeof value);
  return n < 0 ? std::string("-") : std::string(value, static_cast<std::size_t>(n));
}

void walk(const std::string& root, const std::string& relative, bool states, Snapshot& into) {
  std::string here = relative.empty() ? root : root + "/" + relative;
  std::error_code error;
  fs::directory_iterator entries(here, error);
  if (error) {
    // The caller entered this folder in the map before descending, so this marks that entry and
    // keeps its kind and state. The root has no entry of its own.
    if (!relative.empty()) into[relative].error = error.value();
    return;
  }
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (relative.empty() && name == ".orvik") continue;
    std::string path = relative.empty() ? name : relative + "/" + name;
    std::string full = root + "/" + path;
    struct stat info {};
    Seen seen;
    if (states) seen.state = stateOf(full);
    // lstat does not follow a symbolic link, so a link to a folder is not descended into and
    // cannot lead the walk out of root or round in a loop. It ends below as a special file.
    if (::lstat(full.c_str(), &info) != 0) {
      seen.error = errno;
      into[path] = seen;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      seen.kind = Kind::kFolder;
      into[path] = seen;
      walk(root, path, states, into);
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      // The kind stays kFile, and the error keeps the item from matching any outcome or entering
      // the fingerprint index.
      seen.error = EINVAL;
    } else {
      seen.bytes = readAll(full, seen.error);
      seen.print = fingerprintOf(seen.bytes);
    }
    into[path] = seen;
  }
}

// An empty state, as in a snapshot taken without states, adds no brackets, while a missing
// attribute shows as "[-]".
std::string describe(const Seen* seen) {
  if (seen == nullptr) return "absent";
  std::string text;
  if (seen->kind == Kind::kFolder) {
    text = "folder";
  } else if (seen->error != 0) {
    const char* name = ::strerrorname_np(seen->error);
    text = std::string("unreadable (") + (name != nullptr ? name : "?") + ")";
  } else {
    text = "file " + describe(seen->print);
  }
  if (!seen->state.empty()) text += " [" + seen->state + "]";
  return text;
}

// The pointer leads into the snapshot itself, so it is good only while that map lives and keeps
// the entry.
const Seen* lookup(const Snapshot& side, const std::string& path) {
  auto it = side.find(path);
  return it == side.end() ? nullptr : &it->second;
}

// An unreadable file satisfies no outcome: it is not absent, since something is there, and its
// bytes cannot be vouched for.
bool holds(const Seen* seen, const Outcome& outcome) {
  switch (outcome.kind) {
    case Kind::kAbsent:
      return seen == nullptr;
    case Kind::kFolder:
      return seen != nullptr && seen->kind == Kind::kFolder && seen->error == 0;
    case Kind::kFile:
      return seen != nullptr && seen->kind == Kind::kFile && seen->error == 0 && seen->print == outcome.bytes;
  }
  return false;
}

// Two missing items are equal, and one missing item differs from anything present. The state is
// not compared, because only one side may carry it.
bool same(const Seen* a, const Seen* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind != b->kind || a->error != b->error) return false;
  return a->kind == Kind::kFolder || a->print == b->print;
}

// "a/b/c" gives "a". Without a slash, find returns npos and the whole path comes back.
std::string topOf(const std::string& path) { return path.substr(0, path.find('/')); }

std::vector<std::string> lastOf(const std::vector<std::string>& history) {
  std::size_t from = history.size() > kHistoryShown ? history.size() - kHistoryShown : 0;
  std::vector<std::string> shown;
  if (from > 0) shown.push_back("... " + std::to_string(from) + " earlier");
  shown.insert(shown.end(), history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
  return shown;
}

}  // namespace

Snapshot snapshotOf(const std::string& root, bool states) {
  Snapshot snapshot;
  walk(root, "", states, snapshot);
  return snapshot;
}

bool sameTree(const Snapshot& a, const Snapshot& b) {
  // With equal sizes, finding each path of a in b is enough: b has no room for a path of its own.
  if (a.size() != b.size()) return false;
  for (const auto& [path, seen] : a)
    if (!same(&seen, lookup(b, path))) return false;
  return true;
}

const std::vector<std::string>& countNames() {
  static const std::vector<std::string> kNames{"lost",       "reverted",  "resurrected", "duplicated",
                                                "unexpected", "divergent", "lying"};
  return kNames;
}

Findings compare(const Snapshot& folder, const Snapshot& store, const std::vector<const Ledger*>& ledgers) {
  Findings findings;
  // Start each count at zero so that a run without problems still reports all of them.
  for (const auto& name : countNames()) findings.counts[name] = 0;
  std::map<std::string, std::set<std::string>> flagged;
  auto flag = [&](const std::string& count, const std::string& path, const std::string& detail,
                  const std::vector<std::string>& history) {
    // A path enters a count once, with the detail of its first report, so the same trouble on both
    // sides is one problem. It may still enter several counts, such as reverted and divergent.
    if (!flagged[count].insert(path).second) return;
    ++findings.counts[count];
    findings.problems.push_back({count, path, detail, lastOf(history)});
  };

  const Snapshot* sides[2] = {&folder, &store};
  const char* sideNames[2] = {"folder", "store"};
  std::map<Fingerprint, std::vector<std::string>> where[2];
  for (int s = 0; s < 2; ++s)
    for (const auto& [path, seen] : *sides[s])
      if (seen.kind == Kind::kFile && seen.error == 0) where[s][seen.print].push_back(path);

  // Which node wrote (or held earlier) some bytes: the history to show for
  // a copy of them.
  std::map<Fingerprint, std::pair<std::string, const Node*>> writer;
  std::set<std::string> covered;
  std::set<Fingerprint> written;
  for (const Ledger* ledger : ledgers) {
    written.insert(ledger->written().begin(), ledger->written().end());
    for (const auto& [path, node] : ledger->nodes()) {
      covered.insert(topOf(path));
      // An older holder only fills a gap, while a current one below replaces what is there, so the
      // result does not depend on path order. If X moved from b to a, X is credited to a, though b
      // still lists it as older.
      for (const auto& print : node.older) writer.try_emplace(print, path, &node);
      for (const auto& outcome : node.outcomes)
        if (outcome.kind == Kind::kFile) writer.insert_or_assign(outcome.bytes, std::make_pair(path, &node));
    }
  }
  auto bothSides = [&](const std::string& path) {
    return "folder: " + describe(lookup(folder, path)) + "; store: " + describe(lookup(store, path));
  };

  std::set<std::string> known;
  for (const Ledger* ledger : ledgers) {
    for (const auto& [path, node] : ledger->nodes()) {
      known.insert(path);
      // The path is already in known, so the second pass does not take it for a stranger, and the
      // last pass still compares the two sides.
      if (node.anything) continue;
      bool fine[2];
      for (int s = 0; s < 2; ++s) {
        const Seen* seen = lookup(*sides[s], path);
        // Each side may match a different possible outcome here. That passes as fine, and the last
        // pass reports the difference.
        fine[s] = std::any_of(node.outcomes.begin(), node.outcomes.end(),
                              [&](const Outcome& outcome) { return holds(seen, outcome); });
      }
      if (fine[0] && fine[1]) continue;
      std::vector<Fingerprint> targets;
      bool folderExpected = false;
      for (const auto& outcome : node.outcomes) {
        if (outcome.kind == Kind::kFile) targets.push_back(outcome.bytes);
        if (outcome.kind == Kind::kFolder) folderExpected = true;
      }
      // Being absent is all that is possible, so a side that is not fine must have something at
      // the path.
      if (targets.empty() && !folderExpected) {
        flag("resurrected", path, bothSides(path), node.history);
        continue;
      }
      // A folder has no fingerprint to search for elsewhere, so it cannot be told apart as lost or
      // duplicated.
      if (targets.empty()) {
        flag("reverted", path, "a folder that was made is missing; " + bothSides(path), node.history);
        continue;
      }
      // After an uncertain write there can be several targets, and finding one of them on either
      // side is enough not to be lost.
      bool anywhere = std::any_of(targets.begin(), targets.end(), [&](const Fingerprint& print) {
        return where[0].contains(print) || where[1].contains(print);
      });
      if (!anywhere) {
        flag("lost", path, "the last acknowledged bytes are nowhere; " + bothSides(path), node.history);
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        if (fine[s]) continue;
        // Only copies on the failing side count. If the store has old bytes at f.txt and the new
        // ones at "f (2).txt", the path is duplicated; if the new ones are only in the folder, it
        // is reverted.
        std::vector<std::string> copies;
        for (const auto& print : targets)
          if (auto it = where[s].find(print); it != where[s].end())
            for (const auto& other : it->second)
              if (other != path) copies.push_back(other);
        const Seen* seen = lookup(*sides[s], path);
        // This changes the wording of the detail, not which count the path goes to.
        bool older = seen != nullptr && seen->kind == Kind::kFile && node.older.contains(seen->print);
        std::string what = std::string("the ") + sideNames[s] + (older ? " holds an older version" : " differs");
        if (copies.empty()) {
          flag("reverted", path, what + "; " + bothSides(path), node.history);
        } else {
          flag("duplicated", path, what + ", the acknowledged bytes are at " + copies.front() + "; " + bothSides(path),
               node.history);
        }
      }
    }
  }

  // What no ledger knows.
  for (int s = 0; s < 2; ++s) {
    for (const auto& [path, seen] : *sides[s]) {
      if (known.contains(path)) continue;
      // No ledger has a path under this top folder, so the item is reported without looking at its
      // bytes.
      if (!covered.contains(topOf(path))) {
        flag("unexpected", path, bothSides(path), {});
        continue;
      }
      if (seen.kind == Kind::kFile && seen.error == 0 && written.contains(seen.print)) {
        // Bytes recorded through attempted() join the written set without touching a node, so they
        // may have no writer here.
        auto it = writer.find(seen.print);
        std::string origin = it == writer.end() ? std::string("a write that failed") : it->second.first;
        std::vector<std::string> history;
        if (it != writer.end()) history = it->second.second->history;
        flag("duplicated", path, std::string("in the ") + sideNames[s] + ", the bytes of " + origin + "; " + bothSides(path),
             history);
      } else {
        flag("unexpected", path, std::string("in the ") + sideNames[s] + "; " + bothSides(path), {});
      }
    }
  }

  // The union of both sides, so a path that only one of them has is compared too.
  std::set<std::string> paths;
  for (const auto& [path, seen] : folder) paths.insert(path);
  for (const auto& [path, seen] : store) paths.insert(path);
  auto historyOf = [&](const std::string& path) {
    for (const Ledger* ledger : ledgers)
      if (const Node* node = ledger->find(path)) return node->history;
    return std::vector<std::string>{};
  };
  for (const auto& path : paths) {
    const Seen* here = lookup(folder, path);
    const Seen* there = lookup(store, path);
    if (!same(here, there)) flag("divergent", path, bothSides(path), historyOf(path));
    // Needs a folder snapshot taken with states, since otherwise the state is empty and this never
    // holds. An unreadable file is passed over because its bytes are not known.
    if (here != nullptr && here->kind == Kind::kFile && here->error == 0 && here->state == "synced" &&
        (there == nullptr || there->kind != Kind::kFile || there->print != here->print))
      flag("lying", path, "the folder says synced; " + bothSides(path), historyOf(path));
  }
  return findings;
}

}  // namespace orvik::chaos
