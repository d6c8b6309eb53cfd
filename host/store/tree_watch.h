// What a watch of the store's tree reports while the host runs, and the
// interface of such a watch. The real one is InotifyTreeWatch
// (host/watch/inotify_tree_watch.h); tests script a fake.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace orvik::host {

// One thing that happened in the tree. Paths are relative to the store's
// folder ("a/b.txt"), never below its ".orvik".
struct TreeEvent {
  enum class Kind {
    // Something at `path` was made, removed, moved in or out of the tree,
    // or had its metadata changed.
    kChanged,
    // The contents of the file at `path` were written (or it was made empty,
    // open for writing): its writer may not be done.
    kWriting,
    // A writer of the file at `path` closed it.
    kWritten,
    // What was at `from` is now at `path`, both inside the tree: one rename.
    kMoved,
    // A folder came into the tree at `path` (made, or moved in whole) with
    // whatever it already holds.
    kTree,
    // Events were lost: anything anywhere may have changed.
    kLost,
  };
  Kind kind = Kind::kChanged;
  std::string path;
  std::string from;  // kMoved only

  friend bool operator==(const TreeEvent&, const TreeEvent&) = default;
};

// A source of tree events. Used by one thread, except wake(), which any
// thread may call.
class TreeWatch {
 public:
  virtual ~TreeWatch() = default;

  // Waits at most `timeout` for events and appends them to `out` in the
  // order they happened (it may return with none). False once the watch
  // cannot go on (its descriptor failed); true otherwise.
  [[nodiscard]] virtual bool wait(std::vector<TreeEvent>& out, std::chrono::milliseconds timeout) = 0;

  // Makes the wait in progress, or else the next one, return at once.
  virtual void wake() = 0;
};

// Events gathered into what the store takes in at once (see TreeChanges and
// Store::takeIn).
struct TreeBatch {
  // Renames inside the tree, in the order they happened: {from, to}.
  std::vector<std::pair<std::string, std::string>> moves;
  // Paths to compare with the database, named as they are after the moves;
  // a folder new to the database is taken in with everything it holds.
  std::vector<std::string> paths;
  // Folders to compare with the database with everything below them.
  std::vector<std::string> trees;
  // Compare the whole tree.
  bool everything = false;
  // Files still being written: the comparison of a folder that holds one
  // leaves it alone; it comes in a later batch, once written.
  std::vector<std::string> unsettled;

  [[nodiscard]] bool empty() const { return moves.empty() && paths.empty() && trees.empty() && !everything; }
};

}  // namespace orvik::host
