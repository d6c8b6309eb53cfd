// The end of a chaos run: what the folder and the store hold, compared with
// each other and with the writers' ledgers.
//
// The counts, each of paths:
//  - lost: a path's last acknowledged bytes are in no file of the folder or
//    the store, under any name;
//  - reverted: they are somewhere, but the folder or the store holds at the
//    path an older version, other bytes or nothing, and no other file on
//    that side holds them;
//  - resurrected: a path its writer deleted (or renamed away) with nothing
//    made there since is there again;
//  - duplicated: a file the ledger does not know holding bytes some writer
//    wrote (a "f (2).txt" beside "f.txt", a conflict copy when only one side
//    changed), or a path holding older bytes while the newer are in such a
//    copy;
//  - unexpected: a file or folder the ledger does not know whose bytes no
//    writer wrote;
//  - divergent: the folder and the store differ at the path (one has it,
//    the other not, or other bytes or another kind);
//  - lying: the folder's user.orvik.state says "synced" while the store
//    does not hold the bytes the folder shows.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/chaos/ledger.h"

namespace orvik::chaos {

struct Seen {
  Kind kind = Kind::kFile;
  std::string bytes;
  Fingerprint print;
  int error = 0;      // a file that could not be read, or a special file
  std::string state;  // the folder's user.orvik.state ("-" when none)
};
using Snapshot = std::map<std::string, Seen>;

// Everything under root, by path relative to it; the store's own ".orvik"
// is left out. With states, each item's user.orvik.state is read first.
[[nodiscard]] Snapshot snapshotOf(const std::string& root, bool states);

// Whether both hold the same paths, kinds and bytes.
[[nodiscard]] bool sameTree(const Snapshot& a, const Snapshot& b);

struct Problem {
  std::string count;  // "lost", "reverted", ...
  std::string path;
  std::string detail;
  std::vector<std::string> history;
};

struct Findings {
  std::map<std::string, long> counts;
  std::vector<Problem> problems;
};

// spaces: the top folders the ledgers cover (each ledger's own, keyed by
// the folder's name).
[[nodiscard]] Findings compare(const Snapshot& folder, const Snapshot& store, const std::vector<const Ledger*>& ledgers);

// The order in which the counts are printed.
[[nodiscard]] const std::vector<std::string>& countNames();

}  // namespace orvik::chaos
