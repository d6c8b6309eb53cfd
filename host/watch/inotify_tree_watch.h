// The watch of the store's tree on Linux: inotify, one watch per folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/store/store_disk.h"
#include "host/store/tree_watch.h"
#include "base/error.h"
#include "platform/posix/descriptor_io.h"

namespace orvik::host {

// Watches every folder of the tree below `directory` except the store's own
// ".orvik", and turns what inotify says into TreeEvents:
//
// - A folder made or moved in is watched at once, then listed, and its
//   sub-folders likewise, all before its kTree event is given: whatever is
//   made in it meanwhile is either seen by the listing (and so by the
//   comparison of the tree) or gives its own event, or both.
// - The two halves of a rename (IN_MOVED_FROM, IN_MOVED_TO with the same
//   cookie) become one kMoved, and the watches of a renamed folder follow it
//   under its new name. The kernel queues the two halves one behind the
//   other: a first half followed by any other event (or by nothing for a
//   few milliseconds) is a move out of the tree (kChanged, and the watches
//   of a folder that left are dropped), a second half without a first a
//   move into it (kTree for a folder, kChanged for a file).
// - IN_Q_OVERFLOW (the kernel dropped events) gives kLost, after every
//   folder of the tree has been walked again, so that folders made or renamed
//   while events were lost are watched under their names. So does the
//   kernel's limit on watches (max_user_watches): the folders it refused are
//   tried again, and the whole tree compared, every 30 seconds until all are
//   watched.
//
// Watches are added through "/proc/self/fd/N" of a descriptor opened
// without following links, folder by folder, so that no path is ever longer
// than one name and no link leads the watch out of the tree.
class InotifyTreeWatch final : public TreeWatch {
 public:
  [[nodiscard]] static Result<std::unique_ptr<InotifyTreeWatch>> open(const std::string& directory);
  ~InotifyTreeWatch() override;
  InotifyTreeWatch(const InotifyTreeWatch&) = delete;
  InotifyTreeWatch& operator=(const InotifyTreeWatch&) = delete;

  [[nodiscard]] bool wait(std::vector<TreeEvent>& out, std::chrono::milliseconds timeout) override;
  void wake() override;

  // The number of folders watched. For tests and diagnostics.
  [[nodiscard]] std::size_t watched() const { return nodes_.size(); }

 private:
  explicit InotifyTreeWatch(std::string directory) : directory_(std::move(directory)) {}

  // A watched folder: its watch's parent (-1 for the root) and its name there.
  struct Node {
    int parent = -1;
    std::string name;
  };
  // A rename's first half, waiting for its second.
  struct Departure {
    std::string path;
    bool folder = false;
    int child = -1;  // the watch of a folder that left, -1 for none
  };

  // Watches the folder open at `fd`, which is `name` in the watched folder
  // `parent`, and every folder below it. `seen`, when given, collects the
  // watches found.
  void watchTree(Descriptor fd, int parent, const std::string& name, std::vector<int>* seen);
  // Watches the folder `name` inside the watched folder `parent` and below.
  void watchChild(int parent, const std::string& name);
  int addWatch(int fd);
  void place(int wd, int parent, const std::string& name);
  // Forgets a watch and every watch below it; with remove, tells the kernel.
  void forget(int wd, bool remove);
  [[nodiscard]] std::optional<std::string> pathOf(int wd) const;
  // Reads and handles whatever is queued; false when the descriptor failed.
  bool drain(std::vector<TreeEvent>& out, bool& lost);
  void handle(const inotify_event& event, std::vector<TreeEvent>& out, bool& lost);
  void settleDepartures(std::vector<TreeEvent>& out);
  // Walks the whole tree again, watching what is not watched and dropping
  // watches of folders no longer there.
  void rewatch();

  std::string directory_;
  Descriptor root_;  // the tree's folder, for the paths of new folders
  Descriptor inotify_;
  int rootError_ = 0;  // why the last watch could not be added
  Pipe wake_;
  int rootWd_ = -1;
  std::unordered_map<int, Node> nodes_;
  std::map<std::pair<int, std::string>, int> children_;
  std::map<std::uint32_t, Departure> departures_;
  bool incomplete_ = false;  // some folder could not be watched
  std::chrono::steady_clock::time_point lastRewatch_;
};

}  // namespace orvik::host
