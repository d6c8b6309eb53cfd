// A domain's replica as a folder: a FUSE mount whose files and folders are
// the replica's items, read from the cache and written back through the
// sync engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "fpd/fuse/folder_ops.h"
#include "fpd/fuse/waiting_room.h"
#include "fpd/replica/sync_engine.h"
#include "base/error.h"

struct fuse_session;

namespace orvik::fuse {

// One mounted folder. Lookups, listings and opens go to the engine (which
// enumerates and downloads on first use); reads and writes go to the item's
// cache file. A file written is queued when it is closed (flush) and a new
// folder when it is made, and both are sent in the background: the call
// returns once the replica holds them (fsync makes that durable), and a
// refusal is held or kept, logged and listed, never undone. unlink, rmdir
// and rename are sent before the call returns, with the engine's errno when
// the extension refuses them.
//
// The mount is served by libfuse's low-level multi-threaded loop on a thread
// of its own, from mount() until unmount() or destruction. Inode numbers are
// the replica's own stable numbers. The kernel keeps names, attributes and
// listings for a while; what the engine changes on its own (the host's
// changes, listings, downloads) is taken out of the kernel's caches by a
// thread of the folder. Each item has the read-only extended attributes
// user.orvik.state, user.orvik.reason and user.orvik.kept (the engine's
// ItemStates), read by name from the replica and never listed; the folder
// keeps no others (folder_xattrs.h).
// Thread-safe.
class FuseFolder {
 public:
  // Mounts the engine's replica on mountpoint, an existing folder. A dead
  // mount left there (its service crashed) is detached first. What the
  // folder underneath holds (written while nothing was mounted) is taken
  // into the replica as local creations (links and special files go to
  // `strays`, see takeInWhatIsUnder), and the folder underneath is left
  // without write permission (0500), so that a write while the service is
  // stopped fails instead of vanishing under the next mount. Fails with the
  // errno of the mount (EPERM where mounting is refused, ENODEV without
  // /dev/fuse).
  [[nodiscard]] static Result<std::unique_ptr<FuseFolder>> mount(replica::SyncEngine& engine,
                                                                 const std::string& mountpoint,
                                                                 const std::string& strays = {});
  ~FuseFolder();  // unmounts
  FuseFolder(const FuseFolder&) = delete;
  FuseFolder& operator=(const FuseFolder&) = delete;

  // Unmounts and waits for the loop to end. A mount still in use is
  // detached (the kernel drops it when the last user lets go) and, if its
  // connection does not end within a few seconds, aborted.
  void unmount();

  [[nodiscard]] const std::string& mountpoint() const { return mountpoint_; }
  [[nodiscard]] replica::SyncEngine& engine() const { return engine_; }

  // An open file of the mount. The folder keeps track of them so that a
  // file whose release the kernel never delivered (the mount went first) is
  // still sent, closed and freed.
  using Handle = OpenFile;
  Handle* adopt(std::unique_ptr<OpenFile> file);
  // Sends what the handle holds when it must, then closes and frees it: 0
  // or the errno the close reports.
  int close(Handle* handle);
  // Whether the cache of the item holds the version it held at the last
  // open, which then becomes this one.
  bool sameAsLastOpen(std::int64_t ino, const ByteString& version);
  // An open folder of the mount: what the kernel reads of its listing. Kept
  // like open files, and freed at unmount if the kernel never released it.
  struct Listing;
  Listing* openListing();
  void closeListing(Listing* listing);

  // The item the kernel names so in the folder: by its own name, or by the
  // stand-in it is shown under when the kernel cannot show its own. EINTR
  // once `interruption` is set while the folder's listing is waited for.
  [[nodiscard]] Result<replica::ReplicaItem> find(std::int64_t parentIno, std::string_view name,
                                                  replica::SyncEngine::Interruption* interruption = nullptr);

  // The descriptor of an open file of the item, or -1: an unlinked file
  // that is still open is described by it.
  int openDescriptor(std::int64_t ino);

  // Where the calls that wait for the host wait, so that no thread of the
  // loop does (waiting_room.h); at most this many wait at once, the rest
  // in its queue.
  static constexpr std::size_t kWaiters = 16;
  [[nodiscard]] WaitingRoom& waitingRoom() { return waiting_; }

  // The kernel's inode numbers: the root is FUSE's own number 1; the
  // replica's root and whatever has the number 1 there trade places.
  [[nodiscard]] std::uint64_t toKernel(std::int64_t ino) const;
  [[nodiscard]] std::int64_t fromKernel(std::uint64_t ino) const;

 private:
  FuseFolder(replica::SyncEngine& engine, std::string mountpoint);

  // The engine's changes are taken out of the kernel's caches (names,
  // attributes, listings) by a thread of the folder.
  void queueInvalidation(replica::ReplicaChange change);
  void runInvalidations();
  void stopInvalidations();

  replica::SyncEngine& engine_;
  const std::string mountpoint_;
  const std::int64_t rootIno_;
  struct ::fuse_session* session_ = nullptr;
  unsigned long device_ = 0;  // the mount's device number, to abort its connection
  std::shared_ptr<std::promise<void>> loopDone_ = std::make_shared<std::promise<void>>();
  std::thread loop_;
  bool mounted_ = false;
  WaitingRoom waiting_;
  std::mutex handlesMutex_;
  std::set<Handle*> handles_;  // guarded by handlesMutex_
  std::set<Listing*> listings_;  // guarded by handlesMutex_
  std::map<std::int64_t, ByteString> lastOpened_;  // cache version by ino; guarded by handlesMutex_

  std::mutex invalidationsMutex_;
  std::condition_variable invalidationsChanged_;
  std::deque<replica::ReplicaChange> invalidations_;  // guarded by invalidationsMutex_
  bool invalidationsStopping_ = false;                 // guarded by invalidationsMutex_
  std::thread invalidator_;
};

}  // namespace orvik::fuse
