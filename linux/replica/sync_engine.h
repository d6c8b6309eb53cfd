// Keeps one domain's replica current through its extension and sends local
// changes back: first listings, changes since the stored anchor, downloads
// into the cache and the queue of pending changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
// Items the host no longer has (deleted there, or gone from a listing) leave
// the replica and the cache, except those with a local change the host has
// not taken yet or open for writing: such an item stays where the user left
// it and becomes a local creation again, together with the folders above it
// that the host removed, so that the queue sends it anew.
//
// With the eager policy the background thread also lists the folders nobody
// has looked at yet, breadth first and a page at a time, and downloads every
// file; a lazy domain lists only what is looked at and downloads on open.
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

  // What the engine tells the service's log: transfers, and changes the host
  // refused for good. The log gets names and sizes, never requests.
  struct Feedback {
    // Called from the engine's threads, possibly with its lock held: it must
    // not call back into the engine, nor wait for a lock that is held while
    // the engine is stopped (stop() waits for the background thread).
    std::function<void(const std::string&)> log;
    // A transfer of at least this many bytes is reported from its start; a
    // smaller one once it has run for one interval.
    std::int64_t reportBytes = std::int64_t{1} << 20;
    // How often a running transfer reports.
    std::chrono::milliseconds interval{1000};
  };

  // A change the host refused for good, kept with its item.
  struct Parked {
    std::int64_t seq = 0;
    std::int64_t ino = 0;
    ChangeKind kind = ChangeKind::kModify;
    std::string path;    // from the domain's root, "/"-separated
    std::string reason;  // the host's refusal
  };

  // directory holds the database (replica.db) and the cache (cache/); both
  // are made when missing. The extension is the domain's.
  [[nodiscard]] static Result<std::unique_ptr<SyncEngine>> open(std::shared_ptr<ReplicatedExtension> extension,
                                                                const std::string& directory);
  [[nodiscard]] static Result<std::unique_ptr<SyncEngine>> open(std::shared_ptr<ReplicatedExtension> extension,
                                                                const std::string& directory, Feedback feedback);
  ~SyncEngine();  // stops the background thread
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Starts the background thread: queued changes, changes since the anchor,
  // and downloads of the eager policy. Tests drive those steps by hand.
  void start(Settings settings);
  void stop();
  // The working set was signalled: ask for changes and send the queue now.
  void workingSetChanged();
  // The domain's extension was started anew (its process restarted): calls
  // from now on go to this one; calls under way finish with the old one.
  // The queue is sent again at once.
  void setExtension(std::shared_ptr<ReplicatedExtension> extension);
  // Told of each change the engine makes to the replica by itself (what the
  // host changed, listings, downloads, changes refused after the fact): the
  // folder, the item and its name there; an item of 0 and no name stand for
  // the folder's listing as a whole. Called with the engine's lock held: it
  // must not call back into the engine or wait.
  using ChangeListener = std::function<void(std::int64_t parentIno, std::int64_t ino, const std::string& name)>;
  void setChangeListener(ChangeListener listener);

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
  // One unit of the background work of the eager policy: a page of a folder
  // not looked at yet, or one download. False when there was nothing to do
  // (or the host is away); nothing for a lazy domain. Not while the
  // background thread runs (start()).
  [[nodiscard]] bool backgroundStep();
  [[nodiscard]] Result<std::vector<PendingChange>> pending();
  // Changes refused for good, oldest first.
  [[nodiscard]] Result<std::vector<Parked>> parked();
  [[nodiscard]] bool lazy();

 private:
  SyncEngine(std::shared_ptr<ReplicatedExtension> extension, std::unique_ptr<ReplicaStore> store,
             std::string directory, std::int64_t rootIno, Feedback feedback);

  struct Sent;
  struct Crawl;
  enum class Outcome { kAccepted, kRefused, kKept };

  Status ensureListed(std::int64_t folderIno);
  Status listFolder(const ReplicaItem& folder);
  Status relistAll();
  Status download(std::int64_t ino);
  [[nodiscard]] std::shared_ptr<ReplicatedExtension> extension();
  // Background work, on one thread at a time.
  bool crawlStep();
  bool downloadStep();
  bool stopRequested();
  // Queues a change and waits until it has been sent, refused or kept.
  Status submit(PendingChange change);
  // Under mutex_: a new item of this name in parent, made here and not yet
  // known to the host (EEXIST when the name is taken).
  Result<ReplicaItem> insertLocal(const ReplicaItem& parent, std::string_view name, bool folder);
  // Under mutex_: queues a change whose caller will wait for it; its seq.
  Result<std::int64_t> queueLocked(const PendingChange& change);
  // retry: sent again after an outage, so that new changes do not wait.
  std::optional<Error> runQueue(std::optional<std::int64_t> mine, bool retry);

  // Under mutex_.
  Status applyListing(const ReplicaItem& folder, const FileProviderItemList& items);
  Status applyRemote(const FileProviderItem& remote);
  Status removeTree(const ReplicaItem& item);
  // The host no longer has the item: see the class comment.
  Status dropRemote(const ReplicaItem& item);
  Result<bool> keepsLocalChange(const ReplicaItem& item, std::set<std::int64_t>& kept);
  Status settleOrphan(ReplicaItem item, const std::set<std::int64_t>& kept);
  Status makeLocalCreation(ReplicaItem& item);
  Status requeueCreation(const ReplicaItem& item);
  Status forget(const ReplicaItem& item);
  std::string pathOf(const ReplicaItem& item);
  void log(const std::string& line);
  void dropStaleContents(ReplicaItem& item);
  bool busy(const ReplicaItem& item);
  void tell(const ReplicaItem& item);  // to the change listener
  Result<ReplicaItem> existing(std::int64_t ino);
  Result<Sent> prepare(const PendingChange& change);
  Outcome settle(PendingChange change, const Sent& sent, bool waited);

  const std::string directory_;
  const std::int64_t rootIno_;
  const Feedback feedback_;

  std::mutex extensionMutex_;
  std::shared_ptr<ReplicatedExtension> extension_;  // guarded by extensionMutex_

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
  ChangeListener listener_;               // guarded by mutex_
  // Bumped whenever changes from the host were applied, so that a listing
  // that ran meanwhile (and may be older) is taken again. Guarded by mutex_.
  std::uint64_t changesApplied_ = 0;
  bool frontierStale_ = true;  // folders may await the crawl; guarded by mutex_

  // The background work's own state (one thread at a time).
  std::unique_ptr<Crawl> crawl_;
  std::deque<std::int64_t> frontier_;     // unlisted folders, breadth first
  std::deque<std::int64_t> downloads_;    // stale files to fetch this round
  std::set<std::int64_t> triedThisRound_;  // each file is tried once a round

  std::mutex threadMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;       // guarded by threadMutex_
  bool signalled_ = false;      // guarded by threadMutex_
  std::thread thread_;
};

}  // namespace orvik::replica
