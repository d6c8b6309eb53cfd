#include <time.h>
#include <unistd.h>

#include "fpd/fuse/fuse_calls.h"

namespace orvik::fuse {
namespace {

void setTime(timespec& to, const std::optional<Date>& date) {
  if (!date) return;
  auto us = date->time_since_epoch().count();
  auto seconds = us / 1000000;
  auto rest = us % 1000000;
  if (rest < 0) {
    rest += 1000000;
    seconds -= 1;
  }
  to.tv_sec = static_cast<time_t>(seconds);
  to.tv_nsec = static_cast<long>(rest * 1000);
}

// Everything in the folder belongs to the user who serves it.
const uid_t kOwner = ::getuid();
const gid_t kGroup = ::getgid();

}  // namespace

FuseFolder& folder(fuse_req_t req) { return *static_cast<FuseFolder*>(fuse_req_userdata(req)); }

FuseFolder::Handle* handleOf(const fuse_file_info* fi) {
  return fi != nullptr && fi->fh != 0 ? reinterpret_cast<FuseFolder::Handle*>(fi->fh) : nullptr;
}

void replyError(fuse_req_t req, const Error& error) { fuse_reply_err(req, replica::errnoFor(error)); }

struct stat attributes(FuseFolder& at, const replica::ReplicaItem& item) {
  struct stat st {};
  st.st_ino = static_cast<ino_t>(at.toKernel(item.ino));
  st.st_uid = kOwner;
  st.st_gid = kGroup;
  if (item.folder) {
    // The domain's folder is the user's alone, as the service made it;
    // what is inside has the usual modes.
    st.st_mode = S_IFDIR | (item.ino == at.engine().rootIno() ? 0700 : 0755);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = item.size;
  }
  // An item the host gives no date (the root, usually) shows the time the
  // service started rather than 1970.
  static const timespec kStarted = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }();
  st.st_mtim = kStarted;
  setTime(st.st_mtim, item.mtime);
  struct stat cache {};
  if (!item.folder && item.local && ::stat(at.engine().cachePath(item.ino).c_str(), &cache) == 0) {
    st.st_size = cache.st_size;
    st.st_mtim = cache.st_mtim;
  }
  st.st_ctim = st.st_mtim;
  st.st_atim = st.st_mtim;
  st.st_blksize = 4096;
  st.st_blocks = (st.st_size + 511) / 512;
  return st;
}

bool attributesOfOpen(FuseFolder& at, std::int64_t ino, int fd, struct stat& st) {
  struct stat cache {};
  if (fd < 0 || ::fstat(fd, &cache) != 0) return false;
  st = {};
  st.st_ino = static_cast<ino_t>(at.toKernel(ino));
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 0;
  st.st_uid = kOwner;
  st.st_gid = kGroup;
  st.st_size = cache.st_size;
  st.st_mtim = st.st_ctim = st.st_atim = cache.st_mtim;
  st.st_blksize = 4096;
  st.st_blocks = (st.st_size + 511) / 512;
  return true;
}

fuse_entry_param entryOf(FuseFolder& at, const replica::ReplicaItem& item) {
  fuse_entry_param e{};
  e.ino = at.toKernel(item.ino);
  e.generation = 0;  // the replica never hands out a number twice
  e.attr = attributes(at, item);
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  return e;
}

}  // namespace orvik::fuse
