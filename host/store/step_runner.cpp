#include "host/store/step_runner.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include "host/store/disk_steps.h"
#include "platform/posix/posix_clock.h"
#include "platform/posix/sqlite_database.h"

namespace orvik::host::store_internal {

using sqlite::Statement;
using sqlite::Transaction;

void StepRunner::recover() {
  Db db = store_.queries();
  for (const auto& step : db.steps()) durableStep_ = std::max(durableStep_, step.n);
  run(true);
  // Staged contents that no step will move in are leftovers of requests
  // that never committed.
  std::set<std::string> wanted;
  for (const auto& step : db.steps()) wanted.insert(step.source);
  Descriptor tmp;
  if (openFolderPath(store_.disk, store_.root.get(), std::string(kMetaDir) + "/tmp", tmp) == 0) {
    for (const auto& name : namesIn(tmp.get())) {
      if (!wanted.contains(std::string(kMetaDir) + "/tmp/" + name)) (void)store_.disk.removeTree(tmp.get(), name);
    }
  }
  trashFull_ = true;
}

void StepRunner::run(bool retry) {
  if (crashed_) return;
  Db db = store_.queries();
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
    if (runDiskStep(store_.disk, store_.root.get(), step, unsynced_) == 0) {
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
    retryAt_ = orvik::realClock().now() + retryPause_;
  } else if (failed_.empty()) {
    retryPause_ = std::chrono::milliseconds(250);
  }
  store_.wake.notify_all();
}

void StepRunner::committed(std::int64_t lastStep) { durableStep_ = std::max(durableStep_, lastStep); }

bool StepRunner::mayRun() {
  if (crashed_ || (store_.options.beforeSteps && !store_.options.beforeSteps())) {
    crashed_ = true;
    return false;
  }
  return true;
}

void StepRunner::flushDone() {
  std::vector<Descriptor> folders;
  std::set<std::int64_t> done;
  {
    std::lock_guard lock(store_.mutex);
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
    (void)store_.disk.sync(folder.get());
  }
  std::lock_guard lock(store_.mutex);
  Statement forget(*store_.db, "DELETE FROM pending WHERE n = ?");
  Transaction txn(*store_.db);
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

std::vector<std::string> StepRunner::pendingPaths() {
  std::vector<std::string> paths;
  for (const auto& step : store_.queries().steps()) {
    if (!done_.contains(step.n)) block(step, paths);
  }
  return paths;
}

std::size_t StepRunner::unfinished() {
  std::size_t count = 0;
  for (const auto& step : store_.queries().steps()) if (!done_.contains(step.n)) ++count;
  return count;
}

Descriptor StepRunner::openContents(std::string_view relative) {
  auto open = [&](std::string_view path) {
    auto [parent, name] = splitParent(path);
    Descriptor folder;
    if (openFolderPath(store_.disk, store_.root.get(), parent, folder) != 0) return Descriptor();
    return Descriptor(::openat(folder.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  };
  Descriptor fd = open(relative);
  if (fd.valid() || errno != ENOENT) return fd;
  // New contents whose step has not run yet (the disk was full) are still
  // where the store took them in.
  Statement s(*store_.db, "SELECT source FROM pending WHERE target = ? AND kind != 'mkdir' ORDER BY n DESC LIMIT 1");
  s.bind(1, relative);
  if (!s.step("query").value_or(false)) return fd;
  const std::string source = s.text(0);
  if (!source.starts_with(std::string(kMetaDir) + "/")) return fd;
  return open(source);
}

void StepRunner::retrySoon() {
  if (!failed_.empty()) retryAt_ = orvik::realClock().now();
}

bool StepRunner::takeTrash() {
  if (!trashFull_ || crashed_) return false;
  trashFull_ = false;
  return true;
}

}  // namespace orvik::host::store_internal
