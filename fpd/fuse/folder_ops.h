// What each call of the folder does to the sync engine, apart from the
// kernel's protocol: opening, creating, writing back, closing, syncing,
// truncating, removing and renaming, as the FUSE front end serves them and
// as the engine's simulation makes them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fpd/replica/sync_engine.h"
#include "base/error.h"

namespace orvik::fuse {

// An open file of the folder: a descriptor of the item's cache file. The
// kernel may write through one open file on several threads while another
// closes a duplicate of it, hence the atomics.
struct OpenFile {
  int fd = -1;
  std::int64_t ino = 0;
  bool writer = false;
  std::atomic<bool> written{false};  // written since it was last sent
  std::atomic<bool> unsent{false};   // made or emptied by its open and not sent since
};

// Each returns 0 or an errno, as the kernel is answered.

// Opens the item's cache file (downloading it first when it must) with
// the open's flags; an open for writing keeps the host's changes off the
// item until it is closed. version: the contents' version opened. EINTR
// once `interruption` is set while it waits for the download, which goes on
// (SyncEngine::interrupt).
[[nodiscard]] int openFile(replica::SyncEngine& engine, std::int64_t ino, int flags, std::unique_ptr<OpenFile>& opened,
                           ByteString* version = nullptr,
                           replica::SyncEngine::Interruption* interruption = nullptr);
// A new file in the folder, open for writing: it is sent when it is closed.
// EINTR once `interruption` is set while it waits for the folder's listing.
[[nodiscard]] int createFile(replica::SyncEngine& engine, std::int64_t parentIno, std::string_view name, int flags,
                             std::unique_ptr<OpenFile>& opened, replica::ReplicaItem& made,
                             replica::SyncEngine::Interruption* interruption = nullptr);
// Before bytes go into an open file: the first write since its open or its
// last commit is recorded in the replica, so that what a stop of the
// service cuts short is still found and sent.
[[nodiscard]] int noteWrite(replica::SyncEngine& engine, OpenFile& file);
// A close (flush) sends what was written; the last close (release) also
// what was only made or emptied: a shell that redirects output closes a
// duplicate before it writes, and sending the empty file then would cost a
// second upload. The close never waits for the host.
[[nodiscard]] int commitFile(replica::SyncEngine& engine, OpenFile& file, bool last);
// The last close: what it must send, then the descriptor goes.
[[nodiscard]] int closeFile(replica::SyncEngine& engine, std::unique_ptr<OpenFile> file);
// fsync: the contents and the replica's record of the change that will
// send them are durable here, as on a local disk.
[[nodiscard]] int syncFile(replica::SyncEngine& engine, OpenFile& file);
// A size set on a file nobody has open (truncate(2)): sent at once.
[[nodiscard]] int truncateFile(replica::SyncEngine& engine, std::int64_t ino, off_t size);
// unlink (wantFolder false) or rmdir of the item the name was found as.
[[nodiscard]] int removeItem(replica::SyncEngine& engine, const Result<replica::ReplicaItem>& found, bool wantFolder);
// rename(2) of `source` to newName in newParentIno, replacing what has that
// name as rename(2) does (`target`: what the kernel found there, for
// RENAME_NOREPLACE). flags: those of renameat2; RENAME_EXCHANGE is not
// supported (EINVAL).
[[nodiscard]] int renameItem(replica::SyncEngine& engine, const Result<replica::ReplicaItem>& source,
                             const Result<replica::ReplicaItem>& target, std::int64_t newParentIno,
                             std::string_view newName, unsigned int flags);

}  // namespace orvik::fuse
