#include "host/store/mutations.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/wire/request.h"
#include "host/store/disk_steps.h"
#include "host/store/errors.h"
#include "host/store/tree_comparison.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/file_copy.h"
#include "platform/posix/sqlite_database.h"
#include "platform/uuid.h"
#include "protocol/ops.h"

namespace orvik::host::store_internal {

using sqlite::Statement;
using sqlite::Transaction;

namespace {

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

// Staged contents taken over, or nothing when there are none.
Result<std::optional<Incoming>> takeStagedIfAny(const SharedStore& store, const std::optional<std::string>& staged) {
  if (!staged) return std::optional<Incoming>();
  auto taken = takeStaged(store.options.directory, *staged, store.fileMode);
  if (!taken) return std::unexpected(taken.error());
  return std::optional<Incoming>(std::move(*taken));
}

// Whether the store's folder and `relative` below it make a path the file
// system takes; "" when it does, else why not.
std::string pathProblem(const SharedStore& store, std::string_view relative, std::size_t deeper = 0) {
  auto [parent, name] = splitParent(relative);
  if (name.size() > store.nameMax) {
    return "the name is longer than the store's file system allows (" + std::to_string(store.nameMax) + " bytes)";
  }
  // The whole path, the store's folder and a terminating NUL included, as
  // programs other than the host see it.
  if (store.options.directory.size() + 1 + relative.size() + deeper + 1 > store.pathMax) {
    return "the path would be longer than the store's file system allows (" + std::to_string(store.pathMax) +
           " bytes)";
  }
  return {};
}

// Whether something is at `relative` in the tree.
bool inTree(SharedStore& store, std::string_view relative) {
  auto [parent, name] = splitParent(relative);
  Descriptor folder;
  int err = openFolderPath(store.disk, store.root.get(), parent, folder);
  if (err == ENOENT || err == ENOTDIR) return false;
  // Anything else that cannot be looked at counts as taken: a name is never
  // given out on a guess.
  return err != 0 || store.disk.exists(folder.get(), std::string(name)) != ENOENT;
}

// Someone else changed the contents since the writer last saw them: both
// versions stay, the writer's as a copy beside the item, under a free name
// of its own. Inside the mutation's transaction, at journal position seq.
Status addConflictCopy(SharedStore& store, Db& db, std::int64_t parent, const std::string& parentPath,
                       const std::string& name, const Incoming& incoming, std::int64_t seq) {
  std::string copyName;
  for (int n = 1;; ++n) {
    copyName = conflictName(name, n);
    if (!isValidName(copyName) || !pathProblem(store, join(parentPath, copyName)).empty()) {
      copyName = conflictName("conflict", n);
    }
    if (!db.childNamed(parent, copyName) && !inTree(store, join(parentPath, copyName))) break;
  }
  if (auto problem = pathProblem(store, join(parentPath, copyName)); !problem.empty()) {
    return std::unexpected(cannotSynchronize(problem));
  }
  auto copy = db.insert(parent, copyName, false, incoming.size, incoming.mtime, seq);
  if (!copy) return std::unexpected(copy.error());
  return db.addStep(kStepMove, incoming.relative, join(parentPath, copyName));
}

}  // namespace

Result<Record> Mutations::answerSeen(std::unique_lock<std::mutex>& lock, Record record) {
  const std::uint64_t ticket = commit_.observed();
  lock.unlock();
  if (auto durable = commit_.awaitDurable(ticket); !durable) return std::unexpected(durable.error());
  return record;
}

Status Mutations::finishMutation(std::unique_lock<std::mutex>& lock, std::int64_t lastStep) {
  const std::uint64_t ticket = commit_.noteCommit();
  if (store_.options.groupCommit) {
    lock.unlock();
    auto durable = commit_.awaitDurable(ticket);
    lock.lock();
    if (!durable) return durable;
  }
  steps_.committed(lastStep);
  // A step that fails now is retried later; the mutation is committed and
  // its answer is what the store holds.
  steps_.run(false);
  return {};
}

Result<Record> Mutations::create(std::string_view parent, std::string_view name, bool folder,
                                 const std::optional<std::string>& stagedPath) {
  if (!isValidName(name)) return std::unexpected(cannotSynchronize("not a valid name"));
  auto parentRow = parseId(parent);
  if (!parentRow) return std::unexpected(noSuchItem());
  if (!folder && !stagedPath) return std::unexpected(cannotSynchronize("no content"));
  auto taken = takeStagedIfAny(store_, folder ? std::nullopt : stagedPath);
  if (!taken) return std::unexpected(taken.error());
  std::optional<Incoming>& incoming = *taken;
  const auto collision = [] { return std::unexpected(hostError(protocol::kFilenameCollision)); };
  auto lock = intake_.lockScanned();
  Db db = store_.queries();
  if (!db.isFolder(*parentRow)) return std::unexpected(noSuchItem());
  auto parentPath = db.pathOf(*parentRow);
  if (!parentPath) return std::unexpected(noSuchItem());
  std::string target = join(*parentPath, name);
  if (*parentRow == kRootRow && name == kMetaDir) return collision();
  if (auto existing = db.childNamed(*parentRow, name)) {
    // The same creation again, its first answer lost on the way: the item
    // it made is the answer. Only the same kind, and for files the same
    // bytes, is the same creation; anything else under the name collides.
    auto record = db.record(*existing);
    if (!record || record->folder != folder) return collision();
    if (folder) return answerSeen(lock, *record);
    if (record->size != incoming->size) return collision();
    Descriptor theirs = steps_.openContents(target);
    if (!theirs.valid()) return collision();
    // Large files are compared without the lock; the record is looked at
    // again afterwards, and a change meanwhile is a collision.
    lock.unlock();
    Descriptor mine(::open(incoming->absolute.c_str(), O_RDONLY | O_CLOEXEC));
    const bool same = mine.valid() && sameDescriptorBytes(theirs.get(), mine.get());
    lock.lock();
    auto now = db.record(*existing);
    if (!same || !now || now->version != record->version || now->parent != record->parent ||
        now->name != record->name) {
      return collision();
    }
    return answerSeen(lock, *now);
  }
  if (inTree(store_, target)) return collision();
  if (auto problem = pathProblem(store_, target); !problem.empty()) return std::unexpected(cannotSynchronize(problem));
  Transaction txn(*store_.db);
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
  if (!steps_.mayRun()) return std::unexpected(cannotSynchronize("interrupted before the disk steps"));
  if (auto finished = finishMutation(lock, db.lastStep()); !finished) return std::unexpected(finished.error());
  return *db.record(*row);
}

Result<Record> Mutations::modify(std::string_view id, std::string_view baseVersion,
                                 const std::optional<std::string>& name, const std::optional<std::string>& parent,
                                 const std::optional<std::string>& stagedPath) {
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
    return reads_.root();
  }
  auto taken = takeStagedIfAny(store_, stagedPath);
  if (!taken) return std::unexpected(taken.error());
  std::optional<Incoming>& incoming = *taken;
  auto lock = intake_.lockScanned();
  Db db = store_.queries();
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
                   inTree(store_, newPath))) {
    return std::unexpected(hostError(protocol::kFilenameCollision));
  }
  if (!relocate && !incoming) return answerSeen(lock, *current);
  if (relocate) {
    // A folder takes its whole tree along: the deepest path in it counts.
    const auto deeper = current->folder ? static_cast<std::size_t>(db.deepestBelow(*row)) : 0;
    if (auto problem = pathProblem(store_, newPath, deeper); !problem.empty()) {
      return std::unexpected(cannotSynchronize(problem));
    }
  }

  Transaction txn(*store_.db);
  if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
  const std::int64_t seq = db.meta("seq") + 1;
  Status status;
  if (relocate) {
    Statement s(*store_.db, "UPDATE items SET parent = ?, name = ?, seq = ? WHERE row = ?");
    s.bind(1, newParent).bind(2, std::string_view(newName)).bind(3, seq).bind(4, *row);
    if (auto done = s.run("move"); !done) status = std::unexpected(done.error());
    if (status) status = db.addStep(kStepMove, *oldPath, newPath);
  }
  if (status && incoming && baseVersion == current->version) {
    Statement s(*store_.db, "UPDATE items SET size = ?, mtime = ?, version = ?, seq = ? WHERE row = ?");
    s.bind(1, incoming->size).bind(2, incoming->mtime).bind(3, seq).bind(4, seq).bind(5, *row);
    if (auto done = s.run("update"); !done) status = std::unexpected(done.error());
    if (status) status = db.addStep(kStepContents, incoming->relative, newPath);
  } else if (status && incoming) {
    status = addConflictCopy(store_, db, newParent, *parentPath, newName, *incoming, seq);
  }
  if (status) status = db.setMeta("seq", seq);
  if (status) status = txn.commit();
  if (!status) return std::unexpected(status.error());
  if (incoming) incoming->kept = true;
  if (!steps_.mayRun()) return std::unexpected(cannotSynchronize("interrupted before the disk steps"));
  if (auto finished = finishMutation(lock, db.lastStep()); !finished) return std::unexpected(finished.error());
  return *db.record(*row);
}

Status Mutations::remove(std::string_view id, std::string_view baseVersion) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  if (*row == kRootRow) return std::unexpected(hostError(protocol::kDeletionRejected, "the root cannot be deleted"));
  auto lock = intake_.lockScanned();
  Db db = store_.queries();
  auto current = db.record(*row);
  if (!current) return std::unexpected(noSuchItem());
  if (baseVersion != current->version) {
    return std::unexpected(hostError(protocol::kDeletionRejected, "the item changed since that version"));
  }
  auto path = db.pathOf(*row);
  if (!path) return std::unexpected(noSuchItem());
  auto commit = [&]() -> Status {
    Transaction txn(*store_.db);
    if (!txn.begun()) return std::unexpected(cannotSynchronize("store database is busy"));
    const std::int64_t seq = db.meta("seq") + 1;
    Status status = db.deleteRows(db.subtree(*row), seq);
    if (status) status = db.addStep(kStepTrash, *path, std::string(kMetaDir) + "/trash/" + makeUuidString());
    if (status) status = db.setMeta("seq", seq);
    if (status) status = db.trimJournal(store_.options.journalKeep, seq, store_.options.trimEvery);
    if (status) status = txn.commit();
    return status;
  };
  Status status = commit();
  bool full = false;
  if (!status && hostErrorName(status.error()) == protocol::kInsufficientQuota) {
    reserve_.release();
    // Deleting is how the user makes room: it must not need the room it
    // makes. The reserve gives the database's log space to grow into.
    full = true;
    status = commit();
  }
  if (!status) return status;
  if (!steps_.mayRun()) return std::unexpected(cannotSynchronize("interrupted before the disk steps"));
  if (auto finished = finishMutation(lock, db.lastStep()); !finished) return finished;
  if (full) {
    // On a full disk the space comes back before the answer, so that the
    // next deletion (or the write the user made room for) finds it.
    lock.unlock();
    emptyTrash(store_);
  }
  return {};
}

}  // namespace orvik::host::store_internal
