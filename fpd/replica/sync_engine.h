// Keeps one domain's replica current through its extension and sends local
// changes back: the reads and local changes the folder makes, and the
// background thread that drives the other parts (the outbox of changes, the
// reconciler of what the host reports, the crawl and the downloads).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fpd/replica/change_courier.h"
#include "fpd/replica/crawler.h"
#include "fpd/replica/downloader.h"
#include "fpd/replica/errands.h"
#include "fpd/replica/errors.h"
#include "fpd/replica/item_states.h"
#include "fpd/replica/local_copies.h"
#include "fpd/replica/outbox.h"
#include "fpd/replica/reconciler.h"
#include "fpd/replica/replica_store.h"
#include "fpd/replica/shared_replica.h"
#include "fpd/replica/transfer_log.h"
#include "base/error.h"
#include "platform/replicated_extension.h"
#include "platform/runtime.h"

namespace orvik::replica {

// The replica of one domain and the work that keeps it in step with the
// extension.
//
// Local changes are applied to the replica at once and queued; the queue is
// sent by up to kSenders changes at a time, each change after those it
// depends on (Outbox, ChangeCourier). A caller that made a change may wait
// for it to be sent (Sending::kWaited): when the extension refuses it, the
// change is undone where it held nothing of the user's and the caller gets
// the errno (errnoFor); when the host cannot be reached, the change stays
// queued, the caller succeeds, and the queue is sent again by the
// background thread (every retryInterval, and at once when the working set
// is signalled). A change made with Sending::kBackground is sent by the
// engine's sender threads while its caller goes on. A queued change that is refused later, with nobody
// waiting for it, is never dropped: a refused deletion brings the item back;
// a refused creation or modification is kept as refused, with the item and its
// contents, and not sent again. Missing authentication and an exhausted
// quota keep such a change queued until the host takes it.
//
// What the host reports is taken in by the Reconciler, which keeps every
// local change the host has not taken. With the eager policy the
// background thread also lists the folders nobody has looked at yet
// (Crawler) and downloads every file (Downloader); a lazy domain lists only
// what is looked at and downloads on open, apart from what the user keeps
// downloaded, which the background lists and downloads in both policies
// (LocalCopies). Each item's state is read from the replica (ItemStates).
//
// Thread-safe: the FUSE front end calls from its threads, the background
// thread runs at the same time. One mutex guards the replica and is never
// held while waiting for the extension or copying contents. Every thread,
// lock, wait and reading of the clock is the runtime's (the real one, or a
// simulation's that runs them in a seeded order).
class SyncEngine {
 public:
  // A change held for room is sent again after the retry interval, then
  // after twice as long each time, up to this.
  static constexpr std::chrono::milliseconds kLongestHold{300000};
  // Changes the host refused for good are sent again after this, then
  // after twice as long each time while it keeps refusing, up to an hour;
  // and at once when the working set is signalled (the condition may be
  // over), as the platform retries what failed.
  static constexpr std::chrono::milliseconds kFirstRefusedRetry{60000};
  static constexpr std::chrono::milliseconds kLongestRefusedRetry{3600000};

  struct Settings {
    // Changes since the stored anchor are asked for this often.
    std::chrono::milliseconds changesInterval{15000};
    // Queued changes are sent again this often while the host is away.
    std::chrono::milliseconds retryInterval{5000};
  };

  // How many changes are on their way to the extension at most at once.
  static constexpr int kSenders = 8;

  // Whether the caller of a change waits until the host has taken it.
  enum class Sending {
    kWaited,      // it waits, and hears a refusal
    kBackground,  // it goes on; a refusal is held or kept and listed
  };

  using Feedback = replica::Feedback;
  using ChangeListener = replica::ChangeListener;
  // A caller's word that it no longer waits; see interrupt().
  using Interruption = replica::Interruption;

  // A change the host refused for good, kept with its item.
  struct RefusedChange {
    std::int64_t seq = 0;
    std::int64_t ino = 0;
    ChangeKind kind = ChangeKind::kModify;
    std::string path;    // from the domain's root, "/"-separated
    std::string reason;  // the host's refusal
  };

  // What an open of a file gets: the cache file to open, and the content
  // version it holds.
  struct Contents {
    std::string path;
    ByteString version;
  };

  // directory holds the database (replica.db, with its reserve beside it)
  // and the cache (cache/); both are made when missing. The extension is
  // the domain's. A replica opens on a full disk.
  [[nodiscard]] static Result<std::unique_ptr<SyncEngine>> open(std::shared_ptr<ReplicatedExtension> extension,
                                                                const std::string& directory);
  [[nodiscard]] static Result<std::unique_ptr<SyncEngine>> open(std::shared_ptr<ReplicatedExtension> extension,
                                                                const std::string& directory, Feedback feedback,
                                                                Runtime& runtime = realRuntime());
  ~SyncEngine();  // stops the background thread
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Starts the background thread: queued changes, changes since the anchor,
  // and downloads of the eager policy. Tests drive those steps by hand.
  void start(Settings settings);
  void stop();
  // The working set was signalled: ask for changes and send the queue now,
  // with what the host refused for good.
  void workingSetChanged();
  // The domain's extension was started anew (its process restarted): calls
  // from now on go to this one; calls under way finish with the old one.
  // The queue is sent again at once.
  void setExtension(std::shared_ptr<ReplicatedExtension> extension);
  // Told of each change the engine makes to the replica by itself.
  void setChangeListener(ChangeListener listener);
  // Thread-safe, from any thread: every call waiting with this interruption
  // returns EINTR now, and later ones at their first wait. What they waited
  // for (a download, a listing) goes on in the engine: the next call finds
  // it done or waits for it. Only the calls that may wait for the host take
  // one: lookup, list, openContents, createFile and makeFolder. With one
  // that never waits (Interruption::neverWaiting) they fail with EWOULDBLOCK
  // where they would wait, before anything is started.
  void interrupt(Interruption& interruption);

  // Reading. Folders are enumerated the first time they are looked at.
  [[nodiscard]] std::int64_t rootIno() const { return replica_.rootIno(); }
  [[nodiscard]] Result<ReplicaItem> item(std::int64_t ino);
  [[nodiscard]] Result<ReplicaItem> lookup(std::int64_t parentIno, std::string_view name,
                                           Interruption* interruption = nullptr);
  [[nodiscard]] Result<std::vector<ReplicaItem>> list(std::int64_t folderIno,
                                                      Interruption* interruption = nullptr);
  // The item's contents in the cache, fetched first when they are missing
  // or older than the extension's version. With truncate the old contents
  // are not needed and are not fetched, and the truncation the caller is
  // about to make is recorded as a write (noteWritten).
  [[nodiscard]] Result<Contents> openContents(std::int64_t ino, bool truncate,
                                              Interruption* interruption = nullptr);
  // The same for a writer, counted as one (beginWrite) under the lock that
  // chose the contents: counted only once the caller had them, a change
  // from the host could come between and drop the cache file the caller is
  // about to open, and what it wrote would go to a file nobody has. The
  // caller ends the write (endWrite), also when its open fails.
  [[nodiscard]] Result<Contents> openForWriting(std::int64_t ino, bool truncate,
                                                Interruption* interruption = nullptr);
  [[nodiscard]] std::string cachePath(std::int64_t ino) const { return replica_.cachePath(ino); }
  [[nodiscard]] std::string cacheDirectory() const { return replica_.cacheDirectory(); }

  // Writing. Open writers keep changes from the extension off the item.
  void beginWrite(std::int64_t ino);
  void endWrite(std::int64_t ino);
  // The item's cache file is about to be written (the first write since
  // its open or its last commit): recorded in the replica, so that what a
  // stop of the service cuts short before the close is found and sent
  // when the replica opens again. Cheap once recorded.
  [[nodiscard]] Status noteWritten(std::int64_t ino);
  [[nodiscard]] Result<ReplicaItem> createFile(std::int64_t parentIno, std::string_view name,
                                               Interruption* interruption = nullptr);
  // The cache file of the item was written: send its contents (with the
  // creation of a new file).
  [[nodiscard]] Status commitContents(std::int64_t ino, Sending sending = Sending::kWaited);
  [[nodiscard]] Result<ReplicaItem> makeFolder(std::int64_t parentIno, std::string_view name,
                                               Sending sending = Sending::kWaited,
                                               Interruption* interruption = nullptr);
  // Removing and renaming: with Sending::kBackground the caller goes on
  // once the replica holds the change, as the platform applies them
  // locally first; a deletion the host refuses brings the item back, a
  // move it refuses for good puts the item back where it was.
  [[nodiscard]] Status remove(std::int64_t ino, Sending sending = Sending::kWaited);
  // With replace, what has the new name in the folder is removed in the
  // same step, as rename(2) does; nothing is removed when the rename cannot
  // be made. Without it, a taken name is EEXIST.
  [[nodiscard]] Status rename(std::int64_t ino, std::int64_t newParentIno, std::string_view newName,
                              Sending sending = Sending::kWaited, bool replace = false);
  // Something written in the folder's place while nothing was mounted
  // there becomes a local creation, queued and not waited for: a folder
  // (one of that name in the replica already takes it in), or a file whose
  // bytes are moved from the file at `contents` (copied and removed when it
  // lies on another file system). A file's name that is taken gets a free
  // one, and a name that is not UTF-8 its lossy decoding; both are logged.
  [[nodiscard]] Result<ReplicaItem> takeIn(std::int64_t parentIno, std::string_view name,
                                           const std::optional<std::string>& contents);
  // Makes every change the replica holds durable (a local change, until it
  // is sent, exists only here): what fsync of a file in the folder asks.
  [[nodiscard]] Status syncReplica();
  // A line for the service's log, after the engine's own.
  void log(const std::string& line) const { replica_.log(line); }

  // States, eviction and keeping. None of them lists a folder or downloads
  // while the caller waits.
  [[nodiscard]] Result<ItemStatus> status(std::int64_t ino);
  // The item's state and, for a folder, its children's, each with its path.
  [[nodiscard]] Result<std::vector<ItemStatus>> statusWithChildren(std::int64_t ino);
  [[nodiscard]] Result<StateSummary> summary();
  // The item at these names from the root, as the replica has it.
  [[nodiscard]] Result<ReplicaItem> find(const std::vector<std::string>& names);
  [[nodiscard]] Result<LocalCopies::Eviction> evict(std::int64_t ino);
  // Marks the item kept; the background downloads what it needs.
  [[nodiscard]] Result<LocalCopies::Keeping> keep(std::int64_t ino);

  // The steps of the background thread, also for tests.
  [[nodiscard]] Status syncChanges();
  // For tests: every stale file downloaded at once, outside the background
  // rounds (which try a file once per round, and a new round comes only
  // from the background thread); nothing for a lazy domain.
  [[nodiscard]] Status downloadStale();
  void pushPending();
  // Queues every change refused for good again; whether there was any.
  bool retryRefused();
  // One unit of the background work: a page of a folder not looked at yet,
  // or one download; in a lazy domain only of what is kept. False when
  // there was nothing to do (or the host is away). Not while the
  // background thread runs (start()).
  [[nodiscard]] bool backgroundStep();
  [[nodiscard]] Result<std::vector<PendingChange>> pending();
  // Changes refused for good, oldest first.
  [[nodiscard]] Result<std::vector<RefusedChange>> refusedChanges();
  [[nodiscard]] bool lazy();

 private:
  SyncEngine(Runtime& runtime, std::shared_ptr<ReplicatedExtension> extension, std::unique_ptr<ReplicaStore> store,
             std::string directory, std::int64_t rootIno, Feedback feedback);

  // At open: queues what a stop of the service left unqueued (with the
  // replica's reserve on a full disk; with not even that room, at the next
  // open), and takes every queued change as possibly sent. Needs no room.
  Status recover();
  // Lists a folder not listed yet: for a caller with an interruption on a
  // thread of listings_ (see interrupt()), for the others on their own.
  Status ensureListed(std::int64_t folderIno, Interruption* interruption = nullptr);
  Result<Contents> openCache(std::int64_t ino, bool truncate, bool writer, Interruption* interruption);
  bool stopRequested();
  // Wakes the background thread for work that needs no host's changes (a
  // keep): every file may be tried again at once.
  void kick();
  // Waits until a change queued with queueLocked has been sent, refused or
  // kept (without the lock).
  Status awaitSent(std::int64_t seq);
  // Under the lock: a new item of this name in parent, made here and not
  // yet known to the host (EEXIST when the name is taken).
  Result<ReplicaItem> insertLocal(const ReplicaItem& parent, std::string_view name, bool folder);
  // Under the lock, in the caller's batch: the item is deleted here and its
  // deletion queued (with wait, for a caller that waits for it); the seq of
  // the deletion, or none when the host never had the item.
  Result<std::optional<std::int64_t>> removeLocked(ReplicaItem row, bool wait);
  // Under the lock: queues a change whose caller will wait for it; its seq.
  Result<std::int64_t> queueLocked(const PendingChange& change);
  // The sender threads send what nobody waits for.
  void kickSenders();
  void runSender();
  void stopSenders();
  // The part of rename() for an item whose creation is still queued.
  Result<bool> renameCreation(const ReplicaItem& row, bool& queuedAny);
  [[nodiscard]] Result<bool> within(const ReplicaItem& folder, std::int64_t ino);
  // The background thread: it waits for the next step that is due (or a
  // signal, a kick, a stop) and runs a round of them.
  struct Timers;
  void runBackground(const Settings& settings);
  void backgroundRound(const Settings& settings, Timers& timers, bool blocked, bool signalled, bool kicked);

  // The parts, built in this order. The courier and the reconciler hold
  // references to each other's neighbours, used only once the engine runs.
  SharedReplica replica_;
  ChangeCourier courier_;
  Outbox outbox_;
  Reconciler reconciler_;
  Crawler crawler_;
  Downloader downloader_;
  LocalCopies localCopies_;
  ItemStates states_;
  // The listings that callers wait for, by folder (after the parts they
  // use, so that its threads end first).
  static constexpr int kListings = 4;
  Errands listings_;

  std::atomic<std::uint64_t> fresh_{0};  // names the cache files of new files before they have an item

  Mutex sendersMutex_;
  Condition sendersWake_;
  std::uint64_t kicks_ = 0;         // guarded by sendersMutex_
  bool sendersStopping_ = false;    // guarded by sendersMutex_
  std::vector<RuntimeThread> senders_;

  Mutex threadMutex_;
  Condition wake_;
  bool stopping_ = false;   // guarded by threadMutex_
  bool signalled_ = false;  // guarded by threadMutex_
  bool kicked_ = false;     // guarded by threadMutex_
  RuntimeThread thread_;
};

}  // namespace orvik::replica
