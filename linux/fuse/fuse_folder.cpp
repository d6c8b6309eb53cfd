#define FUSE_USE_VERSION 312
#include "linux/fuse/fuse_folder.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace orvik::fuse {
namespace {

using replica::ReplicaItem;
using replica::SyncEngine;

// A close (flush) sends what was written; a shell that redirects output
// closes a duplicate before it writes, and sending the empty file then would
// cost a second upload, so a file that was only created or truncated waits
// for the last close (release).
using Handle = FuseFolder::Handle;

FuseFolder& folder() { return *static_cast<FuseFolder*>(fuse_get_context()->private_data); }

SyncEngine& engine() { return folder().engine(); }

Handle* handleOf(const fuse_file_info* fi) {
  return fi != nullptr && fi->fh != 0 ? reinterpret_cast<Handle*>(fi->fh) : nullptr;
}

int fail(const Error& error) { return -replica::errnoFor(error); }

// The item at a path of the mount, one name at a time from the root. Paths
// of unlinked files that are still open come as null.
Result<ReplicaItem> resolve(const char* text) {
  if (text == nullptr) return std::unexpected(posixError(ENOENT, "an unlinked file"));
  std::string_view path(text);
  auto at = engine().item(engine().rootIno());
  if (!at) return at;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) continue;
    at = engine().lookup(at->ino, name);
    if (!at) return at;
  }
  return at;
}

// The folder that holds a path, and the path's last name.
Result<std::pair<ReplicaItem, std::string>> resolveParent(const char* text) {
  if (text == nullptr) return std::unexpected(posixError(ENOENT, "an unlinked file"));
  std::string_view path(text);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  if (name.empty()) return std::unexpected(posixError(EINVAL, "no name"));
  if (name.size() > 255) return std::unexpected(posixError(ENAMETOOLONG, "name"));
  auto parent = resolve(std::string(folder).c_str());
  if (!parent) return std::unexpected(parent.error());
  return std::pair{std::move(*parent), std::string(name)};
}

void fill(const ReplicaItem& item, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = static_cast<ino_t>(item.ino);
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  if (item.folder) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = item.size;
  }
  if (item.mtime) {
    auto us = item.mtime->time_since_epoch().count();
    st->st_mtim.tv_sec = static_cast<time_t>(us / 1000000);
    st->st_mtim.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  }
  // Contents written here are newer than the host's record of them.
  struct stat cache {};
  if (!item.folder && item.local && ::stat(engine().cachePath(item.ino).c_str(), &cache) == 0) {
    st->st_size = cache.st_size;
    st->st_mtim = cache.st_mtim;
  }
  st->st_ctim = st->st_mtim;
  st->st_atim = st->st_mtim;
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
}

void* opInit(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  // Unlinked files that are still open are served by their descriptor, so
  // no hidden copies are kept in the folder.
  cfg->hard_remove = 1;
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  cfg->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Result<ReplicaItem> item = [&]() -> Result<ReplicaItem> {
    if (auto* handle = handleOf(fi)) return engine().item(handle->ino);
    return resolve(path);
  }();
  if (!item) return fail(item.error());
  fill(*item, st);
  return 0;
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  auto folder = resolve(path);
  if (!folder) return fail(folder.error());
  if (!folder->folder) return -ENOTDIR;
  auto children = engine().list(folder->ino);
  if (!children) return fail(children.error());
  filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& child : *children) {
    struct stat st {};
    st.st_ino = static_cast<ino_t>(child.ino);
    st.st_mode = child.folder ? S_IFDIR : S_IFREG;
    if (filler(buffer, child.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int openHandle(std::int64_t ino, const std::string& cache, int flags, bool dirty, fuse_file_info* fi) {
  int access = flags & O_ACCMODE;
  int fd = ::open(cache.c_str(), access | (flags & O_APPEND) | O_CLOEXEC);
  if (fd < 0) return -errno;
  bool writer = access != O_RDONLY;
  if (writer) engine().beginWrite(ino);
  fi->fh = reinterpret_cast<std::uint64_t>(folder().open(Handle{fd, ino, writer, false, dirty}));
  return 0;
}

int opOpen(const char* path, fuse_file_info* fi) {
  auto item = resolve(path);
  if (!item) return fail(item.error());
  if (item->folder) return -EISDIR;
  bool truncate = (fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY;
  auto cache = engine().openContents(item->ino, truncate);
  if (!cache) return fail(cache.error());
  if (truncate && ::truncate(cache->c_str(), 0) != 0) return -errno;
  // The kernel may keep what it read before when the cache holds the same
  // version as at the last open; after a download of a new version it must
  // drop its pages, which it does for an open without keep_cache.
  if (auto now = engine().item(item->ino); now && !truncate) fi->keep_cache = folder().sameAsLastOpen(item->ino, now->localVersion);
  return openHandle(item->ino, *cache, fi->flags, truncate, fi);
}

int opCreate(const char* path, mode_t, fuse_file_info* fi) {
  auto where = resolveParent(path);
  if (!where) return fail(where.error());
  auto item = engine().createFile(where->first.ino, where->second);
  if (!item) return fail(item.error());
  // A new file is created on the host when it is closed, with its contents.
  return openHandle(item->ino, engine().cachePath(item->ino), (fi->flags & ~O_ACCMODE) | O_RDWR, true, fi);
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  if (handle == nullptr) return -EBADF;
  for (;;) {
    ssize_t n = ::pread(handle->fd, buffer, size, offset);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -errno;
  }
}

int opWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  if (handle == nullptr) return -EBADF;
  for (;;) {
    ssize_t n = ::pwrite(handle->fd, buffer, size, offset);
    if (n >= 0) {
      handle->written = true;
      return static_cast<int>(n);
    }
    if (errno != EINTR) return -errno;
  }
}

int opFlush(const char*, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  return handle == nullptr ? 0 : folder().commit(*handle, false);
}

int opFsync(const char*, int, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  if (handle == nullptr) return 0;
  if (::fdatasync(handle->fd) != 0) return -errno;
  return folder().commit(*handle, false);
}

int opRelease(const char*, fuse_file_info* fi) {
  auto* handle = handleOf(fi);
  if (handle == nullptr) return 0;
  fi->fh = 0;
  return folder().close(handle);
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (auto* handle = handleOf(fi)) {
    if (::ftruncate(handle->fd, size) != 0) return -errno;
    handle->written = true;
    return 0;
  }
  auto item = resolve(path);
  if (!item) return fail(item.error());
  if (item->folder) return -EISDIR;
  auto cache = engine().openContents(item->ino, size == 0);
  if (!cache) return fail(cache.error());
  if (::truncate(cache->c_str(), size) != 0) return -errno;
  if (auto sent = engine().commitContents(item->ino); !sent) return fail(sent.error());
  return 0;
}

int opMkdir(const char* path, mode_t) {
  auto where = resolveParent(path);
  if (!where) return fail(where.error());
  auto made = engine().makeFolder(where->first.ino, where->second);
  return made ? 0 : fail(made.error());
}

int removeAt(const char* path, bool folder) {
  auto item = resolve(path);
  if (!item) return fail(item.error());
  if (folder && !item->folder) return -ENOTDIR;
  if (!folder && item->folder) return -EISDIR;
  auto removed = engine().remove(item->ino);
  return removed ? 0 : fail(removed.error());
}

int opUnlink(const char* path) { return removeAt(path, false); }
int opRmdir(const char* path) { return removeAt(path, true); }

int opRename(const char* from, const char* to, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  auto source = resolve(from);
  if (!source) return fail(source.error());
  auto where = resolveParent(to);
  if (!where) return fail(where.error());
  auto target = engine().lookup(where->first.ino, where->second);
  if (target && target->ino != source->ino) {
    if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    if (target->folder && !source->folder) return -EISDIR;
    if (!target->folder && source->folder) return -ENOTDIR;
    // rename() replaces its target: editors and git save that way.
    if (auto removed = engine().remove(target->ino); !removed) return fail(removed.error());
  }
  auto moved = engine().rename(source->ino, where->first.ino, where->second);
  return moved ? 0 : fail(moved.error());
}

// Modes, owners and times are not part of an item: the calls succeed so that
// cp -p, touch and tar work, and the values are not kept.
int opChmod(const char* path, mode_t, fuse_file_info* fi) {
  if (handleOf(fi) != nullptr) return 0;
  auto item = resolve(path);
  return item ? 0 : fail(item.error());
}
int opChown(const char* path, uid_t, gid_t, fuse_file_info* fi) { return opChmod(path, 0, fi); }
int opUtimens(const char* path, const timespec*, fuse_file_info* fi) { return opChmod(path, 0, fi); }

int opStatfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1ull << 32;
  st->f_files = st->f_ffree = 1ull << 32;
  st->f_namemax = 255;
  return 0;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = opInit;
  ops.getattr = opGetattr;
  ops.readdir = opReaddir;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.release = opRelease;
  ops.truncate = opTruncate;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.utimens = opUtimens;
  ops.statfs = opStatfs;
  return ops;
}

// fusermount3 -u for a user that may not unmount by itself.
void runFusermount(const std::string& mountpoint, bool lazy) {
  std::vector<std::string> args{"fusermount3", "-u", "-q"};
  if (lazy) args.emplace_back("-z");
  args.push_back(mountpoint);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::unique_ptr<FuseFolder>> FuseFolder::mount(replica::SyncEngine& engine, const std::string& mountpoint) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::unexpected(posixError(errno, "open /dev/fuse"));
  std::unique_ptr<FuseFolder> folder(new FuseFolder(engine, mountpoint));
  std::vector<std::string> args{"orvik", "-o", "fsname=orvik,subtype=orvik"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  auto ops = operations();
  folder->fuse_ = fuse_new(&fargs, &ops, sizeof ops, folder.get());
  fuse_opt_free_args(&fargs);
  if (folder->fuse_ == nullptr) return std::unexpected(posixError(EINVAL, "fuse_new"));
  if (fuse_mount(folder->fuse_, mountpoint.c_str()) != 0) {
    fuse_destroy(folder->fuse_);
    folder->fuse_ = nullptr;
    return std::unexpected(posixError(EPERM, "mount " + mountpoint));
  }
  folder->mounted_ = true;
  folder->loop_ = std::thread([fuse = folder->fuse_, done = folder->loopDone_] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_mt(fuse, config);
    fuse_loop_cfg_destroy(config);
    done->set_value();
  });
  // Only now: the kernel asks the loop for the root's attributes.
  struct stat st {};
  if (::stat(mountpoint.c_str(), &st) == 0) folder->device_ = st.st_dev;
  return folder;
}

FuseFolder::~FuseFolder() { unmount(); }

bool FuseFolder::sameAsLastOpen(std::int64_t ino, const ByteString& version) {
  std::lock_guard lock(handlesMutex_);
  auto [it, added] = lastOpened_.try_emplace(ino, version);
  if (added) return false;
  bool same = it->second == version;
  it->second = version;
  return same;
}

FuseFolder::Handle* FuseFolder::open(Handle handle) {
  auto* made = new Handle(handle);
  std::lock_guard lock(handlesMutex_);
  handles_.insert(made);
  return made;
}

int FuseFolder::commit(Handle& handle, bool last) {
  if (!handle.written && !(last && handle.unsent)) return 0;
  handle.written = false;
  handle.unsent = false;
  if (auto sent = engine_.commitContents(handle.ino); !sent) return -replica::errnoFor(sent.error());
  return 0;
}

int FuseFolder::close(Handle* handle) {
  {
    std::lock_guard lock(handlesMutex_);
    handles_.erase(handle);
  }
  int result = commit(*handle, true);
  if (handle->writer) engine_.endWrite(handle->ino);
  ::close(handle->fd);
  delete handle;
  return result;
}

void FuseFolder::unmount() {
  if (!mounted_) return;
  mounted_ = false;
  // The loop's threads wait in the device; taking the mount away ends them,
  // after the kernel's last requests (the releases of files just closed).
  if (::geteuid() == 0) {
    if (::umount2(mountpoint_.c_str(), 0) != 0) ::umount2(mountpoint_.c_str(), MNT_DETACH);
  } else {
    runFusermount(mountpoint_, false);
    runFusermount(mountpoint_, true);
  }
  // A detached mount still in use keeps its connection; abort it rather
  // than wait for whoever holds it.
  auto ended = loopDone_->get_future();
  if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    std::ofstream("/sys/fs/fuse/connections/" + std::to_string(minor(static_cast<dev_t>(device_))) + "/abort") << "1";
  if (loop_.joinable()) loop_.join();
  std::set<Handle*> left;
  {
    std::lock_guard lock(handlesMutex_);
    left.swap(handles_);
  }
  for (Handle* handle : left) (void)close(handle);
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}

}  // namespace orvik::fuse
