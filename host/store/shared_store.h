// What the parts of one store share: its options, the file system its disk
// steps run on, the one mutex that serialises every use of the database,
// the database itself, the descriptors of the tree and of the store's lock,
// and what opening the store found out about it (its epoch, when it was
// made) and about its file system (the mode of new files, the longest path
// and name). Each part owns its own state besides; this is the state that
// none of them owns alone, kept in one place so that who may touch what
// under which lock is written down once.
//
// The parts, in the order they are built:
//   schema.h         opening the store: folders, lock, database, identity
//   group_commit.h   one sync of the database's log for concurrent commits
//   step_runner.h    the disk steps of committed mutations
//   space_reserve.h  spare space for a deletion on a full disk; the trash
//   maintenance.h    the background thread: retries, folder syncs, trash
//   intake.h         the scan of the tree and taking in a watch's batches
//   reads.h          items, pages, anchors, changes, contents
//   mutations.h      creations, modifications, deletions
//   verify.h         the database against the tree, for tests
//
// Members marked "under mutex" may only be used with `mutex` held. The
// others are written while the store opens, before any other thread runs,
// and only read afterwards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/store/store.h"
#include "host/store/store_db.h"
#include "host/store/store_disk.h"
#include "platform/posix/descriptor.h"

namespace orvik::sqlite {
class Database;
}

namespace orvik::host::store_internal {

struct SharedStore {
  // The options as the store uses them: the folder without trailing
  // slashes, at least one record a page.
  explicit SharedStore(StoreOptions given);
  ~SharedStore();
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // The store's queries of its database. Under mutex.
  [[nodiscard]] Db queries() { return Db(*db, options.directory); }

  StoreOptions options;
  StoreDisk& disk;  // options.disk, or the real one
  std::mutex mutex;
  // Notified when the maintenance thread may have something to do (a step
  // was done or failed) or must stop.
  std::condition_variable wake;
  std::unique_ptr<sqlite::Database> db;  // under mutex, with its prepared statements
  Descriptor lock;  // the store's lock, held for the store's life
  Descriptor root;  // the store's folder
  std::string epoch;
  std::int64_t createdNs = 0;
  unsigned fileMode = 0644;  // of files taken into the store
  std::size_t pathMax = 4096;
  std::size_t nameMax = 255;
};

// The time now, in nanoseconds since 1970, UTC.
[[nodiscard]] std::int64_t nowNs();

}  // namespace orvik::host::store_internal
