// Keeps one domain's replica current through its extension and sends local
// changes back: first listings, changes since the stored anchor, downloads
// into the cache and the queue of pending changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "linux/replica/replica_store.h"
#include "platform/error.h"
#include "platform/replicated_extension.h"

namespace orvik::replica {

// The errno that a file-system call reports for an error of the extension or
// of the replica: no such item ENOENT, a name collision EEXIST, a refused
// deletion and a missing authentication EACCES, the quota EDQUOT, an error of
// the operating system its own errno, anything else EIO.
[[nodiscard]] int errnoFor(const Error& error);

// Whether the error says that the host (or the extension's process) cannot
// be reached now, so that a change is kept and sent again later.
[[nodiscard]] bool hostUnreachable(const Error& error);

// The replica of one domain and the work that keeps it in step with the
// extension.
//
// Local changes are applied to the replica at once and queued; the queue is
// sent in order. A caller that made a change waits for it to be sent: when
// the extension refuses it, the change is undone and the caller gets the
// errno (errnoFor); when the host cannot be reached, the change stays queued,
// the caller succeeds, and the queue is sent again by the background thread
// (every retryInterval, and at once when the working set is signalled).
// A queued change that is refused later, with nobody waiting for it, is
// never dropped: a refused deletion brings the item back; a refused creation
// or modification is parked, with the item and its contents, and not sent
// again. Missing authentication and an exhausted quota keep such a change
// queued until the host takes it.
//
// Thread-safe: the FUSE front end calls from its threads, the background
// thread runs at the same time. One mutex guards the replica and is never
// held while waiting for the extension or copying contents.
class SyncEngine {
 public:
  struct Settings {
    // Changes since the stored anchor are asked for this often.
    std::chrono::milliseconds changesInterval{15000};
    // Queued changes are sent again this often while the host is away.
    std::chrono::milliseconds retryInterval{5000};
  };

  // directory holds the database (replica.db) and the cache (cache/); both
  // are made when missing. The extension is the domain's.
  [[nodiscard]] static Result<std::unique_ptr<SyncEngine>> open(std::shared_ptr<ReplicatedExtension> extension,
                                                                const std::string& directory);
  ~SyncEngine();  // stops the background thread
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Starts the background thread: queued changes, changes since the anchor,
  // and downloads of the eager policy. Tests drive those steps by hand.
  void start(Settings settings);
  void stop();
  // The working set was signalled: ask for changes and send the queue now.
  void workingSetChanged();

  // Reading. Folders are enumerated the first time they are looked at.
  [[nodiscard]] std::int64_t rootIno() const { return rootIno_; }
  [[nodiscard]] Result<ReplicaItem> item(std::int64_t ino);
  [[nodiscard]] Result<ReplicaItem> lookup(std::int64_t parentIno, std::string_view name);
  [[nodiscard]] Result<std::vector<ReplicaItem>> list(std::int64_t folderIno);
  // The path of the item's contents in the cache, fetched first when they
  // are missing or older than the extension's version. With truncate the
  // old contents are not needed and are not fetched.
  [[nodiscard]] Result<std::string> openContents(std::int64_t ino, bool truncate);
  [[nodiscard]] std::string cachePath(std::int64_t ino) const;

  // Writing. Open writers keep changes from the extension off the item.
  void beginWrite(std::int64_t ino);
  void endWrite(std::int64_t ino);
  [[nodiscard]] Result<ReplicaItem> createFile(std::int64_t parentIno, std::string_view name);
  // The cache file of the item was written: send its contents (with the
  // creation of a new file).
  [[nodiscard]] Status commitContents(std::int64_t ino);
  [[nodiscard]] Result<ReplicaItem> makeFolder(std::int64_t parentIno, std::string_view name);
  [[nodiscard]] Status remove(std::int64_t ino);
  [[nodiscard]] Status rename(std::int64_t ino, std::int64_t newParentIno, std::string_view newName);

  // The steps of the background thread, also for tests.
  [[nodiscard]] Status syncChanges();
  [[nodiscard]] Status downloadStale();  // eager policy only; nothing for a lazy domain
  void pushPending();
  [[nodiscard]] Result<std::vector<PendingChange>> pending();
  [[nodiscard]] bool lazy();

 private:
  SyncEngine(std::shared_ptr<ReplicatedExtension> extension, std::unique_ptr<ReplicaStore> store,
             std::string directory, std::int64_t rootIno);

  struct Sent;
  enum class Outcome { kAccepted, kRefused, kKept };

  Status ensureListed(std::int64_t folderIno);
  Status listFolder(const ReplicaItem& folder);
  Status relistAll();
  Status download(std::int64_t ino);
  // Queues a change and waits until it has been sent, refused or kept.
  Status submit(PendingChange change);
  // retry: sent again after an outage, so that new changes do not wait.
  std::optional<Error> runQueue(std::optional<std::int64_t> mine, bool retry);

  // Under mutex_.
  Status applyListing(const ReplicaItem& folder, const FileProviderItemList& items);
  Status applyRemote(const FileProviderItem& remote);
  Status removeTree(const ReplicaItem& item);
  bool busy(const ReplicaItem& item);
  Result<ReplicaItem> existing(std::int64_t ino);
  Result<Sent> prepare(const PendingChange& change);
  Outcome settle(PendingChange change, const Sent& sent, bool waited);

  const std::shared_ptr<ReplicatedExtension> extension_;
  const std::string directory_;
  const std::int64_t rootIno_;

  std::mutex mutex_;
  std::condition_variable changed_;       // the queue or a download moved on
  std::unique_ptr<ReplicaStore> store_;   // guarded by mutex_
  std::map<std::int64_t, int> writers_;   // open writers by ino; guarded by mutex_
  std::set<std::int64_t> downloading_;    // guarded by mutex_
  bool draining_ = false;                 // a thread is sending the queue; guarded by mutex_
  bool blocked_ = false;                  // the host was out of reach; guarded by mutex_
  bool retrying_ = false;                 // the drainer retries after an outage; guarded by mutex_
  std::int64_t inFlight_ = 0;             // seq being sent; guarded by mutex_
  std::set<std::int64_t> waiters_;        // seqs whose callers wait; guarded by mutex_
  std::map<std::int64_t, std::optional<Error>> outcomes_;  // for waiters; guarded by mutex_

  std::mutex threadMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;       // guarded by threadMutex_
  bool signalled_ = false;      // guarded by threadMutex_
  std::thread thread_;
};

}  // namespace orvik::replica
