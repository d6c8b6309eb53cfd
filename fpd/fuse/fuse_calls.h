// What the operations of a mounted folder share: the folder a request
// belongs to, errors and attributes as the kernel takes them, the service
// of a call that may wait for the host, and the listing of an open folder.
// Used only by the folder's own sources.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fpd/fuse/fuse_folder.h"
#include "fpd/fuse/waiting_room.h"
#include "fpd/replica/errors.h"
#include "fpd/replica/sync_engine.h"

namespace orvik::fuse {

// How long the kernel may keep names and attributes without asking. Local
// changes go through the kernel, which updates its caches itself, and the
// engine's own changes are invalidated as they happen, so this only bounds
// how stale a missed change could be.
inline constexpr double kCacheSeconds = 60.0;

using Interruption = replica::SyncEngine::Interruption;
using Answer = WaitingRoom::Answer;

[[nodiscard]] FuseFolder& folder(fuse_req_t req);
// The open file of a request, or null.
[[nodiscard]] FuseFolder::Handle* handleOf(const fuse_file_info* fi);
void replyError(fuse_req_t req, const Error& error);

// Serves a call that may wait for the host (a download, a listing) without
// a thread of the loop waiting for it: a loop whose threads all wait reads
// nothing from the kernel, interrupts included, and a killed process would
// then stay in the kernel until the host answered. `call` is made here first
// with an interruption that never waits; when it would have waited (it
// returns no answer then, having started nothing), the folder's waiting
// room makes it again on a thread of its own, with an interruption that the
// kernel's interrupt of the request sets, and sends its answer.
template <class Call>
inline void serveMayWait(fuse_req_t req, Call call) {
  auto now = Interruption::neverWaiting();
  if (std::optional<Answer> answer = call(&now)) return (*answer)();
  folder(req).waitingRoom().serve(req, [call = std::move(call)](Interruption* interruption) mutable -> Answer {
    return call(interruption).value_or(Answer{});
  });
}

// The attributes of an item. A file whose contents are local is described by
// its cache file: what was written here is newer than the host's record.
[[nodiscard]] struct stat attributes(FuseFolder& at, const replica::ReplicaItem& item);
// Those of an open file whose item is gone from the replica (unlinked while
// open), from its descriptor; false when it has none.
[[nodiscard]] bool attributesOfOpen(FuseFolder& at, std::int64_t ino, int fd, struct stat& st);
[[nodiscard]] fuse_entry_param entryOf(FuseFolder& at, const replica::ReplicaItem& item);

// A listing as the kernel reads it: taken from the replica when it starts
// (offset 0) and served by offset from then on.
struct FuseFolder::Listing {
  struct Entry {
    std::string name;
    struct stat attr {};
    std::uint64_t ino = 0;
  };
  std::mutex mutex;
  bool loaded = false;
  std::vector<Entry> entries;  // ".", "..", then the children by name; guarded by mutex
};


// The operations on open folders.
void opOpendir(fuse_req_t req, fuse_ino_t kernelIno, fuse_file_info* fi);
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

}  // namespace orvik::fuse
