#include "fpd/fuse/folder_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fpd/replica/errors.h"

namespace orvik::fuse {
namespace {

using replica::ReplicaItem;
using replica::SyncEngine;

int errnoOf(const Error& error) { return replica::errnoFor(error); }

// A descriptor of the cache file for a new open file. A writer counts as
// one already, from before its cache file was chosen; an open that fails
// ends it.
int openDescriptor(SyncEngine& engine, std::int64_t ino, const std::string& cache, int flags, bool unsent,
                   std::unique_ptr<OpenFile>& opened) {
  int access = flags & O_ACCMODE;
  int fd = ::open(cache.c_str(), access | (flags & O_APPEND) | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (access != O_RDONLY) engine.endWrite(ino);
    // Its cache file went with the item, deleted since the kernel looked
    // its name up: as for the item itself (ESTALE), the kernel looks the
    // name up again, and an open that creates makes a new file.
    return error == ENOENT ? ESTALE : error;
  }
  auto file = std::make_unique<OpenFile>();
  file->fd = fd;
  file->ino = ino;
  file->writer = access != O_RDONLY;
  file->unsent = unsent;
  opened = std::move(file);
  return 0;
}

}  // namespace

int openFile(SyncEngine& engine, std::int64_t ino, int flags, std::unique_ptr<OpenFile>& opened, ByteString* version,
             SyncEngine::Interruption* interruption) {
  bool writer = (flags & O_ACCMODE) != O_RDONLY;
  bool truncate = (flags & O_TRUNC) != 0 && writer;
  auto cache = writer ? engine.openForWriting(ino, truncate, interruption) : engine.openContents(ino, false, interruption);
  if (!cache) return errnoOf(cache.error());
  if (truncate && ::truncate(cache->path.c_str(), 0) != 0) {
    int error = errno;
    engine.endWrite(ino);
    return error == ENOENT ? ESTALE : error;
  }
  if (version != nullptr) *version = cache->version;
  return openDescriptor(engine, ino, cache->path, flags, truncate, opened);
}

int createFile(SyncEngine& engine, std::int64_t parentIno, std::string_view name, int flags,
               std::unique_ptr<OpenFile>& opened, ReplicaItem& made, SyncEngine::Interruption* interruption) {
  auto item = engine.createFile(parentIno, name, interruption);
  if (!item) return errnoOf(item.error());
  made = *item;
  // A new file is created on the host when it is closed, with its contents.
  engine.beginWrite(item->ino);
  return openDescriptor(engine, item->ino, engine.cachePath(item->ino), (flags & ~O_ACCMODE) | O_RDWR, true, opened);
}

int noteWrite(SyncEngine& engine, OpenFile& file) {
  if (file.written.exchange(true)) return 0;
  auto noted = engine.noteWritten(file.ino);
  if (noted) return 0;
  file.written = false;
  return errnoOf(noted.error());
}

int commitFile(SyncEngine& engine, OpenFile& file, bool last) {
  bool written = file.written.exchange(false);
  bool unsent = last && file.unsent.exchange(false);
  if (!written && !unsent) return 0;
  file.unsent = false;
  // The contents are in the replica, where they stay until the host takes
  // them: the close does not wait for the host (a refusal is held or kept,
  // logged and listed, never undone).
  if (auto queued = engine.commitContents(file.ino, SyncEngine::Sending::kBackground); !queued) {
    // Unlinked while open: as on a local disk, what was written goes with
    // the file, and the close succeeds.
    int error = errnoOf(queued.error());
    return error == ENOENT ? 0 : error;
  }
  return 0;
}

int closeFile(SyncEngine& engine, std::unique_ptr<OpenFile> file) {
  int result = commitFile(engine, *file, true);
  if (file->writer) engine.endWrite(file->ino);
  ::close(file->fd);
  return result;
}

int syncFile(SyncEngine& engine, OpenFile& file) {
  if (::fdatasync(file.fd) != 0) return errno;
  if (int committed = commitFile(engine, file, false); committed != 0) return committed;
  auto synced = engine.syncReplica();
  return synced ? 0 : errnoOf(synced.error());
}

int truncateFile(SyncEngine& engine, std::int64_t ino, off_t size) {
  auto item = engine.item(ino);
  if (!item) return errnoOf(item.error());
  if (item->folder) return EISDIR;
  // A writer until the cut is queued, as an open file would be: nothing
  // from the host drops the cache file between the look and the cut.
  auto cache = engine.openForWriting(ino, size == 0);
  if (!cache) return errnoOf(cache.error());
  auto cut = [&]() -> int {
    if (auto noted = engine.noteWritten(ino); !noted) return errnoOf(noted.error());
    if (::truncate(cache->path.c_str(), size) != 0) return errno;
    auto queued = engine.commitContents(ino, SyncEngine::Sending::kBackground);
    return queued ? 0 : errnoOf(queued.error());
  }();
  engine.endWrite(ino);
  return cut;
}

int removeItem(SyncEngine& engine, const Result<ReplicaItem>& found, bool wantFolder) {
  if (!found) return errnoOf(found.error());
  if (wantFolder && !found->folder) return ENOTDIR;
  if (!wantFolder && found->folder) return EISDIR;
  // Done in the replica at once, as the platform does, and sent after.
  auto removed = engine.remove(found->ino, SyncEngine::Sending::kBackground);
  return removed ? 0 : errnoOf(removed.error());
}

int renameItem(SyncEngine& engine, const Result<ReplicaItem>& source, const Result<ReplicaItem>& target,
               std::int64_t newParentIno, std::string_view newName, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) return EINVAL;
  if (!source) return errnoOf(source.error());
  if (target && target->ino != source->ino && (flags & RENAME_NOREPLACE) != 0) return EEXIST;
  // rename() replaces its target in the same step (editors and git save
  // that way); done in the replica at once and sent after.
  auto moved = engine.rename(source->ino, newParentIno, newName, SyncEngine::Sending::kBackground,
                             (flags & RENAME_NOREPLACE) == 0);
  return moved ? 0 : errnoOf(moved.error());
}

}  // namespace orvik::fuse
