/*
 * Picks random file operations by weight and runs them as plain system calls, keeping a ledger of
 * what each path must or may hold afterwards. An operation takes its target from the ledger,
 * computes the contents it expects, makes the calls, and only then records the result, so the
 * ledger is both the record and the source of the next choice. Success is recorded as certain; a
 * failure is recorded as uncertain, with the outcomes the interrupted call may have left, because
 * an error does not prove that nothing happened. When no path fits, a method falls back to another
 * operation.
 */
#include "bench/chaos/workload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace orvik::chaos {
namespace {

// Above this a write takes several requests of the kernel's, and a write cut
// short may leave any prefix behind.
constexpr std::size_t kOneRequest = 128 * 1024;
// A writer keeps about this many files, so that every kind of operation
// keeps finding some.
constexpr std::size_t kFilesKept = 30;
// Counted in slashes of the ledger path: "w1/a/b/c" has three and may still get children, while a
// folder with four is no longer picked as a parent.
constexpr std::size_t kDeepest = 4;

std::string errorName(int error) {
  // The GNU function returns null for an error number it does not know, so the plain number stands
  // in for the name.
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension: "f3.txt" gives ".txt", ".profile"
  // gives nothing, and ".f3.txt.tmp" gives ".tmp".
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

// Returns 0 once every byte was accepted, else the error number. A short write continues with the
// rest, so an error can come after part of the data has already gone out.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno; reporting EIO ends the loop, which would otherwise
    // spin on the same bytes.
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The result counts as part of the operation: a file system may report a failed write only at
// close, so callers record success only after this returned 0.
int closeOf(int fd) { return ::close(fd) == 0 ? 0 : errno; }

Outcome fileOf(std::string_view bytes) { return {Kind::kFile, fingerprintOf(bytes)}; }
const Outcome kAbsent{};
const Outcome kFolder{Kind::kFolder, {}};

// Where a sequence of steps on one descriptor stopped: the step and its
// error, or nothing.
struct Stopped {
  // Set together with a nonzero error; the error alone decides whether the sequence counts as
  // stopped. Callers keep the first failure and let a later close error go.
  std::string step;
  int error = 0;
  explicit operator bool() const { return error != 0; }
  [[nodiscard]] std::string text() const { return step + " " + errorName(error); }
};

}  // namespace

// The ledger and the generator are built from options_, not from the moved-from parameter, so
// options_ has to stay declared before them in the class. Recording the writer's folder gives the
// first operations a parent to work in.
Writer::Writer(WriterOptions options)
    : options_(std::move(options)), ledger_(options_.who, options_.start), random_(options_.seed) {
  ledger_.folder(options_.space, "the writer's folder, made before the run");
}

void Writer::run() {
  // Stop is looked at between operations only, so one that has begun still runs to its ledger
  // entry. Failed operations are counted and paused after like the others.
  while (!options_.stop->load()) {
    step();
    ++operations_;
    int pause = std::uniform_int_distribution<int>(0, options_.pause)(random_);
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

void Writer::failed(int error) {
  // A dead mount fails everything at once: no point in spinning on it.
  if (error == ENOTCONN || error == ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Counts paths that may hold a file, including those left uncertain by a failure.
std::size_t Writer::liveFiles() const {
  std::size_t files = 0;
  for (const auto& [path, node] : ledger_.nodes())
    if (node.mayBe(Kind::kFile)) ++files;
  return files;
}

void Writer::step() {
  // Weights: create, rewrite, append, truncate, fsync, rename, move into a
  // new folder, mkdir, rmdir, rm, editor's save, append held open.
  std::vector<int> weights{14, 10, 12, 5, 8, 8, 5, 4, 4, 10, 10, 4};
  // From 30 files on, creating drops from 14 of 94 to 2 of 102 and removing rises from 10 of 94 to
  // 30 of 102, which pulls the number down again without stopping either. The positions in weights
  // must match the case numbers below.
  if (liveFiles() >= kFilesKept) {
    weights[0] = 2;
    weights[9] = 30;
  }
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  switch (pick(random_)) {
    case 0: return create();
    case 1: return rewrite();
    case 2: return append();
    case 3: return truncate();
    case 4: return appendWithFsync();
    case 5: return rename();
    case 6: return moveIntoNewFolder();
    case 7: return makeFolder();
    case 8: return removeFolder();
    case 9: return remove();
    case 10: return editorSave();
    default: return appendHeldOpen();
  }
}

// The counter only grows and is shared with newBytes, so a writer never gives out the same name
// twice: "f7" may be followed by "r9".
std::string Writer::newName(const std::string& stem) { return stem + std::to_string(++counter_); }

// The first line carries the writer, a fresh number and the path, so two writes differ even at
// equal size and a fingerprint tells which one a file holds. That line is never cut: asked for 16
// bytes, the result is as long as the line itself.
std::string Writer::newBytes(const std::string& path, std::size_t size) {
  std::string bytes = "chaos " + options_.who + " #" + std::to_string(++counter_) + " " + path + "\n";
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  // The array has 37 characters and a terminating zero, so sizeof is 38 and the last usable index
  // is 36.
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  while (bytes.size() < size) bytes.push_back(bytes.size() % 64 == 63 ? '\n' : kLetters[letter(random_)]);
  return bytes;
}

// Mostly small files, some of tens of KiB, now and then one of up to a MiB
// whose upload takes long enough for a kill to fall inside it.
static std::size_t sizeFor(std::mt19937_64& random) {
  // 70 in 100 are up to 2 KiB, 25 are up to 64 KiB and 5 are from 256 KiB to 1 MiB. Only the last
  // group exceeds kOneRequest, and so only it is recorded as possibly cut at any length.
  int kind = std::uniform_int_distribution<int>(0, 99)(random);
  if (kind < 70) return std::uniform_int_distribution<std::size_t>(16, 2048)(random);
  if (kind < 95) return std::uniform_int_distribution<std::size_t>(2048, 64 * 1024)(random);
  return std::uniform_int_distribution<std::size_t>(256 * 1024, 1024 * 1024)(random);
}

// Folders whose existence is in doubt are left out, so that a failure of the operation does not
// come from a missing parent.
std::string Writer::someFolder() {
  std::vector<std::string> folders;
  for (const auto& [path, node] : ledger_.nodes()) {
    if (!node.certainly(Kind::kFolder)) continue;
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= kDeepest) continue;
    folders.push_back(path);
  }
  if (folders.empty()) return options_.space;
  // The writer's own folder half the time, so that it stays the busiest.
  if (std::uniform_int_distribution<int>(0, 1)(random_) == 0) return options_.space;
  return folders[std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(random_)];
}

std::string Writer::someFile(bool certainOnly) {
  std::vector<std::string> files;
  for (const auto& [path, node] : ledger_.nodes()) {
    // With certainOnly the ledger's bytes can be relied on to compute the next contents. Without
    // it, a file that may be absent is accepted too, but not a path that may be a folder.
    bool fits = certainOnly ? node.certainly(Kind::kFile) : node.mayBe(Kind::kFile) && !node.mayBe(Kind::kFolder);
    if (fits) files.push_back(path);
  }
  if (files.empty()) return {};
  return files[std::uniform_int_distribution<std::size_t>(0, files.size() - 1)(random_)];
}

void Writer::create() {
  static const std::vector<std::string> kExtensions{".txt", ".md", ".bin", ""};
  std::string ext = kExtensions[std::uniform_int_distribution<std::size_t>(0, kExtensions.size() - 1)(random_)];
  std::string path = someFolder() + "/" + newName("f") + ext;
  std::string bytes = newBytes(path, sizeFor(random_));
  Stopped stopped;
  // O_EXCL fits a name that was never used before: an existing file here is an error and is not
  // overwritten.
  int fd = ::open(full(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    stopped = {"open", errno};
  } else {
    if (int e = writeAll(fd, bytes)) stopped = {"write", e};
    int closed = closeOf(fd);
    if (!stopped && closed != 0) stopped = {"close", closed};
  }
  if (!stopped) return ledger_.file(path, bytes, "create (close)");
  ledger_.attempted(bytes);
  // The file may be empty if open took effect but the data did not arrive, or complete if only the
  // answer was lost. Above kOneRequest, any prefix in between is possible as well.
  ledger_.uncertain(path, {fileOf(""), fileOf(bytes)}, bytes.size() > kOneRequest, "create failed at " + stopped.text());
  failed(stopped.error);
}

void Writer::rewrite() {
  std::string path = someFile(false);
  if (path.empty()) return create();
  std::string bytes = newBytes(path, sizeFor(random_));
  Stopped stopped;
  // The chosen file may turn out to be absent, hence O_CREAT. O_TRUNC empties it before the new
  // data arrives, which is why the empty file is among the outcomes of a failure.
  int fd = ::open(full(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    stopped = {"open", errno};
  } else {
    if (int e = writeAll(fd, bytes)) stopped = {"write", e};
    int closed = closeOf(fd);
    if (!stopped && closed != 0) stopped = {"close", closed};
  }
  if (!stopped) return ledger_.file(path, bytes, "rewrite (O_TRUNC, close)");
  ledger_.attempted(bytes);
  ledger_.uncertain(path, {fileOf(""), fileOf(bytes)}, bytes.size() > kOneRequest,
                    "rewrite failed at " + stopped.text());
  failed(stopped.error);
}

void Writer::append() {
  std::string path = someFile(true);
  if (path.empty()) return create();
  // The expected result is built on these bytes, so the file has to be a certain one. They are
  // copied because the ledger entry is replaced later.
  std::string before = ledger_.find(path)->bytes;
  std::string chunk = newBytes(path, std::uniform_int_distribution<std::size_t>(16, 2048)(random_));
  std::string after = before + chunk;
  Stopped stopped;
  int fd = ::open(full(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    stopped = {"open", errno};
  } else {
    if (int e = writeAll(fd, chunk)) stopped = {"write", e};
    int closed = closeOf(fd);
    if (!stopped && closed != 0) stopped = {"close", closed};
  }
  if (!stopped) return ledger_.file(path, after, "append +" + std::to_string(chunk.size()) + " B (close)");
  ledger_.attempted(after);
  // The chunk is about 2 KiB at most and fits one request, so no partial append is listed.
  ledger_.uncertain(path, {fileOf(after)}, false, "append failed at " + stopped.text());
  failed(stopped.error);
}

void Writer::truncate() {
  std::string path = someFile(true);
  if (path.empty()) return create();
  std::string before = ledger_.find(path)->bytes;
  // An empty file cannot be shortened, and size() - 1 below would wrap around to a huge bound.
  if (before.empty()) return append();
  // Strictly below the current size, so the file shrinks each time: 100 bytes may become anything
  // from 0 to 99.
  std::size_t length = std::uniform_int_distribution<std::size_t>(0, before.size() - 1)(random_);
  std::string after = before.substr(0, length);
  Stopped stopped;
  int fd = ::open(full(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    stopped = {"open", errno};
  } else {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) stopped = {"ftruncate", errno};
    int closed = closeOf(fd);
    if (!stopped && closed != 0) stopped = {"close", closed};
  }
  if (!stopped) return ledger_.file(path, after, "truncate to " + std::to_string(length) + " B (close)");
  ledger_.uncertain(path, {fileOf(after)}, false, "truncate failed at " + stopped.text());
  failed(stopped.error);
}

// Tests that data is kept from the fsync on, not just from the close, by appending twice through
// one descriptor and recording each part separately.
void Writer::appendWithFsync() {
  std::string path = someFile(true);
  if (path.empty()) return create();
  std::string before = ledger_.find(path)->bytes;
  std::string first = before + newBytes(path, std::uniform_int_distribution<std::size_t>(16, 2048)(random_));
  std::string second = first + newBytes(path, std::uniform_int_distribution<std::size_t>(16, 2048)(random_));
  int fd = ::open(full(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // No new outcome is listed: this open neither creates nor truncates, so its failure leaves the
    // contents as they were.
    ledger_.uncertain(path, {}, false, "append with fsync failed at open " + errorName(e));
    return failed(e);
  }
  Stopped stopped;
  // first holds the whole expected file; skipping before.size() bytes leaves only the new chunk,
  // which O_APPEND puts at the end.
  if (int e = writeAll(fd, std::string_view(first).substr(before.size()))) stopped = {"write", e};
  if (!stopped && ::fsync(fd) != 0) stopped = {"fsync", errno};
  if (stopped) {
    (void)closeOf(fd);
    ledger_.attempted(first);
    ledger_.uncertain(path, {fileOf(first)}, false, "append with fsync failed at " + stopped.text());
    return failed(stopped.error);
  }
  // Recorded before the second write, so that a failure from here on can no longer excuse the loss
  // of the first chunk. With 100, 400 and 900 bytes, this entry says +300 B and the next one +500
  // B.
  ledger_.file(path, first, "append +" + std::to_string(first.size() - before.size()) + " B (fsync)");
  if (int e = writeAll(fd, std::string_view(second).substr(first.size()))) stopped = {"second write", e};
  int closed = closeOf(fd);
  if (!stopped && closed != 0) stopped = {"close", closed};
  if (!stopped) return ledger_.file(path, second, "append +" + std::to_string(second.size() - first.size()) + " B after the fsync (close)");
  ledger_.attempted(second);
  ledger_.uncertain(path, {fileOf(second)}, false, "append after the fsync failed at " + stopped.text());
  failed(stopped.error);
}

void Writer::appendHeldOpen() {
  std::string path = someFile(true);
  if (path.empty()) return create();
  std::string before = ledger_.find(path)->bytes;
  std::string first = before + newBytes(path, std::uniform_int_distribution<std::size_t>(16, 2048)(random_));
  std::string second = first + newBytes(path, std::uniform_int_distribution<std::size_t>(16, 2048)(random_));
  int fd = ::open(full(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ledger_.uncertain(path, {}, false, "append held open failed at open " + errorName(e));
    return failed(e);
  }
  Stopped stopped;
  if (int e = writeAll(fd, std::string_view(first).substr(before.size()))) stopped = {"write", e};
  if (!stopped) {
    // Nothing is recorded during this wait of 100 to 600 ms: the first chunk was written but
    // neither synced nor closed, so nothing is promised about it yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 600)(random_)));
    if (int e = writeAll(fd, std::string_view(second).substr(first.size()))) stopped = {"second write", e};
  }
  int closed = closeOf(fd);
  if (!stopped && closed != 0) stopped = {"close", closed};
  if (!stopped)
    return ledger_.file(path, second, "append +" + std::to_string(second.size() - before.size()) +
                                          " B in two writes, held open (close)");
  ledger_.attempted(first);
  ledger_.attempted(second);
  // Both lengths are possible, since either write may have taken effect before the failure.
  ledger_.uncertain(path, {fileOf(first), fileOf(second)}, false, "append held open failed at " + stopped.text());
  failed(stopped.error);
}

void Writer::rename() {
  std::string from = someFile(true);
  if (from.empty()) return create();
  // Stays in the same folder under an unused name, so no existing file is replaced: "w1/f3.txt"
  // may become "w1/r8.txt".
  std::string to = parentOf(from) + "/" + newName("r") + extensionOf(baseOf(from));
  if (::rename(full(from).c_str(), full(to).c_str()) == 0) return ledger_.renamed(from, to, "rename");
  // Saved at once, because the ledger calls and string building that follow may change errno.
  int e = errno;
  // Taken while from is still recorded as certain. The rename may have happened although its
  // answer was lost, so both names become uncertain: the old one possibly absent, the new one
  // possibly holding these bytes.
  Outcome moved = fileOf(ledger_.find(from)->bytes);
  ledger_.uncertain(from, {kAbsent}, false, "rename to " + to + " failed: " + errorName(e));
  ledger_.uncertain(to, {moved}, false, "rename from " + from + " failed: " + errorName(e));
  failed(e);
}

void Writer::moveIntoNewFolder() {
  std::string from = someFile(true);
  if (from.empty()) return create();
  std::string folder = someFolder() + "/" + newName("D");
  if (::mkdir(full(folder).c_str(), 0755) != 0) {
    int e = errno;
    ledger_.uncertain(folder, {kFolder}, false, "mkdir failed: " + errorName(e));
    return failed(e);
  }
  // Recorded before the move, so the folder stays certain even if the rename then fails.
  ledger_.folder(folder, "mkdir (to move a file into)");
  std::string to = folder + "/" + baseOf(from);
  if (::rename(full(from).c_str(), full(to).c_str()) == 0) return ledger_.renamed(from, to, "move into a new folder");
  int e = errno;
  Outcome moved = fileOf(ledger_.find(from)->bytes);
  ledger_.uncertain(from, {kAbsent}, false, "move to " + to + " failed: " + errorName(e));
  ledger_.uncertain(to, {moved}, false, "move from " + from + " failed: " + errorName(e));
  failed(e);
}

void Writer::makeFolder() {
  std::string folder = someFolder() + "/" + newName("d");
  if (::mkdir(full(folder).c_str(), 0755) == 0) return ledger_.folder(folder, "mkdir");
  int e = errno;
  ledger_.uncertain(folder, {kFolder}, false, "mkdir failed: " + errorName(e));
  failed(e);
}

void Writer::removeFolder() {
  std::vector<std::string> empty;
  for (const auto& [path, node] : ledger_.nodes()) {
    // The writer's own folder is never a candidate, as the other operations need it as their last
    // resort.
    if (path == options_.space || !node.certainly(Kind::kFolder)) continue;
    bool holds = false;
    // Paths are sorted, so everything below a folder follows its name plus a slash. For "w1/d1"
    // the scan meets "w1/d1/f4" and stops at "w1/d10", which the slash keeps from counting as a
    // child.
    for (auto it = ledger_.nodes().upper_bound(path + "/"); it != ledger_.nodes().end(); ++it) {
      if (!it->first.starts_with(path + "/")) break;
      // An entry that merely may exist counts as content too, since rmdir fails on a folder that
      // is not empty.
      if (!it->second.certainly(Kind::kAbsent)) holds = true;
    }
    if (!holds) empty.push_back(path);
  }
  if (empty.empty()) return makeFolder();
  std::string folder = empty[std::uniform_int_distribution<std::size_t>(0, empty.size() - 1)(random_)];
  if (::rmdir(full(folder).c_str()) == 0) return ledger_.removed(folder, "rmdir");
  int e = errno;
  ledger_.uncertain(folder, {kAbsent}, false, "rmdir failed: " + errorName(e));
  failed(e);
}

void Writer::remove() {
  // The pick may already be gone; unlink then fails, and absence is noted as a possible outcome.
  std::string path = someFile(false);
  if (path.empty()) return create();
  if (::unlink(full(path).c_str()) == 0) return ledger_.removed(path, "rm");
  int e = errno;
  ledger_.uncertain(path, {kAbsent}, false, "rm failed: " + errorName(e));
  failed(e);
}

void Writer::editorSave() {
  std::string path = someFile(true);
  if (path.empty()) return create();
  // In the same folder as the file, so the rename stays within one directory: "w1/f3.txt" is
  // written as "w1/.f3.txt.tmp". A leftover of an earlier failed save has the same name and is
  // truncated by the open.
  std::string temporary = parentOf(path) + "/." + baseOf(path) + ".tmp";
  std::string bytes = newBytes(path, sizeFor(random_));
  Stopped stopped;
  int fd = ::open(full(temporary).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    stopped = {"open", errno};
  } else {
    if (int e = writeAll(fd, bytes)) stopped = {"write", e};
    // Synced before the rename, so that the name never moves to contents that were not yet
    // accepted as stored.
    if (!stopped && ::fsync(fd) != 0) stopped = {"fsync", errno};
    int closed = closeOf(fd);
    if (!stopped && closed != 0) stopped = {"close", closed};
  }
  if (stopped) {
    ledger_.attempted(bytes);
    // Only the temporary file is in doubt here; the file being saved has not been touched, and its
    // entry stays as it was.
    ledger_.uncertain(temporary, {fileOf(""), fileOf(bytes)}, bytes.size() > kOneRequest,
                      "editor's save of " + path + " failed writing the temporary file at " + stopped.text());
    return failed(stopped.error);
  }
  ledger_.file(temporary, bytes, "editor's save of " + path + ": temporary file written (fsync, close)");
  if (::rename(full(temporary).c_str(), full(path).c_str()) == 0)
    return ledger_.renamed(temporary, path, "editor's save: rename over the file");
  int e = errno;
  // A lost answer leaves two possibilities, so the temporary file may be gone and the target may
  // already hold the new bytes.
  ledger_.uncertain(temporary, {kAbsent}, false, "editor's save: rename over " + path + " failed: " + errorName(e));
  ledger_.uncertain(path, {fileOf(bytes)}, false, "editor's save: rename of " + temporary + " failed: " + errorName(e));
  failed(e);
}

}  // namespace orvik::chaos
