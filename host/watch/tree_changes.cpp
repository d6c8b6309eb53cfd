/*
 * Holds back changed paths until they settle and releases them in batches. Events enter through
 * add, which keeps one entry per path with its first and last times; take removes the entries that
 * are ready, and later and again put back what could not be used, with a pause. The caller sleeps
 * until due, then calls take, which applies the same test.
 */
#include "host/watch/tree_changes.h"

#include <algorithm>

namespace orvik::host {
namespace {

bool atOrBelow(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

TreeChanges::Entry& TreeChanges::touch(const std::string& path, Clock::time_point now) {
  auto [it, made] = paths_.try_emplace(path);
  if (made) it->second.first = now;
  it->second.last = now;
  return it->second;
}

void TreeChanges::carry(const std::string& from, const std::string& to) {
  if (from == to) return;
  std::vector<std::pair<std::string, Entry>> moved;
  for (auto it = paths_.lower_bound(from); it != paths_.end() && it->first.starts_with(from);) {
    // Names such as "Docs-old" sort between "Docs" and "Docs/a", so the loop skips them and goes
    // on instead of stopping.
    if (!atOrBelow(it->first, from)) {
      ++it;
      continue;
    }
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = paths_.erase(it);
  }
  for (auto& [path, entry] : moved) {
    auto [it, made] = paths_.try_emplace(path, entry);
    if (made) continue;
    // Something already waited under the new name: the two merge.
    Entry& there = it->second;
    // The earlier first time keeps the limit on the total wait where it was; the later of the
    // other times keeps the longer pause.
    there.first = std::min(there.first, entry.first);
    there.last = std::max(there.last, entry.last);
    there.notBefore = std::max(there.notBefore, entry.notBefore);
    there.writing = there.writing || entry.writing;
    there.tree = there.tree || entry.tree;
  }
}

void TreeChanges::add(const TreeEvent& event, Clock::time_point now) {
  lastEvent_ = now;
  switch (event.kind) {
    case TreeEvent::Kind::kChanged:
      touch(event.path, now);
      break;
    case TreeEvent::Kind::kWriting:
      touch(event.path, now).writing = true;
      break;
    case TreeEvent::Kind::kWritten: {
      // Whole now: from here on it waits only for the tree to be quiet.
      Entry& entry = touch(event.path, now);
      entry.writing = false;
      // A copy begun at 0 ms and closed at 3010 would otherwise be past first + longest (1000) and
      // ready at once; restarted, it is ready at 3160 by default.
      entry.first = now;
      break;
    }
    case TreeEvent::Kind::kTree:
      touch(event.path, now).tree = true;
      break;
    case TreeEvent::Kind::kMoved:
      // This runs before the source is touched below, or the fresh entry for the old name would be
      // carried away too.
      carry(event.from, event.path);
      moves_.emplace_back(event.from, event.path);
      // Both ends are compared too: the rename may not be one the store can
      // follow (its source was never taken in), and the file may have been
      // written on its way.
      touch(event.from, now);
      touch(event.path, now);
      break;
    case TreeEvent::Kind::kLost:
      if (!everything_) everything_ = Entry{now, now, {}, false, true};
      everything_->last = now;
      break;
  }
}

void TreeChanges::later(const std::vector<std::string>& paths, Clock::time_point now) {
  for (const auto& path : paths) {
    Entry& entry = touch(path, now);
    entry.notBefore = now + timing_.retry;
  }
}

void TreeChanges::again(TreeBatch batch, Clock::time_point now) {
  const auto notBefore = now + timing_.retry;
  // Renames have no pause of their own: they leave with the next batch, whichever path releases
  // it. The unsettled paths need no restoring, as take left their entries in place.
  batch.moves.insert(batch.moves.end(), moves_.begin(), moves_.end());
  moves_ = std::move(batch.moves);
  for (const auto& path : batch.paths) touch(path, now).notBefore = notBefore;
  for (const auto& path : batch.trees) {
    Entry& entry = touch(path, now);
    entry.tree = true;
    entry.notBefore = notBefore;
  }
  if (batch.everything) {
    if (!everything_) everything_ = Entry{now, now, {}, false, true};
    everything_->notBefore = notBefore;
  }
}

TreeChanges::Clock::time_point TreeChanges::readyAt(const Entry& entry) const {
  const auto settled = entry.writing ? std::min(entry.last + timing_.writeQuiet, entry.first + timing_.writeLongest)
                                     : std::min(entry.last + timing_.quiet, entry.first + timing_.longest);
  return std::max(settled, entry.notBefore);
}

TreeChanges::Clock::time_point TreeChanges::goesAt(const Entry& entry) const {
  // With default timing, a file changed at 100 ms during constant writes elsewhere is ready at 250
  // but goes at 1100, when its own limit ends the wait for quiet.
  return std::max(readyAt(entry), std::min(lastEvent_ + timing_.quiet, entry.first + timing_.longest));
}

TreeChanges::Clock::time_point TreeChanges::due() const {
  auto due = Clock::time_point::max();
  for (const auto& [path, entry] : paths_) due = std::min(due, goesAt(entry));
  if (everything_) due = std::min(due, goesAt(*everything_));
  return due;
}

std::optional<TreeBatch> TreeChanges::take(Clock::time_point now) {
  if (due() > now) return std::nullopt;
  TreeBatch batch;
  batch.moves = std::move(moves_);
  moves_.clear();
  for (auto it = paths_.begin(); it != paths_.end();) {
    // One entry that is due opens the batch, and others that are merely ready go along. Of those
    // left behind, only files being written are named; paths in a retry pause are not.
    if (readyAt(it->second) > now) {
      if (it->second.writing) batch.unsettled.push_back(it->first);
      ++it;
      continue;
    }
    (it->second.tree ? batch.trees : batch.paths).push_back(it->first);
    it = paths_.erase(it);
  }
  if (everything_ && readyAt(*everything_) <= now) {
    batch.everything = true;
    everything_.reset();
  }
  return batch;
}

}  // namespace orvik::host
