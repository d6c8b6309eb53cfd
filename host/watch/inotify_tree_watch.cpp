#include "host/watch/inotify_tree_watch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <span>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/posix/descriptor_io.h"
#include "platform/posix/posix_clock.h"

namespace orvik::host {
namespace {

constexpr std::string_view kMetaDir = ".orvik";
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
// Folders deeper than this are not watched: no path the store serves is
// that deep (PATH_MAX holds at most half as many names).
constexpr std::size_t kMaxDepth = 2048;
// Reads of the queue per wait, so that a stream of events (a large file
// being written) cannot keep a wait from returning.
constexpr int kReadsPerWait = 64;
constexpr auto kRewatchPause = std::chrono::seconds(30);

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

int openFolderAt(int at, const std::string& name) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Result<std::unique_ptr<InotifyTreeWatch>> InotifyTreeWatch::open(const std::string& directory) {
  std::unique_ptr<InotifyTreeWatch> watch(new InotifyTreeWatch(directory));
  watch->inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch->inotify_.valid()) return std::unexpected(posixError(errno, "inotify_init1"));
  auto wake = openPipe(true);
  if (!wake) return std::unexpected(wake.error());
  watch->wake_ = std::move(*wake);
  Descriptor root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(posixError(errno, "open " + directory));
  watch->root_ = Descriptor(::dup(root.get()));
  if (!watch->root_.valid()) return std::unexpected(posixError(errno, "dup"));
  watch->watchTree(std::move(root), -1, "", nullptr);
  if (watch->rootWd_ < 0) return std::unexpected(posixError(watch->rootError_, "inotify_add_watch " + directory));
  watch->lastRewatch_ = orvik::realClock().now();
  return watch;
}

InotifyTreeWatch::~InotifyTreeWatch() = default;

void InotifyTreeWatch::wake() {
  // A full pipe already wakes the waiter.
  (void)writeSome(wake_.writeEnd.get(), "x");
}

int InotifyTreeWatch::addWatch(int fd) {
  // The descriptor's own name in /proc: the path is short whatever the
  // folder's depth, and it is the folder opened, not what a link names.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kMask);
  if (wd < 0) {
    rootError_ = errno;
    // ENOSPC: the user's limit of watches; the folders are tried again later.
    if (errno == ENOSPC || errno == ENOMEM) incomplete_ = true;
  }
  return wd;
}

void InotifyTreeWatch::place(int wd, int parent, const std::string& name) {
  if (auto it = nodes_.find(wd); it != nodes_.end()) {
    auto old = children_.find({it->second.parent, it->second.name});
    if (old != children_.end() && old->second == wd) children_.erase(old);
  }
  nodes_[wd] = Node{parent, name};
  if (parent >= 0) children_[{parent, name}] = wd;
}

void InotifyTreeWatch::watchTree(Descriptor fd, int parent, const std::string& name, std::vector<int>* seen) {
  const int top = addWatch(fd.get());
  if (top < 0) return;
  if (parent < 0) rootWd_ = top;
  place(top, parent, name);
  if (seen != nullptr) seen->push_back(top);
  // Depth first, one open descriptor per level: a wide folder does not open
  // all of its sub-folders at once.
  struct Frame {
    Descriptor fd;
    int wd;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(fd), top, {}, 0});
  stack.back().names = namesIn(stack.back().fd.get(), true);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string child = frame.names[frame.next++];
    if (frame.wd == rootWd_ && child == kMetaDir) continue;
    Descriptor folder(openFolderAt(frame.fd.get(), child));
    if (!folder.valid()) {
      if (errno == EMFILE || errno == ENFILE) incomplete_ = true;
      continue;
    }
    const int wd = addWatch(folder.get());
    if (wd < 0) continue;
    place(wd, frame.wd, child);
    if (seen != nullptr) seen->push_back(wd);
    if (stack.size() >= kMaxDepth) continue;
    Frame next{std::move(folder), wd, {}, 0};
    next.names = namesIn(next.fd.get(), true);
    stack.push_back(std::move(next));
  }
}

void InotifyTreeWatch::watchChild(int parent, const std::string& name) {
  auto path = pathOf(parent);
  if (!path) return;
  Descriptor at;
  if (openFolderPath(posixStoreDisk(), root_.get(), *path, at) != 0) return;
  Descriptor folder(openFolderAt(at.get(), name));
  // Gone again already: its removal has its own event.
  if (!folder.valid()) return;
  watchTree(std::move(folder), parent, name, nullptr);
}

void InotifyTreeWatch::forget(int wd, bool removeSelf) {
  std::vector<std::pair<int, bool>> stack{{wd, removeSelf}};
  while (!stack.empty()) {
    auto [current, remove] = stack.back();
    stack.pop_back();
    auto node = nodes_.find(current);
    if (node == nodes_.end()) continue;
    for (auto it = children_.lower_bound({current, std::string()}); it != children_.end() && it->first.first == current;
         ++it) {
      stack.emplace_back(it->second, true);
    }
    auto key = children_.find({node->second.parent, node->second.name});
    if (key != children_.end() && key->second == current) children_.erase(key);
    for (auto it = children_.lower_bound({current, std::string()}); it != children_.end() && it->first.first == current;) {
      it = children_.erase(it);
    }
    nodes_.erase(node);
    // A watch the kernel dropped itself (IN_IGNORED) needs no removal.
    if (remove) (void)::inotify_rm_watch(inotify_.get(), current);
  }
}

std::optional<std::string> InotifyTreeWatch::pathOf(int wd) const {
  std::vector<const std::string*> names;
  for (std::size_t steps = 0; wd != rootWd_; ++steps) {
    auto it = nodes_.find(wd);
    if (it == nodes_.end() || steps > nodes_.size()) return std::nullopt;
    names.push_back(&it->second.name);
    wd = it->second.parent;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path = join(path, **it);
  return path;
}

void InotifyTreeWatch::handle(const inotify_event& event, std::vector<TreeEvent>& out, bool& lost) {
  using Kind = TreeEvent::Kind;
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    lost = true;
    return;
  }
  // The second half of a rename comes right behind the first: any other
  // event means that the first half's partner is not coming, and the thing
  // left the tree before whatever this event tells (which may be about the
  // folder that left, in its new place outside).
  if (!departures_.empty() && ((event.mask & IN_MOVED_TO) == 0 || !departures_.contains(event.cookie))) {
    settleDepartures(out);
  }
  if (!nodes_.contains(event.wd)) return;
  if ((event.mask & IN_IGNORED) != 0) {
    forget(event.wd, false);
    return;
  }
  // Events about a watched folder itself are told by its parent's events.
  if (event.len == 0) return;
  const std::string name(event.name, ::strnlen(event.name, event.len));
  if (event.wd == rootWd_ && name == kMetaDir) return;
  auto base = pathOf(event.wd);
  if (!base) return;
  const std::string path = join(*base, name);
  const bool folder = (event.mask & IN_ISDIR) != 0;
  // A folder that came in is watched, with everything below it, before it
  // is told; a file is told as `fileKind`.
  auto arrived = [&](Kind fileKind) {
    if (folder) watchChild(event.wd, name);
    out.push_back({folder ? Kind::kTree : fileKind, path, {}});
  };
  auto childWatch = [&](int parent, const std::string& child) {
    auto it = children_.find({parent, child});
    return it == children_.end() ? -1 : it->second;
  };

  if ((event.mask & IN_MOVED_FROM) != 0) {
    departures_[event.cookie] = Departure{path, folder, folder ? childWatch(event.wd, name) : -1};
    return;
  }
  if ((event.mask & IN_MOVED_TO) != 0) {
    if (auto it = departures_.find(event.cookie); it != departures_.end()) {
      Departure departure = std::move(it->second);
      departures_.erase(it);
      out.push_back({Kind::kMoved, path, departure.path});
      if (folder) {
        // The watches go along with the folder, under its new name.
        if (departure.child >= 0 && nodes_.contains(departure.child)) {
          place(departure.child, event.wd, name);
        } else {
          watchChild(event.wd, name);
        }
      }
      return;
    }
    arrived(Kind::kChanged);
    return;
  }
  if ((event.mask & IN_CREATE) != 0) {
    // A file made by a writer's open, most likely: it is whole once closed.
    arrived(Kind::kWriting);
    return;
  }
  if ((event.mask & IN_DELETE) != 0) {
    if (folder) {
      if (int child = childWatch(event.wd, name); child >= 0) forget(child, true);
    }
    out.push_back({Kind::kChanged, path, {}});
    return;
  }
  if ((event.mask & IN_MODIFY) != 0) {
    out.push_back({Kind::kWriting, path, {}});
  } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
    out.push_back({Kind::kWritten, path, {}});
  } else if ((event.mask & IN_ATTRIB) != 0) {
    out.push_back({Kind::kChanged, path, {}});
  }
}

bool InotifyTreeWatch::drain(std::vector<TreeEvent>& out, bool& lost) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (int reads = 0; reads < kReadsPerWait; ++reads) {
    const ssize_t n = readSome(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      handle(*event, out, lost);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return true;
}

void InotifyTreeWatch::settleDepartures(std::vector<TreeEvent>& out) {
  for (auto& [cookie, departure] : departures_) {
    // Left the tree: gone, as far as the store is concerned.
    out.push_back({TreeEvent::Kind::kChanged, departure.path, {}});
    if (departure.child >= 0) {
      auto node = nodes_.find(departure.child);
      if (node != nodes_.end()) forget(departure.child, true);
    }
  }
  departures_.clear();
}

void InotifyTreeWatch::rewatch() {
  lastRewatch_ = orvik::realClock().now();
  incomplete_ = false;
  Descriptor root(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return;
  std::vector<int> seen;
  watchTree(std::move(root), -1, "", &seen);
  const std::set<int> found(seen.begin(), seen.end());
  std::vector<int> stale;
  for (const auto& [wd, node] : nodes_) {
    if (!found.contains(wd)) stale.push_back(wd);
  }
  for (int wd : stale) {
    nodes_.erase(wd);
    (void)::inotify_rm_watch(inotify_.get(), wd);
  }
  // The names of the watches found are the ones just placed.
  children_.clear();
  for (const auto& [wd, node] : nodes_) {
    if (node.parent >= 0) children_[{node.parent, node.name}] = wd;
  }
}

bool InotifyTreeWatch::wait(std::vector<TreeEvent>& out, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.readEnd.get(), POLLIN, 0}};
  const int ready = pollFor(fds, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
  if (ready < 0) return false;
  if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
    char bytes[64];
    while (readSome(wake_.readEnd.get(), bytes, sizeof bytes) > 0) {
    }
  }
  bool lost = false;
  if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    if (!drain(out, lost)) return false;
    // The second half of a rename is queued right behind the first; when a
    // read ended between the two, it is a moment away.
    for (int tries = 0; tries < 4 && !departures_.empty(); ++tries) {
      pollfd more{inotify_.get(), POLLIN, 0};
      if (pollFor(std::span(&more, 1), 5) <= 0) break;
      if (!drain(out, lost)) return false;
    }
    settleDepartures(out);
  }
  if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if (!lost && incomplete_ && orvik::realClock().now() - lastRewatch_ >= kRewatchPause) lost = true;
  if (lost) {
    settleDepartures(out);
    rewatch();
    out.push_back({TreeEvent::Kind::kLost, {}, {}});
  }
  return true;
}

}  // namespace orvik::host
