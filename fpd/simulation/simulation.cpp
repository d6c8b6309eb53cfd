#include "fpd/simulation/simulation.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/descriptor_io.h"
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fpd/fuse/folder_ops.h"
#include "fpd/replica/errors.h"
#include "fpd/simulation/model_host.h"
#include "fpd/simulation/scheduler.h"
#include "fpd/replica/sync_engine.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica::simulation {
namespace {

namespace fs = std::filesystem;
using fuse::OpenFile;
using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

const char* const kFileNames[] = {"f.txt", "g.txt", "h.md", "notes"};
const char* const kFolderNames[] = {"A", "B", "C"};

// How long in virtual time a phase of a schedule may take before it counts
// as going round for ever (see drive()): a step, opening or tearing down
// the engine; settling with the checks (settling gives up after 12 hours).
constexpr std::chrono::hours kStepBound{2};
constexpr std::chrono::hours kSettleBound{14};

// What an open file holds now, read through a descriptor of its own (the
// user's may be open for writing only).
std::string readAll(int writer) {
  int fd = ::open(("/proc/self/fd/" + std::to_string(writer)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  ::close(fd);
  return bytes;
}


std::optional<std::int64_t> rowOfId(const ItemIdentifier& id) {
  if (id == NSFileProviderRootContainerItemIdentifier) return ModelStore::kRoot;
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(id);
}

// How often a lock hands the turn on: schedules range from long runs of one
// thread to a switch at nearly every lock.
double preemptionFor(std::uint64_t seed) {
  static constexpr double kChoices[] = {0.0, 0.05, 0.2, 0.6};
  return kChoices[(seed / 7) % 4];
}

// One life of the engine, from its open to its crash or its end.
struct Incarnation {
  int epoch = 0;
  std::string directory;
  std::shared_ptr<ModelExtension> extension;
  std::unique_ptr<SyncEngine> engine;
};

// What the user was told had happened.
struct Written {
  std::string acked;               // the last contents a close or fsync acknowledged
  bool hasAcked = false;           // one was (an emptied file acknowledges nothing but is one)
  std::vector<std::string> later;  // written after that, not (yet) acknowledged
  std::string path;                // where it was when acknowledged
};
struct Deleted {
  std::int64_t ino = 0;
  std::optional<std::int64_t> row;  // the host's item, when it had one
  std::int64_t seq = 0;             // the host's journal then
  bool made = false;                // deleted before the answer to its creation came
  Clock::TimePoint at{};
  std::string path;
};

// A file the user keeps open across steps.
struct Held {
  std::unique_ptr<OpenFile> file;
  int epoch = 0;
  std::string path;
};

class Schedule {
 public:
  explicit Schedule(const ScheduleOptions& options)
      : options_(options),
        scheduler_(options.seed, preemptionFor(options.seed)),
        host_(scheduler_, options.scratch + "/host", false) {}

  ScheduleResult run() {
    if (options_.trace) scheduler_.keepWholeTrace();
    fs::create_directories(options_.scratch + "/host");
    scheduler_.run([this] { drive(); });
    result_.passed = result_.violations.empty();
    result_.switches = scheduler_.switches();
    if (!result_.passed || options_.trace) result_.trace = scheduler_.trace();
    return result_;
  }

 private:
  // ---- the driver ----

  void drive() {
    Scheduler& s = scheduler_;
    // Every tenth schedule has no faults at all: what remains then is the
    // engine's own ordering.
    faulty_ = options_.faults && s.chance(0.9);
    host_.start(1 + static_cast<int>(s.below(3)));
    seedHost();
    // Every phase is bounded in virtual time, far beyond what it takes: a
    // thread that goes round for ever (each wait answered, time moving on)
    // fails the seed with its trace instead of running the process for
    // ever. No step waits for long (a sleep is 20 s at most, a crash waits
    // for the engine's threads), and settling gives up after 12 hours.
    s.bound(s.now() + kStepBound, "opening the engine");
    openEngine(std::nullopt);
    if (!current_) return tearDown();
    int steps = options_.steps > 0 ? options_.steps : 40 + static_cast<int>(s.below(81));
    for (int step = 0; step < steps && result_.violations.empty(); ++step) {
      s.bound(s.now() + kStepBound, "step " + std::to_string(step));
      act();
      endFaultsDue();
      reapOperations();
      s.yield();
    }
    const bool ranClean = result_.violations.empty();
    s.bound(s.now() + kSettleBound, "settling and the checks");
    settle();
    // Also when it never settled: what the two sides hold by then tells why.
    if (ranClean && current_) check();
    tearDown();
  }

  void seedHost() {
    auto& store = host_.store();
    store.otherCreate(ModelStore::kRoot, "A", true, "");
    store.otherCreate(ModelStore::kRoot, "f.txt", false, content());
    if (scheduler_.chance(0.5)) store.otherCreate(1, "g.txt", false, content());
  }

  std::string content() {
    std::string one = "s" + std::to_string(options_.seed) + "-c" + std::to_string(++contents_);
    std::string bytes;
    for (std::size_t n = 1 + scheduler_.below(4); n > 0; --n) bytes += one + "\n";
    return bytes;
  }

  void act() {
    Scheduler& s = scheduler_;
    std::size_t roll = s.below(100);
    if (roll < 50) {
      startUserOperation();
    } else if (roll < 60) {
      s.sleepFor(s.between(Millis(10), Seconds(20)));
    } else if (roll < 70) {
      otherClient();
    } else if (roll < 75) {
      checkStatesNow();
    } else if (faulty_) {
      fault();
    }
  }

  // ---- faults ----

  void fault() {
    Scheduler& s = scheduler_;
    auto& faults = host_.faults();
    result_.faults += 1;
    switch (s.below(12)) {
      case 0:
        faults.loseAnswer = faults.loseAnswer > 0 ? 0 : 0.3;
        s.note(faults.loseAnswer > 0 ? "fault: answers get lost" : "fault: answers no longer lost");
        break;
      case 1:
        faults.dropRequest = faults.dropRequest > 0 ? 0 : 0.3;
        s.note(faults.dropRequest > 0 ? "fault: requests get dropped" : "fault: requests no longer dropped");
        break;
      case 2:
        faults.neverAnswer = faults.neverAnswer > 0 ? 0 : 0.1;
        s.note(faults.neverAnswer > 0 ? "fault: some calls are never answered" : "fault: every call is answered");
        break;
      case 3:
        faults.hostDown = true;
        downUntil_ = s.now() + s.between(Seconds(1), Seconds(90));
        s.note("fault: the host goes down");
        break;
      case 4:
        host_.restart();
        break;
      case 5:
      case 6:
        refuse();
        break;
      case 7:
        if (current_->extension && !current_->extension->crashed()) {
          current_->extension->crash();
          extensionBackAt_ = s.now() + s.between(Millis(100), Seconds(10));
        }
        break;
      case 8:
        host_.store().expireAnchors();
        s.note("fault: every sync anchor expires");
        break;
      case 9:
      case 10:
        if (options_.crashes) crashEngine();
        break;
      default:
        // A signal of the working set, as after a recovery of the host.
        s.note("signal: the working set changed");
        current_->engine->workingSetChanged();
        break;
    }
  }

  void refuse() {
    Scheduler& s = scheduler_;
    Faults::Refusal refusal;
    std::string what;
    switch (s.below(5)) {
      case 0:
        refusal.error = fileProviderError(NSFileProviderErrorNotAuthenticated);
        refusal.creations = refusal.renames = refusal.contents = refusal.deletions = refusal.reads = true;
        what = "notAuthenticated";
        break;
      case 1:
        refusal.error = fileProviderError(NSFileProviderErrorInsufficientQuota);
        refusal.contents = true;
        what = "insufficientQuota";
        break;
      case 2:
        refusal.error = fileProviderError(NSFileProviderErrorFilenameCollision);
        refusal.creations = refusal.renames = true;
        what = "filenameCollision";
        break;
      case 3: {
        refusal.error = fileProviderError(NSFileProviderErrorCannotSynchronize);
        refusal.error.userInfo.emplace(std::string(NSLocalizedFailureReasonErrorKey), "the store is read-only for now");
        refusal.creations = refusal.renames = refusal.contents = refusal.deletions = true;
        what = "cannotSynchronize";
        break;
      }
      default:
        refusal.error = fileProviderError(NSFileProviderErrorDeletionRejected);
        refusal.deletions = true;
        what = "deletionRejected";
        break;
    }
    host_.faults().refusal = refusal;
    refusedUntil_ = s.now() + s.between(Seconds(1), Seconds(60));
    // The host may refuse a deletion for reasons of its own: what it
    // refused comes back.
    if (refusal.deletions) deletionRefusals_.push_back(refusedUntil_);
    if (refusal.reads) readRefusals_.push_back(refusedUntil_);
    s.note("fault: the host refuses with " + what + " for a while");
  }

  void endFaultsDue() {
    Scheduler& s = scheduler_;
    auto now = s.now();
    if (host_.faults().hostDown && now >= downUntil_) {
      host_.faults().hostDown = false;
      s.note("fault over: the host is back");
    }
    if (host_.faults().refusal && now >= refusedUntil_) {
      host_.faults().refusal.reset();
      s.note("fault over: the host no longer refuses; signalled");
      // The user (or the host) says the condition is over.
      current_->engine->workingSetChanged();
    }
    if (extensionBackAt_ && now >= *extensionBackAt_) restartExtension();
  }

  void restartExtension() {
    extensionBackAt_.reset();
    current_->extension = host_.newExtension();
    scheduler_.note("extension: started anew");
    current_->engine->setExtension(current_->extension);
  }

  // ---- the engine's lives ----

  std::string directoryOf(int epoch) const { return options_.scratch + "/replica-" + std::to_string(epoch); }

  // What is on disk at a crash: the database with its log, and the cache
  // files as the kernel left them, copied for the next life.
  void snapshot(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
      auto name = entry.path().filename().string();
      if (name.ends_with("-shm")) continue;
      // The room the store keeps for deletions holds nothing: shared, not
      // copied at each crash.
      if (name.ends_with("-reserve")) {
        std::error_code linked;
        fs::create_hard_link(entry.path(), to + "/" + name, linked);
        if (!linked) continue;
      }
      fs::copy(entry.path(), to + "/" + name, fs::copy_options::recursive);
    }
  }

  void openEngine(const std::optional<std::string>& from) {
    auto next = std::make_unique<Incarnation>();
    next->epoch = ++epochs_;
    next->directory = directoryOf(next->epoch);
    if (from) snapshot(*from, next->directory);
    next->extension = host_.newExtension();
    Feedback feedback;
    feedback.log = [this](const std::string& line) { scheduler_.note("log: " + line); };
    auto opened = SyncEngine::open(next->extension, next->directory, std::move(feedback), scheduler_);
    if (!opened) {
      violation("the engine did not open its replica: " + opened.error().localizedDescription());
      return;
    }
    next->engine = std::move(*opened);
    // What the engine changes by itself, for the trace (with the replica's
    // lock held: it only writes a line).
    next->engine->setChangeListener([this](const ReplicaChange& change) {
      if (change.kind == ReplicaChange::Kind::kEntry)
        scheduler_.note("replica: entry of #" + std::to_string(change.ino) + " \"" + change.name + "\" in #" +
                        std::to_string(change.parentIno));
    });
    SyncEngine::Settings settings;
    next->engine->start(settings);
    scheduler_.note("engine: started (life " + std::to_string(next->epoch) + ")");
    current_ = std::move(next);
  }

  void crashEngine() {
    Scheduler& s = scheduler_;
    result_.crashes += 1;
    s.note("fault: the engine crashes");
    // The disk as it is at this instant is what the next life finds; the
    // dead one may still run on a while, but nothing it does counts.
    std::string directory = directoryOf(epochs_ + 1);
    snapshot(current_->directory, directory);
    auto dead = std::move(current_);
    // Its process is gone: so is the extension's, and with it every call.
    // What the user had open is gone too.
    dead->extension->crash();
    // The next life starts an extension process of its own: a restart the
    // crashed one was waiting for would replace that live process without
    // ending it, its calls under way neither failed nor counted.
    extensionBackAt_.reset();
    std::vector<Held> held = std::move(held_);
    held_.clear();
    for (auto& h : held) {
      ::close(h.file->fd);
      closedWriter(h.file->ino);
    }
    openEngine(std::nullopt);
    if (!current_) {
      current_ = std::move(dead);
      return;
    }
    // What was under way in the dead engine ends there, unheard.
    for (auto& op : operations_)
      if (op->epoch == dead->epoch) op->thread.join();
    dead->engine.reset();
  }

  // ---- the other client ----

  void otherClient() {
    Scheduler& s = scheduler_;
    auto& store = host_.store();
    std::vector<const ModelStore::Node*> all;
    std::vector<std::int64_t> folders{ModelStore::kRoot};
    std::vector<std::int64_t> stack{ModelStore::kRoot};
    while (!stack.empty()) {
      auto at = stack.back();
      stack.pop_back();
      for (const auto* child : store.children(at)) {
        all.push_back(child);
        if (child->folder) {
          folders.push_back(child->row);
          stack.push_back(child->row);
        }
      }
    }
    std::string what;
    switch (s.below(5)) {
      case 0: {
        auto parent = folders[s.below(folders.size())];
        bool folder = s.chance(0.2);
        std::string name = folder ? kFolderNames[s.below(3)] : kFileNames[s.below(4)];
        if (store.otherCreate(parent, name, folder, content())) what = "creates " + store.pathOf(parent) + "/" + name;
        break;
      }
      case 1:
      case 2: {
        std::vector<const ModelStore::Node*> files;
        for (const auto* node : all)
          if (!node->folder) files.push_back(node);
        if (files.empty()) break;
        const auto* file = files[s.below(files.size())];
        auto row = file->row;
        if (store.otherWrite(row, content())) what = "writes " + store.pathOf(row);
        break;
      }
      case 3: {
        if (all.empty()) break;
        const auto* node = all[s.below(all.size())];
        auto row = node->row;
        std::string before = store.pathOf(row);
        auto parent = folders[s.below(folders.size())];
        std::string name = node->folder ? kFolderNames[s.below(3)] : kFileNames[s.below(4)];
        if (store.otherRename(row, parent, name)) what = "moves " + before + " to " + store.pathOf(row);
        break;
      }
      default: {
        if (all.empty()) break;
        auto row = all[s.below(all.size())]->row;
        std::string path = store.pathOf(row);
        if (store.otherRemove(row)) what = "deletes " + path;
        break;
      }
    }
    if (what.empty()) return;
    s.note("other client: " + what);
    // The host's watch of its store signals the platform, most of the time.
    if (s.chance(0.7)) current_->engine->workingSetChanged();
  }

  // ---- the user ----

  struct Operation {
    RuntimeThread thread;
    int epoch = 0;
    bool finished = false;
  };

  void startUserOperation() {
    Scheduler& s = scheduler_;
    // A few at once, as a folder's users and programs do.
    if (operations_.size() >= 4) {
      operations_.front()->thread.join();
      operations_.erase(operations_.begin());
    }
    result_.userOperations += 1;
    std::size_t kind = s.below(100);
    auto op = std::make_unique<Operation>();
    op->epoch = current_->epoch;
    Operation* self = op.get();
    Incarnation* life = current_.get();
    op->thread = RuntimeThread(s, "user", [this, kind, life, self] {
      userOperation(kind, *life);
      self->finished = true;
    });
    operations_.push_back(std::move(op));
  }

  void reapOperations() {
    for (auto it = operations_.begin(); it != operations_.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = operations_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool alive(const Incarnation& life) const { return current_ && current_->epoch == life.epoch; }

  // A folder of the user's choosing, as ls shows it: the root or one below.
  Result<ReplicaItem> pickFolder(SyncEngine& engine, std::string& path) {
    Scheduler& s = scheduler_;
    auto at = engine.item(engine.rootIno());
    path.clear();
    for (int depth = 0; at && depth < 3 && s.chance(0.55); ++depth) {
      auto children = engine.list(at->ino);
      if (!children) return std::unexpected(children.error());
      std::vector<ReplicaItem> folders;
      for (auto& child : *children)
        if (child.folder) folders.push_back(child);
      if (folders.empty()) break;
      auto next = folders[s.below(folders.size())];
      path += "/" + next.name;
      at = next;
    }
    return at;
  }

  // A child of the folder of the kind wanted, if it has one.
  std::optional<ReplicaItem> pickChild(SyncEngine& engine, const ReplicaItem& folder, bool wantFolder) {
    auto children = engine.list(folder.ino);
    if (!children) return std::nullopt;
    std::vector<ReplicaItem> fit;
    for (auto& child : *children)
      if (child.folder == wantFolder) fit.push_back(child);
    if (fit.empty()) return std::nullopt;
    return fit[scheduler_.below(fit.size())];
  }

  void userOperation(std::size_t kind, Incarnation& life) {
    SyncEngine& engine = *life.engine;
    std::string where;
    auto folder = pickFolder(engine, where);
    if (!folder) return;
    if (kind < 22) return writeFile(life, *folder, where, kFileNames[scheduler_.below(4)], false);
    if (kind < 32) return writeFile(life, *folder, where, kFileNames[scheduler_.below(4)], true);
    if (kind < 40) return saveByRename(life, *folder, where);
    if (kind < 46) return holdOpen(life, *folder, where);
    if (kind < 52) return closeHeld(life);
    if (kind < 60) return removeFile(life, *folder, where);
    if (kind < 68) return rename(life, *folder, where);
    if (kind < 74) return makeFolder(life, *folder, where);
    if (kind < 78) return removeFolder(life, *folder, where);
    if (kind < 84) return moveIntoNewFolder(life, *folder, where);
    if (kind < 88) return truncate(life, *folder, where);
    if (kind < 92) return readFile(life, *folder, where);
    if (kind < 96) return evict(life, *folder, where);
    return keep(life, *folder, where);
  }

  void note(const Incarnation& life, const std::string& line) {
    scheduler_.note("user" + (alive(life) ? std::string() : std::string(" (dead engine)")) + ": " + line);
  }

  void acknowledgeWrite(const Incarnation& life, std::int64_t ino, const std::string& path, const std::string& bytes) {
    // What is written to a file deleted while open goes with it.
    if (!alive(life) || gone_.contains(ino)) return;
    result_.acknowledged += 1;
    Written& w = written_[ino];
    // Written by several at once, which of their contents comes last is
    // theirs to settle: each stays one the host may rightly hold.
    if (contended_.contains(ino)) {
      if (w.hasAcked) w.later.push_back(w.acked);
      if (!writing_.contains(ino)) contended_.erase(ino);
    } else {
      w.later.clear();
    }
    w.acked = bytes;
    w.hasAcked = true;
    w.path = path;
  }
  void attemptWrite(const Incarnation& life, std::int64_t ino, const std::string& bytes) {
    if (alive(life) && !gone_.contains(ino)) written_[ino].later.push_back(bytes);
  }
  // A change that takes effect before it is acknowledged (an open that
  // empties the file, a truncation) may be all a crash leaves of it: the
  // host may rightly end with that instead of what was written before.
  // The file need not have been written by the user yet: a write that
  // starts while the cut is under way is acknowledged before it, and the
  // cut, its own acknowledgement lost to the crash, may still come last.
  void mayBeLeft(const Incarnation& life, std::int64_t ino, const std::string& bytes) {
    if (alive(life) && !gone_.contains(ino)) written_[ino].later.push_back(bytes);
  }

  // The user writes over a file it saw, from the start of the write (an
  // open that empties it cuts it at once): what the host's item held then,
  // which may be the only place something written earlier is kept (a
  // conflict copy), is the user's to replace.
  void overwrite(const Incarnation& life, const ReplicaItem& item) {
    if (!alive(life)) return;
    auto row = rowOfId(item.id);
    if (!row) return;
    // What the user saw of it, as for a deletion.
    std::int64_t seen = host_.store().seq();
    if (auto version = rowOfId(item.version.contentVersion)) seen = std::min(seen, *version);
    overwritten_.emplace_back(*row, seen);
  }

  // A deletion under way when the engine crashed may have happened: what
  // was written to the item is then not owed to the host any more.
  void mayHaveGone(const Incarnation& life, std::int64_t ino) {
    if (!alive(life)) maybeGone_.insert(ino);
  }

  void acknowledgeDeletion(const Incarnation& life, const ReplicaItem& item, const std::string& path) {
    if (!alive(life)) return;
    result_.acknowledged += 1;
    Deleted d;
    d.ino = item.ino;
    d.row = rowOfId(item.id);
    // What the user saw of it: the host refuses a deletion on an older
    // version than its own, rightly when another client made that one.
    d.seq = host_.store().seq();
    if (auto seen = rowOfId(item.version.contentVersion)) d.seq = std::min(d.seq, *seen);
    d.made = !d.row;
    d.at = scheduler_.now();
    d.path = path;
    deleted_.push_back(d);
    written_.erase(item.ino);
    gone_.insert(item.ino);
  }

  // echo > name, or echo >> name.
  void writeFile(Incarnation& life, const ReplicaItem& folder, const std::string& where, const std::string& name,
                 bool append) {
    SyncEngine& engine = *life.engine;
    std::string path = where + "/" + name;
    std::string bytes = content();
    std::unique_ptr<OpenFile> file;
    int error = 0;
    ReplicaItem item;
    // A name found is opened after the folder's lock is let go, as the
    // kernel does; a name made is made under it.
    // A node deleted between the lookup and the open gives ESTALE, and the
    // kernel looks the name up once more (then creating the file), as
    // here.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::optional<ReplicaItem> existing;
      {
        NameLocks locked(*this, folder.ino, folder.ino);
        if (auto found = engine.lookup(folder.ino, name)) {
          existing = *found;
        } else if (!append) {
          error = createIn(engine, folder.ino, name, O_WRONLY | O_CREAT, file, item);
        } else {
          return;
        }
      }
      if (existing) {
        item = *existing;
        if (item.folder) return;
        // The open empties the file before a byte is written: a crash from
        // then on may leave it empty.
        if (!append) mayBeLeft(life, item.ino, "");
        overwrite(life, item);
        error = openFor(engine, item.ino, append ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_TRUNC), file);
      }
      if (error != ESTALE) break;
    }
    // open(O_CREAT) of a name in a folder that is there makes the file,
    // whoever removes the name at the same moment.
    if (error == ENOENT && !append && alive(life) && engine.item(folder.ino))
      violation("a creating open of " + path + " failed with ENOENT");
    if (error != 0) return note(life, (append ? "append to " : "write ") + path + ": errno " + std::to_string(error));
    if (!write(engine, *file, bytes, append)) {
      (void)closeOpen(engine, std::move(file));
      return;
    }
    std::string now = readAll(file->fd);
    attemptWrite(life, item.ino, now);
    bool sync = scheduler_.chance(0.2);
    if (sync && fuse::syncFile(engine, *file) == 0) acknowledgeWrite(life, item.ino, path, now);
    int closed = closeOpen(engine, std::move(file));
    note(life, (append ? "append to " : "write ") + path + " #" + std::to_string(item.ino) + " (" +
                   std::to_string(now.size()) + " bytes): close " + std::to_string(closed));
    if (closed == 0) acknowledgeWrite(life, item.ino, path, now);
  }

  // The folder's calls, counting who has which file open for writing: what
  // such a file's state says is what it was before (until it is closed).
  // A writer counts from the start of its open: an open that empties the
  // file cuts it before the call returns, as a truncation does.
  int openFor(SyncEngine& engine, std::int64_t ino, int flags, std::unique_ptr<OpenFile>& file) {
    bool writer = (flags & O_ACCMODE) != O_RDONLY;
    if (!writer) return fuse::openFile(engine, ino, flags, file);
    bool second = writing_.contains(ino);
    ++writing_[ino];
    int error = fuse::openFile(engine, ino, flags, file);
    if (error != 0) {
      closedWriter(ino);
    } else if (second || writing_[ino] > 1) {
      contended_.insert(ino);
    }
    return error;
  }
  int createIn(SyncEngine& engine, std::int64_t parent, const std::string& name, int flags,
               std::unique_ptr<OpenFile>& file, ReplicaItem& item) {
    // The file can be looked up before the creation returns, and a
    // truncation of it may start in between: that one counts as a writer
    // already, and the two are then writing at once.
    int error = fuse::createFile(engine, parent, name, flags, file, item);
    if (error == 0 && ++writing_[item.ino] > 1) contended_.insert(item.ino);
    return error;
  }
  int closeOpen(SyncEngine& engine, std::unique_ptr<OpenFile> file) {
    std::int64_t ino = file->ino;
    bool writer = file->writer;
    int result = fuse::closeFile(engine, std::move(file));
    if (writer) closedWriter(ino);
    return result;
  }
  void closedWriter(std::int64_t ino) {
    if (auto it = writing_.find(ino); it != writing_.end() && --it->second <= 0) writing_.erase(it);
  }

  // The kernel looks a name up and creates or renames at it with the
  // folder's lock held (a rename holds both folders'), so nothing the
  // folder's users do comes between: what a rename replaces is what it
  // found at the name. The user's calls here hold the same locks, taken in
  // the order of the folders' inos so that two renames never wait for each
  // other. A lock nobody holds is taken without a turn of the scheduler, so
  // that a schedule where no two calls meet at a folder runs as it would
  // without them.
  class NameLocks {
   public:
    NameLocks(Schedule& schedule, std::int64_t one, std::int64_t other) : schedule_(schedule) {
      if (other < one) std::swap(one, other);
      schedule_.lockFolder(one);
      held_.push_back(one);
      if (other != one) {
        schedule_.lockFolder(other);
        held_.push_back(other);
      }
    }
    ~NameLocks() {
      for (auto ino : held_) schedule_.unlockFolder(ino);
    }
    NameLocks(const NameLocks&) = delete;
    NameLocks& operator=(const NameLocks&) = delete;

   private:
    Schedule& schedule_;
    std::vector<std::int64_t> held_;
  };
  void lockFolder(std::int64_t ino) {
    if (lockedFolders_.insert(ino).second) return;
    ++folderWaiters_;
    {
      std::unique_lock<Mutex> lock(foldersMutex_);
      folderUnlocked_.wait(lock, [&] { return !lockedFolders_.contains(ino); });
      lockedFolders_.insert(ino);
    }
    --folderWaiters_;
  }
  void unlockFolder(std::int64_t ino) {
    lockedFolders_.erase(ino);
    if (folderWaiters_ == 0) return;
    std::unique_lock<Mutex> lock(foldersMutex_);
    folderUnlocked_.notifyAll();
  }

  bool write(SyncEngine& engine, OpenFile& file, const std::string& bytes, bool append) {
    if (diskFull_) return false;
    if (fuse::noteWrite(engine, file) != 0) return false;
    off_t at = append ? ::lseek(file.fd, 0, SEEK_END) : 0;
    return ::pwrite(file.fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  }

  // An editor's save: the new contents into a temporary file, renamed over.
  void saveByRename(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    auto target = pickChild(engine, folder, false);
    std::string name = target ? target->name : kFileNames[scheduler_.below(4)];
    std::string temp = "." + name + ".swp";
    std::unique_ptr<OpenFile> file;
    ReplicaItem item;
    {
      NameLocks locked(*this, folder.ino, folder.ino);
      if (int error = createIn(engine, folder.ino, temp, O_WRONLY | O_CREAT, file, item); error != 0) return;
    }
    std::string bytes = content();
    if (!write(engine, *file, bytes, false)) {
      (void)closeOpen(engine, std::move(file));
      return;
    }
    // What the close sends is what the file holds: another writer may have
    // the temporary file open too, and its bytes past ours stay in it.
    std::string now = readAll(file->fd);
    attemptWrite(life, item.ino, now);
    if (closeOpen(engine, std::move(file)) != 0) return;
    acknowledgeWrite(life, item.ino, where + "/" + temp, now);
    Result<ReplicaItem> replaced = std::unexpected(posixError(ENOENT, ""));
    int moved = 0;
    {
      NameLocks locked(*this, folder.ino, folder.ino);
      replaced = engine.lookup(folder.ino, name);
      moved = renameOver(engine, item, replaced, folder.ino, name);
    }
    note(life, "save " + where + "/" + name + " #" + std::to_string(item.ino) + " by rename: " + std::to_string(moved));
    if (replaced) mayHaveGone(life, replaced->ino);
    if (moved != 0) return;
    if (replaced && replaced->ino != item.ino) acknowledgeDeletion(life, *replaced, where + "/" + name);
    if (alive(life)) written_[item.ino].path = where + "/" + name;
  }

  void holdOpen(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    auto target = pickChild(engine, folder, false);
    if (!target || held_.size() >= 3) return;
    std::unique_ptr<OpenFile> file;
    overwrite(life, *target);
    if (openFor(engine, target->ino, O_WRONLY | O_APPEND, file) != 0) return;
    std::string bytes = content();
    if (!write(engine, *file, bytes, true)) {
      (void)closeOpen(engine, std::move(file));
      return;
    }
    attemptWrite(life, target->ino, readAll(file->fd));
    note(life, "keeps " + where + "/" + target->name + " #" + std::to_string(target->ino) + " open, written");
    if (!alive(life)) {
      ::close(file->fd);
      closedWriter(file->ino);
      return;
    }
    held_.push_back({std::move(file), life.epoch, where + "/" + target->name});
  }

  void closeHeld(Incarnation& life) {
    if (held_.empty() || !alive(life)) return;
    std::size_t at = scheduler_.below(held_.size());
    Held h = std::move(held_[at]);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(at));
    std::int64_t ino = h.file->ino;
    std::string now = readAll(h.file->fd);
    int closed = closeOpen(*life.engine, std::move(h.file));
    note(life, "closes " + h.path + " #" + std::to_string(ino) + ": " + std::to_string(closed));
    if (closed == 0) acknowledgeWrite(life, ino, h.path, now);
  }

  void removeFile(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    auto target = pickChild(engine, folder, false);
    if (!target) return;
    int removed = fuse::removeItem(engine, Result<ReplicaItem>(*target), false);
    note(life, "rm " + where + "/" + target->name + " #" + std::to_string(target->ino) + ": " + std::to_string(removed));
    mayHaveGone(life, target->ino);
    if (removed == 0) acknowledgeDeletion(life, *target, where + "/" + target->name);
  }

  void removeFolder(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    auto target = pickChild(engine, folder, true);
    if (!target) return;
    int removed = fuse::removeItem(engine, Result<ReplicaItem>(*target), true);
    note(life, "rmdir " + where + "/" + target->name + ": " + std::to_string(removed));
    if (removed == 0) acknowledgeDeletion(life, *target, where + "/" + target->name);
  }

  // rename(2) as the kernel makes it: it looks the new name up first, and
  // a lookup that fails other than for want of the name fails the rename
  // there, so that the folder never gets it. Sent all the same, it would
  // replace a file whose replacement this driver never heard of.
  static int renameOver(SyncEngine& engine, const ReplicaItem& source, const Result<ReplicaItem>& replaced,
                        std::int64_t to, const std::string& name) {
    if (!replaced)
      if (int error = errnoFor(replaced.error()); error != ENOENT) return error;
    return fuse::renameItem(engine, Result<ReplicaItem>(source), replaced, to, name, 0);
  }

  void rename(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    bool folders = scheduler_.chance(0.2);
    auto source = pickChild(engine, folder, folders);
    if (!source) return;
    std::string toWhere;
    auto to = pickFolder(engine, toWhere);
    if (!to) return;
    std::string name = folders ? kFolderNames[scheduler_.below(3)] : kFileNames[scheduler_.below(4)];
    Result<ReplicaItem> replaced = std::unexpected(posixError(ENOENT, ""));
    int moved = 0;
    {
      NameLocks locked(*this, folder.ino, to->ino);
      replaced = engine.lookup(to->ino, name);
      moved = renameOver(engine, *source, replaced, to->ino, name);
    }
    note(life, "mv " + where + "/" + source->name + " " + toWhere + "/" + name + ": " + std::to_string(moved));
    if (replaced && replaced->ino != source->ino) mayHaveGone(life, replaced->ino);
    if (moved != 0) return;
    if (replaced && replaced->ino != source->ino) acknowledgeDeletion(life, *replaced, toWhere + "/" + name);
    if (alive(life))
      if (auto it = written_.find(source->ino); it != written_.end()) it->second.path = toWhere + "/" + name;
  }

  void makeFolder(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    std::string name = kFolderNames[scheduler_.below(3)];
    auto made = life.engine->makeFolder(folder.ino, name, SyncEngine::Sending::kBackground);
    note(life, "mkdir " + where + "/" + name + ": " + (made ? "0" : std::to_string(errnoFor(made.error()))));
  }

  void moveIntoNewFolder(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    auto source = pickChild(engine, folder, false);
    if (!source) return;
    std::string name = kFolderNames[scheduler_.below(3)];
    auto made = engine.makeFolder(folder.ino, name, SyncEngine::Sending::kBackground);
    if (!made) return;
    // The new folder may have a file of that name by now.
    Result<ReplicaItem> replaced = std::unexpected(posixError(ENOENT, ""));
    int moved = 0;
    {
      NameLocks locked(*this, folder.ino, made->ino);
      replaced = engine.lookup(made->ino, source->name);
      moved = renameOver(engine, *source, replaced, made->ino, source->name);
    }
    note(life, "mkdir " + where + "/" + name + " && mv " + source->name + " into it: " + std::to_string(moved));
    if (replaced && replaced->ino != source->ino) mayHaveGone(life, replaced->ino);
    if (moved == 0 && replaced && replaced->ino != source->ino)
      acknowledgeDeletion(life, *replaced, where + "/" + name + "/" + source->name);
    if (moved == 0 && alive(life))
      if (auto it = written_.find(source->ino); it != written_.end())
        it->second.path = where + "/" + name + "/" + source->name;
  }

  void truncate(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    auto target = pickChild(engine, folder, false);
    if (!target) return;
    off_t size = static_cast<off_t>(scheduler_.below(8));
    // A crash may leave the cut made and not acknowledged.
    if (auto before = readWholeFile(engine.cachePath(target->ino))) {
      before->resize(static_cast<std::size_t>(size), '\0');
      mayBeLeft(life, target->ino, *before);
      if (alive(life)) cuts_[*before].insert(target->ino);
    }
    // A writer while it cuts: with a file open for writing, which of the
    // two comes last is theirs to settle.
    if (writing_.contains(target->ino)) contended_.insert(target->ino);
    ++writing_[target->ino];
    overwrite(life, *target);
    int cut = fuse::truncateFile(engine, target->ino, size);
    closedWriter(target->ino);
    note(life, "truncate " + where + "/" + target->name + " to " + std::to_string(size) + ": " + std::to_string(cut));
    if (cut != 0) return;
    auto bytes = readWholeFile(engine.cachePath(target->ino));
    if (bytes && alive(life)) cuts_[*bytes].insert(target->ino);
    if (bytes) acknowledgeWrite(life, target->ino, where + "/" + target->name, *bytes);
  }

  void readFile(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    auto target = pickChild(engine, folder, false);
    if (!target) return;
    std::unique_ptr<OpenFile> file;
    auto began = scheduler_.now();
    int opened = openFor(engine, target->ino, O_RDONLY, file);
    note(life, "cat " + where + "/" + target->name + ": " + std::to_string(opened));
    if (opened == 0) (void)closeOpen(engine, std::move(file));
    // A host that was started again knows the extension's token no more:
    // the download that hears so is tried again, and only a host that
    // keeps refusing for its authentication makes an open fail for it.
    bool refusedReads = std::any_of(readRefusals_.begin(), readRefusals_.end(), [&](auto end) { return end >= began; });
    if (opened == EACCES && alive(life) && !refusedReads)
      violation("an open of " + where + "/" + target->name + " failed with EACCES, the host not refusing");
  }

  void evict(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    SyncEngine& engine = *life.engine;
    auto target = pickChild(engine, folder, false);
    if (!target) return;
    auto before = readWholeFile(engine.cachePath(target->ino));
    auto evicted = engine.evict(target->ino);
    note(life, "evict " + where + "/" + target->name + ": " + (evicted ? std::to_string(evicted->files) : "refused"));
    // The item as the eviction found it: the listing may be older than the
    // answer to its creation, which the engine's thread took in while the
    // eviction waited for the replica's lock, and only a host identifier
    // names the host's item that holds the bytes. An identifier changes no
    // more once the host gave it.
    auto now = engine.item(target->ino);
    auto row = rowOfId(now ? now->id : target->id);
    // What goes must be on the host.
    if (evicted && evicted->files > 0 && before && alive(life) && (!row || !host_.store().held(*row, *before)))
      violation("evict dropped bytes of " + where + "/" + target->name + " that the host never had");
  }

  void keep(Incarnation& life, const ReplicaItem& folder, const std::string& where) {
    auto kept = life.engine->keep(folder.ino);
    note(life, "keep " + (where.empty() ? std::string("/") : where) + ": " + (kept ? "0" : "refused"));
  }

  // ---- checks while it runs ----

  // A file the engine calls synced holds bytes the host has (or had: the
  // host may have moved on without the engine knowing yet).
  void checkStatesNow() {
    SyncEngine& engine = *current_->engine;
    std::vector<std::int64_t> inos;
    for (const auto& [ino, w] : written_) inos.push_back(ino);
    for (auto ino : inos) {
      // The bytes first: whatever runs while the state is read can only
      // make them older than what the state describes.
      auto bytes = readWholeFile(engine.cachePath(ino));
      if (!bytes || writing_.contains(ino)) continue;
      auto status = engine.status(ino);
      if (writing_.contains(ino)) continue;
      if (!status || status->item.folder || status->state != SyncState::kSynced || !status->item.local) continue;
      auto row = rowOfId(status->item.id);
      if (!row || !host_.store().held(*row, *bytes))
        violation("#" + std::to_string(ino) + " is called synced but the host never had its " +
                  std::to_string(bytes->size()) + " bytes");
    }
    auto refused = engine.refusedChanges();
    if (refused)
      for (const auto& change : *refused)
        if (change.path == "?") violation("the refused list names an item that is gone (seq " + std::to_string(change.seq) + ")");
  }

  // ---- settling ----

  void settle() {
    Scheduler& s = scheduler_;
    s.note("settle: faults off");
    host_.faults() = Faults{};
    diskFull_ = false;
    if (extensionBackAt_) restartExtension();
    for (auto& op : operations_) op->thread.join();
    operations_.clear();
    // The user closes what is still open.
    while (!held_.empty()) {
      Held h = std::move(held_.back());
      held_.pop_back();
      std::int64_t ino = h.file->ino;
      std::string now = readAll(h.file->fd);
      if (closeOpen(*current_->engine, std::move(h.file)) == 0) acknowledgeWrite(*current_, ino, h.path, now);
    }
    auto start = s.now();
    int quiet = 0;
    while (quiet < 3) {
      current_->engine->workingSetChanged();
      s.sleepFor(Seconds(60));
      auto pending = current_->engine->pending();
      auto summary = current_->engine->summary();
      bool idle = pending && pending->empty() && host_.busy() == 0 && current_->extension->underWay() == 0 &&
                  summary && summary->counts[static_cast<int>(SyncState::kDownloading)] == 0;
      quiet = idle ? quiet + 1 : 0;
      if (s.now() - start > std::chrono::hours(12)) {
        std::string left;
        static constexpr const char* kKinds[] = {"?", "create", "modify", "delete"};
        if (pending)
          for (const auto& change : *pending) {
            left += " #" + std::to_string(change.ino) + " " + kKinds[static_cast<int>(change.kind)] + "/" +
                    std::to_string(change.fields) + " seq " + std::to_string(change.seq);
            if (auto item = current_->engine->item(change.ino))
              left += " (" + item->id + " in " + item->parent + " as " + item->name + " state " +
                      std::to_string(static_cast<int>(item->state)) + ")";
            else
              left += " (no item)";
            if (change.refused) left += " refused: " + change.lastError;
            left += ";";
          }
        violation("the engine never settled in 12 hours; still queued:" + left);
        return;
      }
    }
    s.note("settle: quiet");
  }

  // ---- the checks once settled ----

  struct Shown {
    ReplicaItem item;
    std::string path;
  };

  void walk(SyncEngine& engine, const ReplicaItem& folder, const std::string& path, std::map<std::string, Shown>& out,
            std::map<std::int64_t, std::string>& inos) {
    auto children = engine.list(folder.ino);
    if (!children) {
      violation("the folder " + path + " cannot be listed: " + children.error().localizedDescription());
      return;
    }
    std::set<std::string> names;
    for (const auto& child : *children) {
      std::string at = path + "/" + child.name;
      if (!names.insert(child.name).second) violation("the folder shows " + at + " twice");
      out[at] = {child, at};
      inos[child.ino] = at;
      if (child.folder) walk(engine, child, at, out, inos);
    }
  }

  void check() {
    SyncEngine& engine = *current_->engine;
    auto& store = host_.store();
    // The host's tree by path.
    std::map<std::string, const ModelStore::Node*> hosted;
    std::vector<std::int64_t> stack{ModelStore::kRoot};
    while (!stack.empty()) {
      auto at = stack.back();
      stack.pop_back();
      for (const auto* child : store.children(at)) {
        hosted[store.pathOf(child->row)] = child;
        if (child->folder) stack.push_back(child->row);
      }
    }
    std::map<std::string, Shown> shown;
    std::map<std::int64_t, std::string> inos;
    auto root = engine.item(engine.rootIno());
    if (!root) return violation("the root is gone");
    walk(engine, *root, "", shown, inos);

    // (a) The folder is the host's, path for path and byte for byte.
    for (const auto& [path, node] : hosted)
      if (!shown.contains(path)) violation("the host has " + path + ", the folder does not");
    for (const auto& [path, entry] : shown) {
      auto it = hosted.find(path);
      if (it == hosted.end()) {
        violation("the folder has " + path + " (#" + std::to_string(entry.item.ino) + "), the host does not");
        continue;
      }
      const ModelStore::Node& node = *it->second;
      if (node.folder != entry.item.folder) violation(path + " is a folder on one side only");
      if (node.folder) continue;
      auto status = engine.status(entry.item.ino);
      if (!status) continue;
      // (e) Nothing waits once settled, and a state says what the cache holds.
      if (status->state != SyncState::kSynced && status->state != SyncState::kNotDownloaded &&
          status->state != SyncState::kDownloading)
        violation(path + " is " + std::string(stateName(status->state)) + " once settled" +
                  (status->reason.empty() ? "" : ": " + status->reason));
      if (entry.item.local && entry.item.contentsCurrent()) {
        auto bytes = readWholeFile(engine.cachePath(entry.item.ino));
        if (bytes && *bytes != node.bytes)
          violation(path + " holds " + std::to_string(bytes->size()) + " bytes here that are not the host's " +
                    std::to_string(node.bytes.size()) + (status->state == SyncState::kSynced ? " (and says synced)" : ""));
      }
      auto opened = engine.openContents(entry.item.ino, false);
      if (!opened) {
        violation(path + " cannot be opened: " + opened.error().localizedDescription());
        continue;
      }
      auto bytes = readWholeFile(opened->path);
      if (!bytes || *bytes != node.bytes) violation(path + " reads other bytes than the host's");
    }

    // (b) What the user wrote last (or wrote after it) is on the host, where
    // it was written or beside it, unless another client changed it there
    // after the host had it, or the user deleted or wrote over what held it
    // there (a conflict copy) after seeing it hold it.
    for (const auto& [ino, w] : written_) {
      if (w.acked.empty() || maybeGone_.contains(ino)) continue;
      std::vector<std::string> accepted{w.acked};
      accepted.insert(accepted.end(), w.later.begin(), w.later.end());
      bool kept = false;
      for (const auto& bytes : accepted) {
        for (const auto& [path, node] : hosted)
          if (!node->folder && node->bytes == bytes) kept = true;
        for (const auto& [row, since] : store.holders(bytes))
          if (store.otherTouched(row, since) || deletedByUser(row, since) || overwrittenByUser(row, since))
            kept = true;
      }
      if (!kept)
        violation("the user's last write to " + w.path + " (#" + std::to_string(ino) + ", " +
                  std::to_string(w.acked.size()) + " bytes) is nowhere on the host");
    }

    // (c) Nothing deleted comes back unless the host changed it after the
    // version the deletion was made on (another client did, or changed
    // what the folder holds, or the host refused deletions for a while).
    for (const auto& d : deleted_) {
      // An item deleted before the answer to its creation came had no host
      // identifier then: its host item is the one the engine found for it
      // since (the deletion went there, and the host may have refused it).
      std::optional<std::int64_t> row = d.row;
      if (!row && inos.contains(d.ino))
        if (auto item = engine.item(d.ino)) row = rowOfId(item->id);
      // Such an item was, as far as the user saw, what its creation made:
      // another client may have changed it on the host between that
      // creation and the deletion, unseen here.
      std::int64_t since = d.seq;
      if (d.made && row)
        if (auto made = store.madeAt(*row)) since = std::min(since, *made);
      bool excused = refusedDeletionsSince(d.at) ||
                     (row && (store.otherTouched(*row, since) || store.otherChangedWithin(*row, since)));
      if (excused) continue;
      if (inos.contains(d.ino)) violation("deleted " + d.path + " (#" + std::to_string(d.ino) + ") is back at " + inos[d.ino]);
      if (d.row && *d.row != ModelStore::kRoot && store.find(*d.row))
        violation("deleted " + d.path + " is still on the host as " + store.pathOf(*d.row));
    }

    // (d) No conflict copy unless both sides changed the item; no twin of
    // one file under a free name. (g) Free names count up. Contents are
    // unique to each write, but not what a truncation leaves of them: cut
    // to a few bytes, any two of them read the same (the seed's prefix),
    // so bytes that two files were each cut to are no sign of a twin.
    static const std::regex kTwice(R"(\(\d+\) \(\d+\))");
    for (const auto& [path, node] : hosted) {
      if (std::regex_search(node->name, kTwice)) violation("a free name was made from a free name: " + path);
      if (node->folder) continue;
      if (auto cut = cuts_.find(node->bytes); cut != cuts_.end() && cut->second.size() >= 2) continue;
      for (const auto& [other, twin] : hosted)
        if (other != path && !twin->folder && twin->parent == node->parent && twin->bytes == node->bytes &&
            !node->bytes.empty() && path < other)
          violation(path + " and " + other + " hold the same bytes (a duplicate)");
    }
    for (std::int64_t row = 1; row < store.seq() + 2; ++row)
      if (store.conflicted(row) && !store.otherTouched(row, 0))
        violation("a conflict copy of " + store.pathOf(row) + " though only this side changed it");

    // A deletion of an item whose creation never reached the host is the
    // replica's alone: sent, a host that refuses it would bring it back.
    for (const auto& id : host_.strayDeletions) violation("a deletion was sent for " + id + ", which the host never had");

    // (f) Once settled nothing is refused, and the count says so.
    auto refused = engine.refusedChanges();
    auto summary = engine.summary();
    if (refused && !refused->empty())
      violation(std::to_string(refused->size()) + " change(s) still refused once settled, first " + refused->front().path +
                ": " + refused->front().reason);
    if (summary && summary->counts[static_cast<int>(SyncState::kRefused)] != 0)
      violation("the summary counts refused items once settled");

    if (!result_.violations.empty()) {
      // Both sides as they ended, for whoever reads the trace.
      for (const auto& [path, node] : hosted)
        scheduler_.note("end: host " + path + " (" + std::to_string(node->row) + ")" +
                        (node->folder ? "/" : " " + std::to_string(node->bytes.size()) + " bytes " + node->bytes.substr(0, 12)));
      for (const auto& [path, entry] : shown) {
        auto bytes = entry.item.folder ? std::nullopt : readWholeFile(engine.cachePath(entry.item.ino));
        scheduler_.note("end: folder " + path + " #" + std::to_string(entry.item.ino) + " id " + entry.item.id +
                        (entry.item.folder ? "/" : " " + (bytes ? bytes->substr(0, 12) : std::string("(no cache)"))));
      }
    }
    // Nothing left behind in the cache.
    std::set<std::string> expected;
    for (const auto& [path, entry] : shown) expected.insert(std::to_string(entry.item.ino));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(current_->directory + "/cache", ec)) {
      auto name = entry.path().filename().string();
      if (!expected.contains(name)) violation("the cache keeps " + name + ", which is no item's");
    }
  }

  void tearDown() {
    scheduler_.bound(scheduler_.now() + kStepBound, "tearing down");
    for (auto& op : operations_) op->thread.join();
    operations_.clear();
    for (auto& h : held_)
      if (current_ && current_->epoch == h.epoch) (void)closeOpen(*current_->engine, std::move(h.file));
    held_.clear();
    if (current_) current_->engine.reset();
    current_.reset();
    host_.stop();
  }

  // Whether the user deleted the host's item on a version no older than
  // the journal number `since`.
  bool deletedByUser(std::int64_t row, std::int64_t since) const {
    return std::any_of(deleted_.begin(), deleted_.end(), [&](const Deleted& d) { return d.row == row && d.seq >= since; });
  }

  // Whether the user wrote over the host's item having seen a version no
  // older than the journal number `since`.
  bool overwrittenByUser(std::int64_t row, std::int64_t since) const {
    return std::any_of(overwritten_.begin(), overwritten_.end(),
                       [&](const auto& o) { return o.first == row && o.second >= since; });
  }

  bool refusedDeletionsSince(Clock::TimePoint at) const {
    return std::any_of(deletionRefusals_.begin(), deletionRefusals_.end(), [&](auto end) { return end >= at; });
  }

  void violation(const std::string& what) {
    scheduler_.note("VIOLATION: " + what);
    result_.violations.push_back(what);
  }

  ScheduleOptions options_;
  Scheduler scheduler_;
  ModelHost host_;
  ScheduleResult result_;
  bool faulty_ = false;
  bool diskFull_ = false;
  std::vector<Clock::TimePoint> deletionRefusals_;  // when each window of refused deletions ended
  std::vector<Clock::TimePoint> readRefusals_;      // the same for refused reads (the host's authentication)
  int epochs_ = 0;
  std::uint64_t contents_ = 0;
  std::unique_ptr<Incarnation> current_;
  std::vector<std::unique_ptr<Operation>> operations_;
  std::vector<Held> held_;
  std::map<std::int64_t, Written> written_;
  std::vector<Deleted> deleted_;
  std::set<std::int64_t> gone_;       // deleted by the user
  std::vector<std::pair<std::int64_t, std::int64_t>> overwritten_;  // (row, seen): written over by the user
  std::set<std::int64_t> maybeGone_;  // deleted by the user in a call a crash cut short
  std::map<std::int64_t, int> writing_;  // files open for writing, by ino
  std::set<std::int64_t> lockedFolders_;  // folders whose names a user's call holds: see NameLocks
  int folderWaiters_ = 0;                 // calls waiting for one of them
  Mutex foldersMutex_{scheduler_};
  Condition folderUnlocked_{scheduler_};
  std::set<std::int64_t> contended_;     // files written by several at once since their last acknowledgement
  std::map<std::string, std::set<std::int64_t>> cuts_;  // what truncations left, and of which files
  Clock::TimePoint downUntil_{};
  Clock::TimePoint refusedUntil_{};
  std::optional<Clock::TimePoint> extensionBackAt_;
};

}  // namespace

ScheduleResult runSchedule(const ScheduleOptions& options) {
  ScheduleOptions here = options;
  if (here.scratch.empty()) here.scratch = "/tmp/orvik-sim-" + std::to_string(options.seed);
  std::error_code ec;
  fs::remove_all(here.scratch, ec);
  fs::create_directories(here.scratch);
  ScheduleResult result = Schedule(here).run();
  fs::remove_all(here.scratch, ec);
  return result;
}

}  // namespace orvik::replica::simulation
