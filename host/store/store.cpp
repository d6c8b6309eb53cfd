#include "host/store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <utility>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "host/request.h"
#include "host/store/disk_steps.h"
#include "host/store/store_db.h"
#include "host/store/tree_comparison.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/file_copy.h"
#include "platform/posix/sqlite_database.h"
#include "platform/uuid.h"
#include "protocol/ops.h"
#include "protocol/utf8.h"

namespace orvik::host {

using store_internal::Db;
using store_internal::idOf;
using store_internal::join;
using store_internal::kListEverything;
using store_internal::kListFolder;
using store_internal::kMetaDir;
using store_internal::kRootRow;
using store_internal::kSchema;
using store_internal::mtimeOf;
using store_internal::parseId;
using store_internal::readFolder;
using store_internal::recordFrom;
using store_internal::TreeComparison;

namespace {

constexpr std::string_view kAnchorPrefix = "orvik1.";

Error cannotSynchronize(std::string_view message) { return hostError(protocol::kCannotSynchronize, message); }
Error noSuchItem() { return hostError(protocol::kNoSuchItem); }

bool isQuota(int err) { return err == ENOSPC || err == EDQUOT; }

// A full disk or quota is not a fault of the request: the platform holds
// the change and sends it again once space is freed.
Error diskError(int err, std::string_view what) {
  if (isQuota(err)) return hostError(protocol::kInsufficientQuota, "the store's disk is full: " + std::string(what));
  return cannotSynchronize(std::string(what) + ": " + std::error_code(err, std::generic_category()).message());
}

// The same for a failure that already is an errno error value.
Error diskError(const Error& error, std::string_view what) {
  if (error.domain == NSPOSIXErrorDomain) return diskError(static_cast<int>(error.code), what);
  return cannotSynchronize(std::string(what) + ": " + error.localizedDescription());
}

// The error of a failed call of the database: a full database (or a full
// disk under it) is a quota too.
Error databaseError(sqlite3* db, int rc, std::string_view what) {
  const int code = rc & 0xff;
  const int err = sqlite3_system_errno(db);
  if (code == SQLITE_FULL || isQuota(err)) {
    return hostError(protocol::kInsufficientQuota, "the store database is full: " + std::string(what));
  }
  return cannotSynchronize("store database, " + std::string(what) + ": " + sqlite3_errmsg(db));
}

std::int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whether two open files hold the same bytes.
bool sameBytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::vector<char> left(1 << 16), right(1 << 16);
  for (off_t offset = 0; offset < sa.st_size;) {
    ssize_t n = readSomeAt(a, left.data(), left.size(), offset);
    if (n <= 0) return false;
    for (ssize_t got = 0; got < n;) {
      ssize_t m = readSomeAt(b, right.data() + got, static_cast<std::size_t>(n - got), offset + got);
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    offset += n;
  }
  return true;
}

// The umask the host runs with, read without changing it (umask() itself
// would, for a moment, for every thread).
unsigned processUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 022;
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (::getentropy(raw.data(), raw.size()) != 0) {
    // getentropy only fails for sizes above 256 bytes.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

// A file taken over from the staging directory, waiting in the store's
// scratch folder; removed again unless kept.
struct Incoming {
  std::string relative;  // under the store directory
  std::string absolute;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  bool kept = false;

  Incoming() = default;
  Incoming(Incoming&& other) noexcept
      : relative(std::move(other.relative)), absolute(std::move(other.absolute)), size(other.size),
        mtime(other.mtime), kept(std::exchange(other.kept, true)) {}
  Incoming& operator=(Incoming&&) = delete;
  ~Incoming() {
    if (!kept && !absolute.empty()) ::unlink(absolute.c_str());
  }
};

// Takes the staged file over into the store's scratch folder, with the
// store's mode for files (a staged copy has whatever mode its writer's umask
// gave it), synced, so that a transaction may point at it.
Result<Incoming> takeStaged(const std::string& directory, const std::string& staged, unsigned mode) {
  Incoming incoming;
  incoming.relative = std::string(kMetaDir) + "/tmp/" + makeUuidString();
  incoming.absolute = join(directory, incoming.relative);
  if (::rename(staged.c_str(), incoming.absolute.c_str()) != 0) {
    if (errno != EXDEV) return std::unexpected(diskError(errno, "cannot take the staged file"));
    // Another file system: copy, then let go of the staged file.
    Descriptor in(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return std::unexpected(diskError(errno, "cannot read the staged file"));
    Descriptor out(::open(incoming.absolute.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) return std::unexpected(diskError(errno, "cannot write into the store"));
    if (auto copied = copyFileBytes(in.get(), out.get(), staged); !copied) {
      ::unlink(incoming.absolute.c_str());
      return std::unexpected(diskError(copied.error(), "cannot copy the staged file"));
    }
    struct stat source {};
    if (::fstat(in.get(), &source) == 0) {
      timespec times[2] = {source.st_atim, source.st_mtim};
      ::futimens(out.get(), times);
    }
    ::unlink(staged.c_str());
  }
  Descriptor fd(::open(incoming.absolute.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    // The constructor's owner removes what is not a regular file.
    (void)posixStoreDisk().removeTree(AT_FDCWD, incoming.absolute);
    incoming.absolute.clear();
    return std::unexpected(cannotSynchronize("the staged file is not a regular file"));
  }
  ::fchmod(fd.get(), mode);
  // The contents must be on disk before the transaction that points at them.
  if (::fsync(fd.get()) != 0) return std::unexpected(diskError(errno, "cannot sync the staged file"));
  incoming.size = info.st_size;
  incoming.mtime = mtimeOf(info);
  return incoming;
}

}  // namespace

bool isValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos && isValidUtf8(name);
}

std::string internetDateTime(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / 1000000000;
  std::int64_t rest = nanoseconds % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text(buffer, n);
  if (auto ms = rest / 1000000; ms != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
    text += fraction;
  }
  text += 'Z';
  return text;
}

std::string conflictName(std::string_view name, int n) {
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string out(name.substr(0, dot));
  out += " (conflict " + std::to_string(n) + ")";
  out += name.substr(dot);
  return out;
}

// Declared before a read's lock: once the lock is gone, waits until every
// commit the read could have seen is on disk, so that no answer shows a
// state a crash could still take back.
struct Store::DurableRead {
  Store* store;
  ~DurableRead() { (void)store->awaitDurable(store->observed()); }
};

Store::Store(StoreOptions options)
    : options_(std::move(options)), disk_(options_.disk != nullptr ? options_.disk : &posixStoreDisk()) {}

Store::~Store() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
  // What is done is synced and forgotten; what failed is tried again on the
  // next open.
  if (db_ != nullptr) flushDoneSteps();
  db_.reset();
}

Result<std::unique_ptr<Store>> Store::open(const StoreOptions& options) {
  std::unique_ptr<Store> store(new Store(options));
  if (auto status = store->initialise(); !status) return std::unexpected(status.error());
  return store;
}

Status Store::initialise() {
  while (options_.directory.size() > 1 && options_.directory.ends_with('/')) options_.directory.pop_back();
  if (options_.pageSize < 1) options_.pageSize = 1;
  const std::string meta = join(options_.directory, kMetaDir);
  for (const std::string& dir : {options_.directory, meta, meta + "/tmp", meta + "/trash"}) {
    if (::mkdir(dir.c_str(), dir == options_.directory ? 0755 : 0700) != 0 && errno != EEXIST) {
      return std::unexpected(posixError(errno, "mkdir " + dir));
    }
  }
  root_ = Descriptor(::open(options_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_.valid()) return std::unexpected(posixError(errno, "open " + options_.directory));
  if (long max = ::fpathconf(root_.get(), _PC_PATH_MAX); max > 0) pathMax_ = static_cast<std::size_t>(max);
  if (long max = ::fpathconf(root_.get(), _PC_NAME_MAX); max > 0) nameMax_ = static_cast<std::size_t>(max);
  fileMode_ = 0666 & ~processUmask();
  // One host per store: a second one, even on another container, would
  // interleave its disk steps with ours.
  lock_.reset(::open((meta + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_.valid()) return std::unexpected(posixError(errno, "open " + meta + "/lock"));
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(cannotSynchronize("the store " + options_.directory + " is in use by another host"));
  }
  auto opened = Database::open(meta + "/store.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, databaseError);
  if (!opened) return std::unexpected(cannotSynchronize("cannot open the store database"));
  db_ = std::move(*opened);
  // WAL with a sync of the log at every commit: a committed mutation survives
  // a crash of the host and of the machine.
  //
  // With group commit the log is synced by the store itself, once for all
  // commits made while the previous sync ran (see awaitDurable); SQLite
  // still syncs around its checkpoints.
  const char* synchronous = options_.groupCommit ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL";
  for (const char* sql : {"PRAGMA journal_mode=WAL", synchronous, "PRAGMA busy_timeout=5000", kSchema}) {
    if (auto status = db_->execute(sql, sql); !status) return status;
  }
  if (options_.groupCommit) {
    // The log exists from the first write (the schema) for as long as the
    // connection is open; syncing any descriptor of it syncs it.
    wal_ = Descriptor(::open((meta + "/store.db-wal").c_str(), O_RDONLY | O_CLOEXEC));
    if (!wal_.valid()) {
      options_.groupCommit = false;
      if (auto status = db_->execute("PRAGMA synchronous=FULL", "PRAGMA synchronous=FULL"); !status) return status;
    }
  }
  if (options_.databasePageLimit > 0) {
    std::string limit = "PRAGMA max_page_count=" + std::to_string(options_.databasePageLimit);
    if (auto status = db_->execute(limit.c_str(), limit); !status) return status;
  }
  Db db(*db_, options_.directory);
  {
    Statement s(*db_, "SELECT value FROM meta WHERE key = 'epoch'");
    if (s.step("query").value_or(false)) epoch_ = s.text(0);
  }
  if (epoch_.empty()) {
    epoch_ = randomHex(16);
    Transaction txn(*db_);
    Statement s(*db_, "INSERT INTO meta(key, value) VALUES('epoch', ?)");
    s.bind(1, std::string_view(epoch_));
    if (!txn.begun()) return std::unexpected(txn.begun().error());
    if (auto done = s.run("epoch"); !done) return done;
    if (auto st = db.setMeta("seq", 0); !st) return st;
    if (auto st = db.setMeta("floor", 0); !st) return st;
    if (auto st = db.setMeta("created", nowNs()); !st) return st;
    if (auto st = txn.commit(); !st) return st;
  }
  createdNs_ = db.meta("created");
  // What an earlier host committed may not have been synced (it died
  // between a commit and its sync): sync it before any of its steps runs.
  if (auto st = awaitDurable(noteCommit()); !st) return st;
  for (const auto& step : db.steps()) durableStep_ = std::max(durableStep_, step.n);
  {
    // Steps that fail now stay for the background thread: the host starts
    // and serves whatever one step on a full disk does.
    std::lock_guard lock(mutex_);
    runSteps(true);
    // Staged contents that no step will move in are leftovers of requests
    // that never committed.
    std::set<std::string> wanted;
    for (const auto& step : db.steps()) wanted.insert(step.source);
    Descriptor tmp;
    if (openFolderPath(*disk_, root_.get(), std::string(kMetaDir) + "/tmp", tmp) == 0) {
      for (const auto& name : namesIn(tmp.get())) {
        if (!wanted.contains(std::string(kMetaDir) + "/tmp/" + name)) (void)disk_->removeTree(tmp.get(), name);
      }
    }
    trashFull_ = true;
    keepReserve();
  }
  if (options_.scanOnOpen) {
    std::lock_guard lock(mutex_);
    if (auto status = reconcile(); !status) return status;
  } else {
    scanned_ = false;
  }
  maintenance_ = std::thread([this] { maintain(); });
  return {};
}

void Store::runSteps(bool retry) {
  if (crashed_) return;
  Db db(*db_, options_.directory);
  std::vector<std::string> blocked;
  bool failed = false;
  for (const auto& step : db.steps()) {
    // Later steps belong to commits not yet on disk; theirs run once they are.
    if (step.n > durableStep_) break;
    if (done_.contains(step.n)) continue;
    if (touchesAny(step, blocked) || (!retry && failed_.contains(step.n))) {
      block(step, blocked);
      continue;
    }
    if (runDiskStep(*disk_, root_.get(), step, unsynced_) == 0) {
      done_.insert(step.n);
      failed_.erase(step.n);
      if (step.kind == kStepTrash) trashFull_ = true;
    } else {
      failed = true;
      failed_.insert(step.n);
      block(step, blocked);
    }
  }
  if (failed) {
    // Tried again and still failing: wait longer before the next try, up to
    // half a minute, so that a full disk costs little while it stays full.
    if (retry) retryPause_ = std::min<std::chrono::milliseconds>(retryPause_ * 2, std::chrono::seconds(30));
    retryAt_ = std::chrono::steady_clock::now() + retryPause_;
  } else if (failed_.empty()) {
    retryPause_ = std::chrono::milliseconds(250);
  }
  wake_.notify_all();
}

std::uint64_t Store::noteCommit() { return ++committed_; }

Status Store::awaitDurable(std::uint64_t ticket) {
  if (!options_.groupCommit || durable_.load() >= ticket) return {};
  std::unique_lock lock(syncMutex_);
  while (durable_.load() < ticket) {
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // This request syncs for every commit made so far: they all wrote their
    // part of the log before the count that is read here went up.
    syncing_ = true;
    const std::uint64_t covered = committed_.load();
    lock.unlock();
    const int rc = ::fdatasync(wal_.get());
    const int err = errno;
    lock.lock();
    syncing_ = false;
    synced_.notify_all();
    if (rc != 0) return std::unexpected(diskError(err, "cannot sync the store database"));
    if (covered > durable_.load()) durable_.store(covered);
  }
  return {};
}

Result<Record> Store::answerSeen(std::unique_lock<std::mutex>& lock, Record record) {
  const std::uint64_t ticket = observed();
  lock.unlock();
  if (auto durable = awaitDurable(ticket); !durable) return std::unexpected(durable.error());
  return record;
}

Status Store::finishMutation(std::unique_lock<std::mutex>& lock, std::int64_t lastStep) {
  const std::uint64_t ticket = noteCommit();
  if (options_.groupCommit) {
    lock.unlock();
    auto durable = awaitDurable(ticket);
    lock.lock();
    if (!durable) return durable;
  }
  durableStep_ = std::max(durableStep_, lastStep);
  // A step that fails now is retried later; the mutation is committed and
  // its answer is what the store holds.
  runSteps(false);
  return {};
}

void Store::flushDoneSteps() {
  std::vector<Descriptor> folders;
  std::set<std::int64_t> done;
  {
    std::lock_guard lock(mutex_);
    if (crashed_ || done_.empty()) return;
    folders = std::move(unsynced_);
    unsynced_.clear();
    done = done_;
  }
  // A step may be forgotten only once what it did is on disk: otherwise a
  // crash could lose a rename that the database no longer remembers. The
  // syncs run without the lock; requests go on meanwhile.
  std::set<std::pair<dev_t, ino_t>> synced;
  for (const auto& folder : folders) {
    struct stat info {};
    if (::fstat(folder.get(), &info) == 0 && !synced.insert({info.st_dev, info.st_ino}).second) continue;
    (void)disk_->sync(folder.get());
  }
  std::lock_guard lock(mutex_);
  Statement forget(*db_, "DELETE FROM pending WHERE n = ?");
  Transaction txn(*db_);
  bool ok = txn.begun().has_value();
  for (auto n : done) {
    if (!ok) break;
    forget.reset();
    forget.bind(1, n);
    ok = forget.run("forget a step").has_value();
  }
  if (ok && txn.commit()) {
    for (auto n : done) done_.erase(n);
  }
  // Otherwise the steps stay done in memory and are forgotten at the next
  // flush; repeating a done step after a crash is harmless.
}

std::vector<std::string> Store::pendingPaths() {
  std::vector<std::string> paths;
  for (const auto& step : Db(*db_, options_.directory).steps()) {
    if (!done_.contains(step.n)) block(step, paths);
  }
  return paths;
}

void Store::maintain() {
  // A reserve given up on a full disk is made again once there is plenty.
  constexpr auto kReserveRetry = std::chrono::seconds(5);
  std::unique_lock lock(mutex_);
  // Done steps are synced and forgotten in batches: one sync of a folder
  // covers every step in it since the last one.
  constexpr auto kFlushDelay = std::chrono::milliseconds(100);
  auto flushAt = std::chrono::steady_clock::time_point::max();
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    if (!failed_.empty() && now >= retryAt_) runSteps(true);
    if (done_.empty()) {
      flushAt = std::chrono::steady_clock::time_point::max();
    } else if (flushAt == std::chrono::steady_clock::time_point::max()) {
      flushAt = now + kFlushDelay;
    } else if (now >= flushAt) {
      lock.unlock();
      flushDoneSteps();
      lock.lock();
      flushAt = std::chrono::steady_clock::time_point::max();
      continue;
    }
    if (trashFull_ && !crashed_) {
      trashFull_ = false;
      lock.unlock();
      emptyTrash();
      lock.lock();
      // The space just freed may be what a failing step waits for.
      if (!failed_.empty()) retryAt_ = std::chrono::steady_clock::now();
      continue;
    }
    auto until = flushAt;
    if (!failed_.empty()) until = std::min(until, retryAt_);
    if (!reserved_ && !crashed_) {
      if (now >= reserveTriedAt_ + kReserveRetry) {
        reserveTriedAt_ = now;
        keepReserve();
      }
      if (!reserved_) until = std::min(until, reserveTriedAt_ + kReserveRetry);
    }
    if (until == std::chrono::steady_clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, until);
    }
  }
}

void Store::emptyTrash() {
  // This may take long for a large tree, and runs without the lock: nothing
  // else writes into the trash but the steps, which only add new names.
  Descriptor trash;
  if (openFolderPath(*disk_, root_.get(), std::string(kMetaDir) + "/trash", trash) != 0) return;
  for (const auto& name : namesIn(trash.get())) (void)disk_->removeTree(trash.get(), name);
}

std::string Store::pathProblem(std::string_view relative, std::size_t deeper) const {
  auto [parent, name] = splitParent(relative);
  if (name.size() > nameMax_) {
    return "the name is longer than the store's file system allows (" + std::to_string(nameMax_) + " bytes)";
  }
  // The whole path, the store's folder and a terminating NUL included, as
  // programs other than the host see it.
  if (options_.directory.size() + 1 + relative.size() + deeper + 1 > pathMax_) {
    return "the path would be longer than the store's file system allows (" + std::to_string(pathMax_) + " bytes)";
  }
  return {};
}

bool Store::inTree(std::string_view relative) {
  auto [parent, name] = splitParent(relative);
  Descriptor folder;
  int err = openFolderPath(*disk_, root_.get(), parent, folder);
  if (err == ENOENT || err == ENOTDIR) return false;
  // Anything else that cannot be looked at counts as taken: a name is never
  // given out on a guess.
  return err != 0 || disk_->exists(folder.get(), std::string(name)) != ENOENT;
}

Descriptor Store::openContents(std::string_view relative) {
  auto open = [&](std::string_view path) {
    auto [parent, name] = splitParent(path);
    Descriptor folder;
    if (openFolderPath(*disk_, root_.get(), parent, folder) != 0) return Descriptor();
    return Descriptor(::openat(folder.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  };
  Descriptor fd = open(relative);
  if (fd.valid() || errno != ENOENT) return fd;
  // New contents whose step has not run yet (the disk was full) are still
  // where the store took them in.
  Statement s(*db_, "SELECT source FROM pending WHERE target = ? AND kind != 'mkdir' ORDER BY n DESC LIMIT 1");
  s.bind(1, relative);
  if (!s.step("query").value_or(false)) return fd;
  const std::string source = s.text(0);
  if (!source.starts_with(std::string(kMetaDir) + "/")) return fd;
  return open(source);
}

std::size_t Store::unfinishedSteps() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& step : Db(*db_, options_.directory).steps()) if (!done_.contains(step.n)) ++count;
  return count;
}

Status Store::scan() {
  std::lock_guard lock(mutex_);
  auto status = reconcile();
  // Whatever its outcome, requests no longer wait: a failed scan ends the
  // host, and a request waiting meanwhile hears the store as it stands.
  scanned_ = true;
  scannedChanged_.notify_all();
  return status;
}

std::unique_lock<std::mutex> Store::lockScanned() {
  std::unique_lock lock(mutex_);
  // A host opened without its scan listens before it has compared its tree
  // with the database: what a request sees before that may be nothing at
  // all. It waits for the scan, within a bound shorter than the
  // extension's own wait for an answer.
  // Once the scan has begun it holds the lock, so this wait only spans the
  // moments between listening and scanning.
  (void)scannedChanged_.wait_for(lock, std::chrono::seconds(60), [this] { return scanned_; });
  return lock;
}

namespace {

// Sets the journal position of a comparison that changed something and
// commits it.
Status commitPosition(Db& db, Transaction& txn, std::int64_t seq, const StoreOptions& options) {
  if (auto st = db.setMeta("seq", seq); !st) return st;
  if (auto st = db.trimJournal(options.journalKeep, seq, options.trimEvery); !st) return st;
  return txn.commit();
}

}  // namespace

Status Store::reconcile() {
  Db db(*db_, options_.directory);
  // What steps still have to do is not a change behind the store's back:
  // a folder whose mkdir waits for space is not gone, a deleted tree whose
  // way to the trash waits is not new.
  Transaction txn(*db_);
  if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
  const std::int64_t seq = db.meta("seq") + 1;
  TreeComparison compare(db, *db_, *disk_, root_.get(), seq, pendingPaths(), {});
  compare.below(kRootRow, "");
  if (!compare.status()) return compare.status();
  if (!compare.changed()) return {};
  if (auto st = commitPosition(db, txn, seq, options_); !st) return st;
  // Nobody waits for the scan's changes, but whoever reads them waits until
  // they are on disk.
  (void)noteCommit();
  return {};
}

Result<Store::TakenIn> Store::takeIn(const TreeBatch& batch) {
  std::unique_lock lock(mutex_);
  Db db(*db_, options_.directory);
  Transaction txn(*db_);
  if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
  const std::int64_t seq = db.meta("seq") + 1;
  TreeComparison compare(db, *db_, *disk_, root_.get(), seq, pendingPaths(), batch.unsettled);
  // Renames first, in order: the paths of the batch are named as they are
  // after them.
  for (const auto& [from, to] : batch.moves) compare.move(from, to);
  compare.finishMoves();
  if (batch.everything) compare.below(kRootRow, "");
  for (const auto& tree : batch.trees) compare.at(tree, true);
  for (const auto& path : batch.paths) compare.at(path, false);
  if (!compare.status()) return std::unexpected(compare.status().error());
  TakenIn taken{compare.changed(), compare.takeDeferred()};
  if (!taken.changed) return taken;
  if (auto st = commitPosition(db, txn, seq, options_); !st) return std::unexpected(st.error());
  const std::uint64_t ticket = noteCommit();
  lock.unlock();
  if (auto durable = awaitDurable(ticket); !durable) return std::unexpected(durable.error());
  return taken;
}

bool Store::mayRunSteps() {
  if (crashed_ || (options_.beforeSteps && !options_.beforeSteps())) {
    crashed_ = true;
    return false;
  }
  return true;
}

Record Store::root() {
  Record record;
  record.name = "Orvik";
  record.folder = true;
  record.mtimeNs = createdNs_;
  record.version = "0";
  return record;
}

Result<Record> Store::item(std::string_view id) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  if (*row == kRootRow) return root();
  DurableRead durable{this};
  auto lock = lockScanned();
  auto record = Db(*db_, options_.directory).record(*row);
  if (!record) return std::unexpected(noSuchItem());
  return *record;
}

Result<std::string> Store::pathOf(std::string_view id) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  auto lock = lockScanned();
  Db db(*db_, options_.directory);
  auto path = db.pathOf(*row);
  if (!path) return std::unexpected(noSuchItem());
  return db.absolute(*path);
}

Result<Store::Page> Store::list(std::string_view id, std::int64_t page) {
  if (page < 0) return std::unexpected(cannotSynchronize("no such page"));
  const bool everything = id == protocol::kWorkingSetId;
  std::optional<std::int64_t> row = everything ? std::optional<std::int64_t>(kRootRow) : parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  DurableRead durable{this};
  auto lock = lockScanned();
  Db db(*db_, options_.directory);
  if (!everything && !db.isFolder(*row)) return std::unexpected(noSuchItem());
  Statement s(*db_, everything ? kListEverything : kListFolder);
  if (everything) {
    s.bind(1, page).bind(2, std::int64_t{options_.pageSize} + 1);
  } else {
    s.bind(1, *row).bind(2, page).bind(3, std::int64_t{options_.pageSize} + 1);
  }
  Page result;
  std::int64_t last = 0;
  while (s.step("query").value_or(false)) {
    if (static_cast<std::int64_t>(result.items.size()) == options_.pageSize) {
      result.next = last;
      break;
    }
    last = s.integer(0);
    result.items.push_back(recordFrom(s));
  }
  return result;
}

std::string Store::listPlan(bool everything) {
  std::lock_guard lock(mutex_);
  const std::string sql = std::string("EXPLAIN QUERY PLAN ") + (everything ? kListEverything : kListFolder);
  Statement s(*db_, sql);
  std::string plan;
  while (s.step("explain").value_or(false)) {
    if (!plan.empty()) plan += "; ";
    plan += s.text(3);
  }
  return plan;
}

std::string Store::anchor() {
  DurableRead durable{this};
  auto lock = lockScanned();
  return std::string(kAnchorPrefix) + epoch_ + "." + std::to_string(Db(*db_, options_.directory).meta("seq"));
}

Result<Store::Changes> Store::changes(std::string_view anchor) {
  auto expired = [] { return std::unexpected(hostError(protocol::kSyncAnchorExpired)); };
  std::string prefix = std::string(kAnchorPrefix) + epoch_ + ".";
  if (!anchor.starts_with(prefix)) return expired();
  std::string_view digits = anchor.substr(prefix.size());
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return expired();
  std::int64_t position = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return expired();
    position = position * 10 + (c - '0');
  }
  DurableRead durable{this};
  auto lock = lockScanned();
  Db db(*db_, options_.directory);
  // One read transaction: the anchor answered is exactly the state reported.
  Transaction read(*db_, sqlite::TransactionKind::kDeferred);
  if (!read.begun()) return std::unexpected(read.begun().error());
  const std::int64_t current = db.meta("seq");
  if (position < db.meta("floor") || position > current) return expired();
  {
    Statement count(*db_, "SELECT (SELECT count(*) FROM items WHERE seq > ?1) + (SELECT count(*) FROM tombstones WHERE seq > ?1)");
    count.bind(1, position);
    if (count.step("query").value_or(false) && count.integer(0) > options_.maxChanges) return expired();
  }
  Changes changes;
  {
    Statement s(*db_, "SELECT row, parent, name, folder, size, mtime, version FROM items WHERE seq > ? ORDER BY seq, row");
    s.bind(1, position);
    while (s.step("query").value_or(false)) changes.updated.push_back(recordFrom(s));
  }
  {
    Statement s(*db_, "SELECT row FROM tombstones WHERE seq > ? ORDER BY seq, row");
    s.bind(1, position);
    while (s.step("query").value_or(false)) changes.deleted.push_back(idOf(s.integer(0)));
  }
  changes.anchor = std::string(kAnchorPrefix) + epoch_ + "." + std::to_string(current);
  return changes;
}

Result<Store::Fetched> Store::fetch(std::string_view id, const std::string& directory) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  if (*row == kRootRow) return std::unexpected(cannotSynchronize("a folder has no contents to fetch"));
  Record record;
  Descriptor in;
  {
    // The descriptor is taken with the record, so the bytes copied are those
    // the record describes even when new contents replace the file meanwhile.
    DurableRead durable{this};
    auto lock = lockScanned();
    Db db(*db_, options_.directory);
    auto found = db.record(*row);
    if (!found) return std::unexpected(noSuchItem());
    if (found->folder) return std::unexpected(cannotSynchronize("a folder has no contents to fetch"));
    auto path = db.pathOf(*row);
    if (!path) return std::unexpected(noSuchItem());
    in = openContents(*path);
    if (!in.valid()) return std::unexpected(cannotSynchronize("the contents cannot be read"));
    record = std::move(*found);
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(cannotSynchronize("cannot make " + directory));
  }
  std::string path = directory + "/" + makeUuidString();
  auto dot = record.name.find_last_of('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 < record.name.size()) path += record.name.substr(dot);
  Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(diskError(errno, "cannot write " + path));
  if (auto copied = copyFileBytes(in.get(), out.get(), record.name); !copied) {
    ::unlink(path.c_str());
    return std::unexpected(diskError(copied.error(), "cannot copy the contents"));
  }
  return Fetched{std::move(path), std::move(record)};
}

Result<Record> Store::create(std::string_view parent, std::string_view name, bool folder,
                             const std::optional<std::string>& stagedPath) {
  if (!isValidName(name)) return std::unexpected(cannotSynchronize("not a valid name"));
  auto parentRow = parseId(parent);
  if (!parentRow) return std::unexpected(noSuchItem());
  std::optional<Incoming> incoming;
  if (!folder) {
    if (!stagedPath) return std::unexpected(cannotSynchronize("no content"));
    auto taken = takeStaged(options_.directory, *stagedPath, fileMode_);
    if (!taken) return std::unexpected(taken.error());
    incoming.emplace(std::move(*taken));
  }
  const auto collision = [] { return std::unexpected(hostError(protocol::kFilenameCollision)); };
  auto lock = lockScanned();
  Db db(*db_, options_.directory);
  if (!db.isFolder(*parentRow)) return std::unexpected(noSuchItem());
  auto parentPath = db.pathOf(*parentRow);
  if (!parentPath) return std::unexpected(noSuchItem());
  std::string target = join(*parentPath, name);
  if (*parentRow == kRootRow && name == kMetaDir) return collision();
  if (auto taken = db.childNamed(*parentRow, name)) {
    // The same creation again, its first answer lost on the way: the item
    // it made is the answer. Only the same kind, and for files the same
    // bytes, is the same creation; anything else under the name collides.
    auto existing = db.record(*taken);
    if (!existing || existing->folder != folder) return collision();
    if (folder) return answerSeen(lock, *existing);
    if (existing->size != incoming->size) return collision();
    Descriptor theirs = openContents(target);
    if (!theirs.valid()) return collision();
    // Large files are compared without the lock; the record is looked at
    // again afterwards, and a change meanwhile is a collision.
    lock.unlock();
    Descriptor mine(::open(incoming->absolute.c_str(), O_RDONLY | O_CLOEXEC));
    const bool same = mine.valid() && sameBytes(theirs.get(), mine.get());
    lock.lock();
    auto now = db.record(*taken);
    if (!same || !now || now->version != existing->version || now->parent != existing->parent ||
        now->name != existing->name) {
      return collision();
    }
    return answerSeen(lock, *now);
  }
  if (inTree(target)) return collision();
  if (auto problem = pathProblem(target); !problem.empty()) return std::unexpected(cannotSynchronize(problem));
  Transaction txn(*db_);
  if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
  const std::int64_t seq = db.meta("seq") + 1;
  auto row = folder ? db.insert(*parentRow, name, true, 0, nowNs(), seq)
                    : db.insert(*parentRow, name, false, incoming->size, incoming->mtime, seq);
  if (!row) return std::unexpected(row.error());
  Status status = folder ? db.addStep(kStepMkdir, "", target) : db.addStep(kStepMove, incoming->relative, target);
  if (status) status = db.setMeta("seq", seq);
  if (status) status = txn.commit();
  if (!status) return std::unexpected(status.error());
  if (incoming) incoming->kept = true;
  if (!mayRunSteps()) return std::unexpected(cannotSynchronize("interrupted before the disk steps"));
  if (auto finished = finishMutation(lock, db.lastStep()); !finished) return std::unexpected(finished.error());
  return *db.record(*row);
}

Result<Record> Store::modify(std::string_view id, std::string_view baseVersion, const std::optional<std::string>& name,
                             const std::optional<std::string>& parent, const std::optional<std::string>& stagedPath) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  if (name && !isValidName(*name)) return std::unexpected(cannotSynchronize("not a valid name"));
  std::optional<std::int64_t> parentRow;
  if (parent) {
    parentRow = parseId(*parent);
    if (!parentRow) return std::unexpected(noSuchItem());
  }
  if (*row == kRootRow) {
    if (name || parent || stagedPath) return std::unexpected(cannotSynchronize("the root cannot be changed"));
    return root();
  }
  std::optional<Incoming> incoming;
  if (stagedPath) {
    auto taken = takeStaged(options_.directory, *stagedPath, fileMode_);
    if (!taken) return std::unexpected(taken.error());
    incoming.emplace(std::move(*taken));
  }
  auto lock = lockScanned();
  Db db(*db_, options_.directory);
  auto current = db.record(*row);
  if (!current) return std::unexpected(noSuchItem());
  if (incoming && current->folder) return std::unexpected(cannotSynchronize("a folder has no contents"));
  const std::int64_t oldParent = current->parent.empty() ? kRootRow : *parseId(current->parent);
  const std::int64_t newParent = parentRow.value_or(oldParent);
  const std::string newName = name.value_or(current->name);
  const bool relocate = newParent != oldParent || newName != current->name;
  if (relocate) {
    if (!db.isFolder(newParent)) return std::unexpected(noSuchItem());
    if (db.isWithin(newParent, *row)) return std::unexpected(cannotSynchronize("a folder cannot move into itself"));
  }
  auto oldPath = db.pathOf(*row);
  auto parentPath = db.pathOf(newParent);
  if (!oldPath || !parentPath) return std::unexpected(noSuchItem());
  std::string newPath = join(*parentPath, newName);
  if (relocate && ((newParent == kRootRow && newName == kMetaDir) || db.childNamed(newParent, newName) ||
                   inTree(newPath))) {
    return std::unexpected(hostError(protocol::kFilenameCollision));
  }
  if (!relocate && !incoming) return answerSeen(lock, *current);
  if (relocate) {
    // A folder takes its whole tree along: the deepest path in it counts.
    const auto deeper = current->folder ? static_cast<std::size_t>(db.deepestBelow(*row)) : 0;
    if (auto problem = pathProblem(newPath, deeper); !problem.empty()) return std::unexpected(cannotSynchronize(problem));
  }

  Transaction txn(*db_);
  if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
  const std::int64_t seq = db.meta("seq") + 1;
  Status status;
  if (relocate) {
    Statement s(*db_, "UPDATE items SET parent = ?, name = ?, seq = ? WHERE row = ?");
    s.bind(1, newParent).bind(2, std::string_view(newName)).bind(3, seq).bind(4, *row);
    if (auto done = s.run("move"); !done) status = std::unexpected(done.error());
    if (status) status = db.addStep(kStepMove, *oldPath, newPath);
  }
  if (status && incoming) {
    if (baseVersion == current->version) {
      Statement s(*db_, "UPDATE items SET size = ?, mtime = ?, version = ?, seq = ? WHERE row = ?");
      s.bind(1, incoming->size).bind(2, incoming->mtime).bind(3, seq).bind(4, seq).bind(5, *row);
      if (auto done = s.run("update"); !done) status = std::unexpected(done.error());
      if (status) status = db.addStep(kStepContents, incoming->relative, newPath);
    } else {
      // Someone else changed the contents since the writer last saw them:
      // both versions stay, the writer's as a copy beside the item.
      std::string copyName;
      for (int n = 1;; ++n) {
        copyName = conflictName(newName, n);
        if (!isValidName(copyName) || !pathProblem(join(*parentPath, copyName)).empty()) {
          copyName = conflictName("conflict", n);
        }
        if (!db.childNamed(newParent, copyName) && !inTree(join(*parentPath, copyName))) break;
      }
      if (auto problem = pathProblem(join(*parentPath, copyName)); !problem.empty()) {
        return std::unexpected(cannotSynchronize(problem));
      }
      auto copy = db.insert(newParent, copyName, false, incoming->size, incoming->mtime, seq);
      if (!copy) status = std::unexpected(copy.error());
      if (status) status = db.addStep(kStepMove, incoming->relative, join(*parentPath, copyName));
    }
  }
  if (status) status = db.setMeta("seq", seq);
  if (status) status = txn.commit();
  if (!status) return std::unexpected(status.error());
  if (incoming) incoming->kept = true;
  if (!mayRunSteps()) return std::unexpected(cannotSynchronize("interrupted before the disk steps"));
  if (auto finished = finishMutation(lock, db.lastStep()); !finished) return std::unexpected(finished.error());
  return *db.record(*row);
}

Status Store::remove(std::string_view id, std::string_view baseVersion) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  if (*row == kRootRow) return std::unexpected(hostError(protocol::kDeletionRejected, "the root cannot be deleted"));
  auto lock = lockScanned();
  Db db(*db_, options_.directory);
  auto current = db.record(*row);
  if (!current) return std::unexpected(noSuchItem());
  if (baseVersion != current->version) {
    return std::unexpected(hostError(protocol::kDeletionRejected, "the item changed since that version"));
  }
  auto path = db.pathOf(*row);
  if (!path) return std::unexpected(noSuchItem());
  auto commit = [&]() -> Status {
    Transaction txn(*db_);
    if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
    const std::int64_t seq = db.meta("seq") + 1;
    Status status = db.deleteRows(db.subtree(*row), seq);
    if (status) status = db.addStep(kStepTrash, *path, std::string(kMetaDir) + "/trash/" + makeUuidString());
    if (status) status = db.setMeta("seq", seq);
    if (status) status = db.trimJournal(options_.journalKeep, seq, options_.trimEvery);
    if (status) status = txn.commit();
    return status;
  };
  Status status = commit();
  bool full = false;
  if (!status && hostErrorName(status.error()) == protocol::kInsufficientQuota) {
    releaseReserve();
    // Deleting is how the user makes room: it must not need the room it
    // makes. The reserve gives the database's log space to grow into.
    full = true;
    status = commit();
  }
  if (!status) return status;
  if (!mayRunSteps()) return std::unexpected(cannotSynchronize("interrupted before the disk steps"));
  if (auto finished = finishMutation(lock, db.lastStep()); !finished) return finished;
  if (full) {
    // On a full disk the space comes back before the answer, so that the
    // next deletion (or the write the user made room for) finds it.
    lock.unlock();
    emptyTrash();
  }
  return {};
}

void Store::releaseReserve() {
  if (reserved_) {
    reserved_ = false;
    reserveTriedAt_ = std::chrono::steady_clock::now();
    (void)disk_->removeTree(root_.get(), std::string(kMetaDir) + "/reserve");
  }
  // A checkpoint lets the log start again from its beginning, over space
  // it already has.
  (void)db_->execute("PRAGMA wal_checkpoint(RESTART)", "checkpoint");
}

void Store::keepReserve() {
  if (reserved_) return;
  struct statvfs info {};
  if (::fstatvfs(root_.get(), &info) != 0) return;
  const std::uint64_t total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  const std::uint64_t size = std::clamp<std::uint64_t>(total / 32, 64 << 10, 4 << 20);
  // Only out of plenty: the space a user just freed is theirs first.
  if (free < 4 * size) return;
  const std::string path = join(options_.directory, std::string(kMetaDir) + "/reserve");
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  if (::posix_fallocate(fd.get(), 0, static_cast<off_t>(size)) != 0 || ::fsync(fd.get()) != 0) {
    ::unlink(path.c_str());
    return;
  }
  reserved_ = true;
}

std::vector<std::string> Store::verify() {
  // Done steps are forgotten first: only those still to do are a problem.
  flushDoneSteps();
  std::lock_guard lock(mutex_);
  Db db(*db_, options_.directory);
  std::vector<std::string> problems;
  const std::int64_t seq = db.meta("seq");
  {
    Statement s(*db_, "SELECT count(*) FROM pending");
    if (s.step("query").value_or(false) && s.integer(0) != 0) problems.push_back("unfinished disk steps");
  }
  {
    Statement s(*db_, "SELECT count(*) FROM items WHERE seq > ?1 OR version > ?1");
    s.bind(1, seq);
    if (s.step("query").value_or(false) && s.integer(0) != 0) problems.push_back("items beyond the journal position");
  }
  {
    Statement s(*db_, "SELECT count(*) FROM tombstones WHERE seq > ?1 OR row IN (SELECT row FROM items)");
    s.bind(1, seq);
    if (s.step("query").value_or(false) && s.integer(0) != 0) problems.push_back("deletions beyond the journal or of live items");
  }
  {
    Statement s(*db_,
                "SELECT count(*) FROM items WHERE parent != 0 AND parent NOT IN (SELECT row FROM items WHERE folder = 1)");
    if (s.step("query").value_or(false) && s.integer(0) != 0) problems.push_back("items whose parent is no folder");
  }
  // Database against disk, and disk against database.
  std::vector<std::pair<std::int64_t, std::string>> folders{{kRootRow, ""}};
  while (!folders.empty()) {
    auto [row, relative] = folders.back();
    folders.pop_back();
    auto read = readFolder(*disk_, root_.get(), relative);
    if (!read) {
      problems.push_back("cannot read: " + relative);
      continue;
    }
    auto& disk = *read;
    Statement s(*db_, "SELECT row, name, folder, size, mtime FROM items WHERE parent = ?");
    s.bind(1, row);
    std::set<std::string> seen;
    while (s.step("query").value_or(false)) {
      std::string name = s.text(1);
      std::string childPath = join(relative, name);
      seen.insert(name);
      auto it = disk.find(name);
      if (it == disk.end()) {
        problems.push_back("missing on disk: " + childPath);
      } else if (it->second.folder != (s.integer(2) != 0)) {
        problems.push_back("kind differs: " + childPath);
      } else if (it->second.folder) {
        folders.emplace_back(s.integer(0), childPath);
      } else if (it->second.size != s.integer(3) || it->second.mtime != s.integer(4)) {
        problems.push_back("contents differ: " + childPath);
      }
    }
    for (const auto& [name, entry] : disk) {
      if (!seen.contains(name)) problems.push_back("not in the database: " + join(relative, name));
    }
  }
  return problems;
}

}  // namespace orvik::host
