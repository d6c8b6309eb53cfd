// Gathers the events of a watch of the store's tree into batches for the
// store to take in: a burst of changes becomes one batch, and a file that is
// still being written waits until it is whole.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/store/tree_watch.h"

namespace orvik::host {

// How long TreeChanges holds paths back; see there.
struct TreeTiming {
  std::chrono::milliseconds quiet{150};
  std::chrono::milliseconds longest{1000};
  std::chrono::milliseconds writeQuiet{2000};
  std::chrono::milliseconds writeLongest{300000};
  // How long a path that the store gave back waits before it is tried
  // again (its own disk steps are not done yet).
  std::chrono::milliseconds retry{1000};
};

// A path becomes ready once nothing has happened to it for `quiet`, or, for
// a file being written (kWriting without a later kWritten), once it was
// closed and then quiet, or once no write came for `writeQuiet` (a writer
// that stalls, or a file made by other means than a writer's open). A path
// that keeps changing is ready anyway `longest` (a file being written:
// `writeLongest`) after its first change.
//
// take() gives a batch when some path is ready and either the whole tree has
// been quiet for `quiet` or a ready path has waited `longest`: a burst (a
// hundred files copied at once) goes into one batch, and a steady stream of
// changes elsewhere holds nothing back for longer than `longest`. The batch
// holds every ready path, every rename seen so far, in order, and names the
// paths still being written, which stay behind.
//
// A rename carries the paths waiting below its source over to its target,
// so that every waiting path is named as it is on disk now. kLost asks for
// the whole tree to be compared.
//
// Not thread-safe: one thread adds and takes.
class TreeChanges {
 public:
  using Clock = std::chrono::steady_clock;
  using Timing = TreeTiming;

  TreeChanges() = default;
  explicit TreeChanges(Timing timing) : timing_(timing) {}

  void add(const TreeEvent& event, Clock::time_point now);

  // Paths the store gave back: tried again `retry` from now.
  void later(const std::vector<std::string>& paths, Clock::time_point now);

  // A batch the store could not take in at all: everything in it again,
  // `retry` from now, its renames before any seen since.
  void again(TreeBatch batch, Clock::time_point now);

  // The batch ready at `now`, if any.
  [[nodiscard]] std::optional<TreeBatch> take(Clock::time_point now);

  // The earliest time at which take() may give a batch; Clock::time_point::max()
  // when nothing waits.
  [[nodiscard]] Clock::time_point due() const;

  [[nodiscard]] bool idle() const { return paths_.empty() && !everything_ && moves_.empty(); }

 private:
  struct Entry {
    Clock::time_point first;
    Clock::time_point last;
    Clock::time_point notBefore;
    bool writing = false;
    bool tree = false;
  };
  Entry& touch(const std::string& path, Clock::time_point now);
  [[nodiscard]] Clock::time_point readyAt(const Entry& entry) const;
  // When a ready entry lets a batch go: the tree quiet, or the entry waited long.
  [[nodiscard]] Clock::time_point goesAt(const Entry& entry) const;
  void carry(const std::string& from, const std::string& to);

  Timing timing_;
  std::map<std::string, Entry> paths_;
  std::optional<Entry> everything_;
  std::vector<std::pair<std::string, std::string>> moves_;
  Clock::time_point lastEvent_{};
};

}  // namespace orvik::host
