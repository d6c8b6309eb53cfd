#define FUSE_USE_VERSION 312
#include "fpd/fuse/fuse_folder.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fpd/fuse/folder_ops.h"
#include "fpd/fuse/folder_xattrs.h"
#include "fpd/fuse/fuse_calls.h"
#include "fpd/fuse/item_paths.h"
#include "fpd/fuse/kernel_names.h"
#include "fpd/fuse/mount_intake.h"
#include "fpd/fuse/mount_table.h"
#include "fpd/fuse/waiting_room.h"
#include "json/utf8.h"

namespace orvik::fuse {
namespace {

using replica::ReplicaItem;
using replica::SyncEngine;
using Handle = FuseFolder::Handle;

constexpr std::size_t kNameMax = 255;

// The entry of an item just found or made, or the errno of its failure.
void replyEntry(fuse_req_t req, FuseFolder& at, const Result<ReplicaItem>& item) {
  if (!item) return replyError(req, item.error());
  auto e = entryOf(at, *item);
  fuse_reply_entry(req, &e);
}

// A name for something new in the folder. One that is not UTF-8 could
// never be sent to the host (its requests are JSON): refused here, before
// anything is made.
bool validName(fuse_req_t req, const char* name) {
  std::size_t length = std::strlen(name);
  if (length == 0) {
    fuse_reply_err(req, EINVAL);
    return false;
  }
  if (length > kNameMax) {
    fuse_reply_err(req, ENAMETOOLONG);
    return false;
  }
  if (!isValidUtf8(std::string_view(name, length))) {
    fuse_reply_err(req, EILSEQ);
    return false;
  }
  return true;
}

// ---- the operations ----

void opInit(void*, fuse_conn_info* conn) {
  // Replies to reads are spliced from the cache file into the kernel, with
  // no copy here. Requests are read into memory: most are small, and a
  // pipe for each would cost more than the copy of a write's data.
  if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) conn->want |= FUSE_CAP_SPLICE_WRITE;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE);
  // A listing hands the kernel every entry's attributes, so that `ls -l`
  // needs no request per file.
  if ((conn->capable & FUSE_CAP_READDIRPLUS) != 0) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  // An open with O_TRUNC comes as one call, so that a file that is only
  // emptied by it is sent once, with what is written after.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // The kernel drops a file's pages when its modification time changes.
  if ((conn->capable & FUSE_CAP_AUTO_INVAL_DATA) != 0) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto& at = folder(req);
  if (std::strlen(name) > kNameMax) {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  serveMayWait(req, [req, &at, in = at.fromKernel(parent), name = std::string(name)](
                        Interruption* interruption) -> std::optional<Answer> {
    auto found = at.find(in, name, interruption);
    if (interruption->wouldHaveWaited()) return std::nullopt;
    return [req, &at, found = std::move(found)] { replyEntry(req, at, found); };
  });
}

// Nothing is kept per inode: every number stays valid as long as the replica
// has its item.
void opForget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
void opForgetMulti(fuse_req_t req, size_t, fuse_forget_data*) { fuse_reply_none(req); }

void replyAttributes(fuse_req_t req, FuseFolder& at, std::int64_t ino, const Handle* handle) {
  auto item = at.engine().item(ino);
  if (item) {
    auto st = attributes(at, *item);
    fuse_reply_attr(req, &st, kCacheSeconds);
    return;
  }
  struct stat st {};
  int fd = handle != nullptr ? handle->fd : at.openDescriptor(ino);
  if (attributesOfOpen(at, ino, fd, st)) {
    // Gone from the replica: not worth keeping.
    fuse_reply_attr(req, &st, 0);
    return;
  }
  replyError(req, item.error());
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& at = folder(req);
  replyAttributes(req, at, at.fromKernel(ino), handleOf(fi));
}

// Modes and owners are not part of an item: the calls succeed so that cp -p
// and tar work, and the values are not kept. Sizes truncate the file (and
// send it, unless an open handle sends it on close); times are kept on the
// cache file, which describes a local file.
void opSetattr(fuse_req_t req, fuse_ino_t kernelIno, struct stat* attr, int toSet, fuse_file_info* fi) {
  auto& at = folder(req);
  std::int64_t ino = at.fromKernel(kernelIno);
  Handle* handle = handleOf(fi);
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
    if (handle != nullptr) {
      if (int error = noteWrite(at.engine(), *handle); error != 0) {
        fuse_reply_err(req, error);
        return;
      }
      if (::ftruncate(handle->fd, attr->st_size) != 0) {
        fuse_reply_err(req, errno);
        return;
      }
    } else {
      if (int error = truncateFile(at.engine(), ino, attr->st_size); error != 0) {
        fuse_reply_err(req, error);
        return;
      }
    }
  }
  if ((toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME)) != 0) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if ((toSet & FUSE_SET_ATTR_ATIME) != 0)
      times[0] = (toSet & FUSE_SET_ATTR_ATIME_NOW) != 0 ? timespec{0, UTIME_NOW} : attr->st_atim;
    if ((toSet & FUSE_SET_ATTR_MTIME) != 0)
      times[1] = (toSet & FUSE_SET_ATTR_MTIME_NOW) != 0 ? timespec{0, UTIME_NOW} : attr->st_mtim;
    if (handle != nullptr) {
      (void)::futimens(handle->fd, times);
    } else if (auto item = at.engine().item(ino); item && !item->folder && item->local) {
      (void)::utimensat(AT_FDCWD, at.engine().cachePath(ino).c_str(), times, 0);
    }
  }
  replyAttributes(req, at, ino, handle);
}

void opOpen(fuse_req_t req, fuse_ino_t kernelIno, fuse_file_info* fi) {
  auto& at = folder(req);
  serveMayWait(req, [req, &at, ino = at.fromKernel(kernelIno), info = *fi](
                        Interruption* interruption) mutable -> std::optional<Answer> {
    bool truncate = (info.flags & O_TRUNC) != 0 && (info.flags & O_ACCMODE) != O_RDONLY;
    std::unique_ptr<OpenFile> file;
    ByteString version;
    int error = openFile(at.engine(), ino, info.flags, file, &version, interruption);
    if (interruption->wouldHaveWaited()) return std::nullopt;
    if (error != 0) return [req, error] { fuse_reply_err(req, error); };
    // The kernel may keep what it read before when the cache holds the same
    // version as at the last open; after a download of a new version it
    // must drop its pages, which it does for an open without keep_cache.
    if (!truncate) info.keep_cache = at.sameAsLastOpen(ino, version);
    info.fh = reinterpret_cast<std::uint64_t>(at.adopt(std::move(file)));
    return [req, &at, info] {
      if (fuse_reply_open(req, &info) != 0) (void)at.close(handleOf(&info));
    };
  });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  auto& at = folder(req);
  if (!validName(req, name)) return;
  serveMayWait(req, [req, &at, in = at.fromKernel(parent), name = std::string(name), info = *fi](
                        Interruption* interruption) mutable -> std::optional<Answer> {
    std::unique_ptr<OpenFile> file;
    ReplicaItem item;
    int error = createFile(at.engine(), in, name, info.flags, file, item, interruption);
    if (interruption->wouldHaveWaited()) return std::nullopt;
    if (error != 0) return [req, error] { fuse_reply_err(req, error); };
    info.fh = reinterpret_cast<std::uint64_t>(at.adopt(std::move(file)));
    return [req, &at, info, e = entryOf(at, item)] {
      if (fuse_reply_create(req, &e, &info) != 0) (void)at.close(handleOf(&info));
    };
  });
}

// size bytes of a file at offset, as one libfuse buffer.
fuse_bufvec descriptorBuffer(int fd, std::size_t size, off_t offset) {
  fuse_bufvec data{};
  data.count = 1;
  data.buf[0].size = size;
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
  data.buf[0].fd = fd;
  data.buf[0].pos = offset;
  return data;
}

// Reads go from the cache file to the kernel without a copy here: libfuse
// splices the descriptor's pages into the reply where it can.
void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  if (handle == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  fuse_bufvec data = descriptorBuffer(handle->fd, size, offset);
  fuse_reply_data(req, &data, static_cast<fuse_buf_copy_flags>(0));
}

void opWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t offset, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  if (handle == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  if (int error = noteWrite(folder(req).engine(), *handle); error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_bufvec out = descriptorBuffer(handle->fd, fuse_buf_size(in), offset);
  ssize_t written = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (written < 0) {
    fuse_reply_err(req, static_cast<int>(-written));
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(written));
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  fuse_reply_err(req, handle == nullptr ? 0 : commitFile(folder(req).engine(), *handle, false));
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  if (handle == nullptr) {
    fuse_reply_err(req, 0);
    return;
  }
  fuse_reply_err(req, syncFile(folder(req).engine(), *handle));
}

// A folder's entries are the replica's: durable with it.
void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  auto synced = folder(req).engine().syncReplica();
  fuse_reply_err(req, synced ? 0 : replica::errnoFor(synced.error()));
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  if (handle == nullptr) {
    fuse_reply_err(req, 0);
    return;
  }
  fi->fh = 0;
  fuse_reply_err(req, folder(req).close(handle));
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  auto& at = folder(req);
  if (!validName(req, name)) return;
  // Made in the replica and sent in the background: a refusal for good
  // keeps it as refused (logged, listed), a name taken on the host gives it a
  // free one.
  serveMayWait(req, [req, &at, in = at.fromKernel(parent), name = std::string(name)](
                        Interruption* interruption) -> std::optional<Answer> {
    auto made = at.engine().makeFolder(in, name, SyncEngine::Sending::kBackground, interruption);
    if (interruption->wouldHaveWaited()) return std::nullopt;
    return [req, &at, made = std::move(made)] { replyEntry(req, at, made); };
  });
}

void removeAt(fuse_req_t req, fuse_ino_t parent, const char* name, bool wantFolder) {
  auto& at = folder(req);
  fuse_reply_err(req, removeItem(at.engine(), at.find(at.fromKernel(parent), name), wantFolder));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeAt(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeAt(req, parent, name, true); }

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
  auto& at = folder(req);
  if ((flags & RENAME_EXCHANGE) != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (!validName(req, newName)) return;
  std::int64_t to = at.fromKernel(newParent);
  fuse_reply_err(req, renameItem(at.engine(), at.find(at.fromKernel(parent), name), at.find(to, newName), to, newName,
                                 flags));
}

// The room there is: that of the file system that holds the cache, where
// everything written in the folder lands first.
void opStatfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  if (::statvfs(folder(req).engine().cacheDirectory().c_str(), &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  st.f_namemax = kNameMax;
  fuse_reply_statfs(req, &st);
}

// ---- extended attributes ----
// See folder_xattrs.h: each item's state, read by name, and nothing else.

// What the store cannot hold: hard links, symbolic links and special
// files. EPERM, as a file system that does not have them answers.
void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void opSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// mknod of a regular file is a creation, sent at once (nobody writes to it
// through this call); anything else is a special file.
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  auto& at = folder(req);
  if (!S_ISREG(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  if (!validName(req, name)) return;
  auto item = at.engine().createFile(at.fromKernel(parent), name);
  if (!item) return replyError(req, item.error());
  if (auto sent = at.engine().commitContents(item->ino); !sent) {
    // The empty file stays, as any refused creation does; mknod says why.
    replyError(req, sent.error());
    return;
  }
  replyEntry(req, at, at.engine().item(item->ino));
}

fuse_lowlevel_ops operations() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.readdirplus = opReaddirplus;
  ops.releasedir = opReleasedir;
  ops.fsyncdir = opFsyncdir;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write_buf = opWriteBuf;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.release = opRelease;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.statfs = opStatfs;
  ops.link = opLink;
  ops.symlink = opSymlink;
  ops.mknod = opMknod;
  ops.getxattr = getxattrOperation;
  ops.listxattr = listxattrOperation;
  ops.setxattr = setxattrOperation;
  ops.removexattr = removexattrOperation;
  return ops;
}

}  // namespace

FuseFolder::FuseFolder(replica::SyncEngine& engine, std::string mountpoint)
    : engine_(engine), mountpoint_(std::move(mountpoint)), rootIno_(engine.rootIno()), waiting_(engine, kWaiters) {}

std::uint64_t FuseFolder::toKernel(std::int64_t ino) const {
  if (ino == rootIno_) return FUSE_ROOT_ID;
  if (ino == static_cast<std::int64_t>(FUSE_ROOT_ID)) return static_cast<std::uint64_t>(rootIno_);
  return static_cast<std::uint64_t>(ino);
}

std::int64_t FuseFolder::fromKernel(std::uint64_t ino) const {
  if (ino == FUSE_ROOT_ID) return rootIno_;
  if (ino == static_cast<std::uint64_t>(rootIno_)) return static_cast<std::int64_t>(FUSE_ROOT_ID);
  return static_cast<std::int64_t>(ino);
}

Result<std::unique_ptr<FuseFolder>> FuseFolder::mount(replica::SyncEngine& engine, const std::string& mountpoint,
                                                       const std::string& strays) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::unexpected(posixError(errno, "open /dev/fuse"));
  detachDeadMounts(mountpoint);
  // The plain folder under the mount point, held open so that what was
  // written there while nothing was mounted is reached once the mount
  // hides it. It is the user's to write while unmounted only for the mount
  // itself (fusermount asks for it).
  int under = ::open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (under < 0) return std::unexpected(posixError(errno, "open " + mountpoint));
  struct Closes {
    int fd;
    ~Closes() { ::close(fd); }
  } closes{under};
  (void)::fchmod(under, 0700);
  std::unique_ptr<FuseFolder> folder(new FuseFolder(engine, mountpoint));
  std::vector<std::string> args{"orvik", "-o", "fsname=orvik,subtype=orvik"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  auto ops = operations();
  folder->session_ = fuse_session_new(&fargs, &ops, sizeof ops, folder.get());
  fuse_opt_free_args(&fargs);
  if (folder->session_ == nullptr) return std::unexpected(posixError(EINVAL, "fuse_session_new"));
  if (fuse_session_mount(folder->session_, mountpoint.c_str()) != 0) {
    fuse_session_destroy(folder->session_);
    folder->session_ = nullptr;
    return std::unexpected(posixError(EPERM, "mount " + mountpoint));
  }
  folder->mounted_ = true;
  folder->loop_ = std::thread([session = folder->session_, done = folder->loopDone_] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    done->set_value();
  });
  folder->invalidator_ = std::thread([at = folder.get()] { at->runInvalidations(); });
  engine.setChangeListener([at = folder.get()](const replica::ReplicaChange& change) { at->queueInvalidation(change); });
  // Only now: the kernel asks the loop for the root's attributes.
  struct stat st {};
  if (::stat(mountpoint.c_str(), &st) == 0) folder->device_ = st.st_dev;
  // Whatever landed in the plain folder goes to the host as made here; the
  // folder then stays unwritable for its user until the next mount, so
  // that nothing can land there unseen again.
  (void)takeInWhatIsUnder(engine, under, engine.rootIno(), strays);
  (void)::fchmod(under, 0500);
  return folder;
}

FuseFolder::~FuseFolder() { unmount(); }

void FuseFolder::queueInvalidation(replica::ReplicaChange change) {
  {
    std::lock_guard lock(invalidationsMutex_);
    if (invalidationsStopping_) return;
    invalidations_.push_back(std::move(change));
  }
  invalidationsChanged_.notify_one();
}

// The kernel is told on a thread of its own: telling it waits for the
// folder's lock in the kernel, which a call being served may hold while it
// waits for the engine.
void FuseFolder::runInvalidations() {
  using Kind = replica::ReplicaChange::Kind;
  std::unique_lock lock(invalidationsMutex_);
  for (;;) {
    invalidationsChanged_.wait(lock, [this] { return invalidationsStopping_ || !invalidations_.empty(); });
    if (invalidationsStopping_) return;
    replica::ReplicaChange change = std::move(invalidations_.front());
    invalidations_.pop_front();
    lock.unlock();
    if (change.kind != Kind::kContents) {
      std::uint64_t parent = toKernel(change.parentIno);
      // A name the kernel cannot show was never given to it as such; the
      // folder's listing is taken out all the same.
      if (change.kind == Kind::kEntry && showable(change.name))
        (void)fuse_lowlevel_notify_inval_entry(session_, parent, change.name.c_str(), change.name.size());
      // The folder's listing.
      (void)fuse_lowlevel_notify_inval_inode(session_, parent, 0, 0);
    }
    // The item's attributes (its pages are kept or dropped by its next
    // open, which knows the version).
    if (change.kind != Kind::kListing && change.ino != 0 && change.ino != change.parentIno)
      (void)fuse_lowlevel_notify_inval_inode(session_, toKernel(change.ino), -1, 0);
    lock.lock();
  }
}

void FuseFolder::stopInvalidations() {
  engine_.setChangeListener({});
  {
    std::lock_guard lock(invalidationsMutex_);
    invalidationsStopping_ = true;
    invalidations_.clear();
  }
  invalidationsChanged_.notify_all();
  if (invalidator_.joinable()) invalidator_.join();
}

Result<replica::ReplicaItem> FuseFolder::find(std::int64_t parentIno, std::string_view name,
                                              replica::SyncEngine::Interruption* interruption) {
  auto found = engine_.lookup(parentIno, name, interruption);
  if (found || replica::errnoFor(found.error()) != ENOENT || !mayBeStandIn(name)) return found;
  // The name may stand in for one the kernel cannot show.
  auto children = engine_.list(parentIno, interruption);
  if (!children) return std::unexpected(children.error());
  std::vector<std::string> names;
  for (const auto& child : *children) names.push_back(child.name);
  auto shown = shownNames(names);
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (shown[i] == name && !showable((*children)[i].name)) return (*children)[i];
  return found;
}

bool FuseFolder::sameAsLastOpen(std::int64_t ino, const ByteString& version) {
  std::lock_guard lock(handlesMutex_);
  auto [it, added] = lastOpened_.try_emplace(ino, version);
  if (added) return false;
  bool same = it->second == version;
  it->second = version;
  return same;
}

int FuseFolder::openDescriptor(std::int64_t ino) {
  std::lock_guard lock(handlesMutex_);
  for (Handle* handle : handles_)
    if (handle->ino == ino) return handle->fd;
  return -1;
}

FuseFolder::Listing* FuseFolder::openListing() {
  auto* made = new Listing;
  std::lock_guard lock(handlesMutex_);
  listings_.insert(made);
  return made;
}

void FuseFolder::closeListing(Listing* listing) {
  {
    std::lock_guard lock(handlesMutex_);
    listings_.erase(listing);
  }
  delete listing;
}

FuseFolder::Handle* FuseFolder::adopt(std::unique_ptr<OpenFile> file) {
  Handle* handle = file.release();
  std::lock_guard lock(handlesMutex_);
  handles_.insert(handle);
  return handle;
}

int FuseFolder::close(Handle* handle) {
  {
    std::lock_guard lock(handlesMutex_);
    handles_.erase(handle);
  }
  return closeFile(engine_, std::unique_ptr<OpenFile>(handle));
}

void FuseFolder::unmount() {
  if (!mounted_) return;
  mounted_ = false;
  stopInvalidations();
  // The loop's threads wait in the device; taking the mount away ends them,
  // after the kernel's last requests (the releases of files just closed).
  if (::geteuid() == 0) {
    if (::umount2(mountpoint_.c_str(), 0) != 0) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  } else {
    runFusermount(mountpoint_, false);
    runFusermount(mountpoint_, true);
  }
  // Calls that wait for the host would keep the connection: they stop
  // waiting and are answered.
  waiting_.stop();
  // A detached mount still in use (a shell with its working folder there)
  // keeps its connection; abort it rather than wait for whoever holds it.
  auto ended = loopDone_->get_future();
  if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) abortConnection(device_);
  if (loop_.joinable()) loop_.join();
  std::set<Handle*> left;
  {
    std::lock_guard lock(handlesMutex_);
    left.swap(handles_);
  }
  for (Handle* handle : left) (void)close(handle);
  std::set<Listing*> listings;
  {
    std::lock_guard lock(handlesMutex_);
    listings.swap(listings_);
  }
  for (Listing* listing : listings) delete listing;
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
}

}  // namespace orvik::fuse
