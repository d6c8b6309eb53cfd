#include "fpd/replica/sync_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fpd/replica/backoff.h"
#include "platform/file_provider_error_codes.h"
#include "platform/file_system.h"

namespace orvik::replica {

Result<std::unique_ptr<SyncEngine>> SyncEngine::open(std::shared_ptr<ReplicatedExtension> extension,
                                                     const std::string& directory) {
  return open(std::move(extension), directory, Feedback{});
}

Result<std::unique_ptr<SyncEngine>> SyncEngine::open(std::shared_ptr<ReplicatedExtension> extension,
                                                     const std::string& directory, Feedback feedback,
                                                     Runtime& runtime) {
  if (auto made = platformFileSystem().createDirectories(directory + "/cache"); !made)
    return std::unexpected(made.error());
  // Cache files made for creations that a stop cut short, before they had
  // an item, and copies of contents on their way when it came.
  if (DIR* cache = ::opendir((directory + "/cache").c_str())) {
    while (dirent* entry = ::readdir(cache))
      if (std::string_view name(entry->d_name); name.starts_with(".new-") || name.find(".sending-") != std::string_view::npos)
        ::unlinkat(::dirfd(cache), entry->d_name, 0);
    ::closedir(cache);
  }
  auto store = ReplicaStore::open(directory + "/replica.db");
  if (!store) return std::unexpected(store.error());
  auto root = (*store)->byId(NSFileProviderRootContainerItemIdentifier);
  if (!root) return std::unexpected(root.error());
  if (!*root) return std::unexpected(fileProviderError(NSFileProviderErrorCannotSynchronize));
  std::int64_t rootIno = (*root)->ino;
  auto engine = std::unique_ptr<SyncEngine>(
      new SyncEngine(runtime, std::move(extension), std::move(*store), directory, rootIno, std::move(feedback)));
  if (auto s = engine->recover(); !s) return std::unexpected(s.error());
  // Changes refused for good before a restart are still waiting for the user.
  if (auto refused = engine->refusedChanges(); refused && !refused->empty())
    engine->replica_.log("sync: " + std::to_string(refused->size()) +
                         " change(s) refused by the host are kept here, oldest " + logName(refused->front().path) +
                         ": " + refused->front().reason);
  return engine;
}

SyncEngine::SyncEngine(Runtime& runtime, std::shared_ptr<ReplicatedExtension> extension,
                       std::unique_ptr<ReplicaStore> store, std::string directory, std::int64_t rootIno,
                       Feedback feedback)
    : replica_(runtime, std::move(extension), std::move(store), std::move(directory), rootIno, std::move(feedback)),
      courier_(replica_, reconciler_),
      outbox_(runtime, replica_.mutex, replica_.changed, courier_),
      reconciler_(replica_, outbox_),
      crawler_(replica_, reconciler_),
      downloader_(replica_),
      localCopies_(replica_),
      states_(replica_, outbox_),
      listings_(replica_, "listing", kListings),
      sendersMutex_(runtime),
      sendersWake_(runtime),
      threadMutex_(runtime),
      wake_(runtime) {
  outbox_.setSenders(kSenders);
  for (int i = 0; i < kSenders; ++i) senders_.emplace_back(runtime, "sender", [this] { runSender(); });
}

SyncEngine::~SyncEngine() {
  stop();
  stopSenders();
}

void SyncEngine::kickSenders() {
  {
    std::lock_guard lock(sendersMutex_);
    ++kicks_;
  }
  // One change was queued: one sender takes it (a drain that waits for
  // what is on its way takes it too once that is back). Waking them all
  // would only have them queue up for the replica's lock.
  sendersWake_.notifyOne();
}

void SyncEngine::runSender() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(sendersMutex_);
      sendersWake_.wait(lock, [&] { return sendersStopping_ || kicks_ != seen; });
      if (sendersStopping_) return;
      seen = kicks_;
    }
    (void)outbox_.run(std::nullopt, false);
  }
}

void SyncEngine::stopSenders() {
  {
    std::lock_guard lock(replica_.mutex);
    outbox_.shutDown();
  }
  {
    std::lock_guard lock(sendersMutex_);
    sendersStopping_ = true;
  }
  sendersWake_.notifyAll();
  for (auto& sender : senders_) sender.join();
  senders_.clear();
}

Status SyncEngine::recover() {
  std::lock_guard lock(replica_.mutex);
  auto& store = replica_.store();
  // What a stop of the service cut short is queued in one transaction that
  // may give up the replica's reserve: on a full disk it goes in all the
  // same. Where not even that room is left, it waits as the stop left it
  // (the marks stay) and is queued the next time the replica opens; the
  // folder is shown meanwhile, with what it has.
  std::vector<std::string> told;
  auto queue = [&]() -> Status {
    ReplicaStore::Batch batch(store);
    store.useReserve();
    // A creation cut short by a stop of the service (inside open(O_CREAT)
    // or mkdir) left its item without a queued change: it is queued now, or
    // dropped when not even its cache file was made.
    auto unqueued = store.unqueuedCreations();
    if (!unqueued) return std::unexpected(unqueued.error());
    for (const auto& item : *unqueued) {
      struct stat st {};
      if (!item.folder && ::stat(cachePath(item.ino).c_str(), &st) != 0) {
        if (auto s = store.remove(item.ino); !s) return s;
        continue;
      }
      PendingChange create;
      create.kind = ChangeKind::kCreate;
      create.ino = item.ino;
      if (auto added = store.addPending(create); !added) return std::unexpected(added.error());
      told.push_back("sync: " + logName(replica_.pathOf(item)) + " was made before the service stopped and is sent now");
    }
    // Files written through the folder with no change to carry what was
    // written (the service stopped before the close): their cache holds it,
    // and it is sent now.
    auto written = store.writtenItems();
    if (!written) return std::unexpected(written.error());
    for (auto ino : *written) {
      auto row = store.byIno(ino);
      if (!row) return std::unexpected(row.error());
      struct stat st {};
      if (*row && !(*row)->folder && (*row)->state != ItemState::kDeletedLocally &&
          ::stat(cachePath(ino).c_str(), &st) == 0) {
        auto queued = store.pendingFor(ino);
        if (!queued) return std::unexpected(queued.error());
        bool carried = std::any_of(queued->begin(), queued->end(), [](const PendingChange& q) {
          return q.kind == ChangeKind::kCreate || (q.fields & NSFileProviderItemContents) != 0;
        });
        ReplicaItem& item = **row;
        if (item.size != st.st_size) {
          item.size = st.st_size;
          if (auto s = store.update(item); !s) return s;
        }
        if (!carried && item.state != ItemState::kCreatedLocally) {
          PendingChange modify;
          modify.kind = ChangeKind::kModify;
          modify.ino = ino;
          modify.fields = NSFileProviderItemContents;
          if (auto added = store.addPending(modify); !added) return std::unexpected(added.error());
          told.push_back("sync: " + logName(replica_.pathOf(item)) +
                         " was written before the service stopped and is sent now");
        }
      }
      if (auto s = store.clearWritten(ino); !s) return s;
    }
    return batch.commit();
  };
  if (auto queued = queue(); !queued) {
    if (!noRoom(queued.error())) return queued;
    replica_.log("sync: what the service's stop cut short waits for room here and is queued when the replica opens "
                 "again: " + queued.error().localizedDescription());
  } else {
    for (const auto& line : told) replica_.log(line);
  }
  // Any change still queued may have been on its way when the service
  // stopped: it is sent so that a second arrival does no harm.
  auto queued = store.allPending();
  if (!queued) return std::unexpected(queued.error());
  for (const auto& change : *queued) replica_.uncertain.insert(change.seq);
  return {};
}

void SyncEngine::setExtension(std::shared_ptr<ReplicatedExtension> extension) {
  replica_.setExtension(std::move(extension));
  workingSetChanged();
}

void SyncEngine::setChangeListener(ChangeListener listener) {
  std::lock_guard lock(replica_.mutex);
  replica_.listener = std::move(listener);
}

void SyncEngine::interrupt(Interruption& interruption) {
  {
    std::lock_guard lock(replica_.mutex);
    interruption.set();
  }
  // Every interruptible wait waits on this.
  replica_.changed.notifyAll();
}

// ---- background ----

void SyncEngine::start(Settings settings) {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  {
    std::lock_guard state(replica_.mutex);
    outbox_.setHoldDelays(settings.retryInterval, kLongestHold);
  }
  // A file whose download failed waits a round of changes at first.
  downloader_.setFirstRetry(settings.changesInterval);
  thread_ = RuntimeThread(replica_.runtime(), "background", [this, settings] { runBackground(settings); });
}

// When the background's next steps are due.
struct SyncEngine::Timers {
  Clock::TimePoint nextChanges;
  Clock::TimePoint nextRetry;
  Clock::TimePoint lastPush;
  Clock::TimePoint nextRefusedRetry;
  int refusedRounds = 0;  // retries of refused changes in a row that found some still refused
  bool more = false;      // the last slice of background work was cut short
};

void SyncEngine::runBackground(const Settings& settings) {
  auto& runtime = replica_.runtime();
  // The first look at the root needs no user: the eager policy's listings
  // and downloads start from it.
  (void)ensureListed(rootIno());
  auto now = runtime.now();
  Timers timers{now, now, now, now + kFirstRefusedRetry};
  for (;;) {
    bool blocked;
    std::optional<Clock::TimePoint> held;
    {
      std::lock_guard state(replica_.mutex);
      blocked = outbox_.stopped();
      held = outbox_.nextHeld();
    }
    // Idle until the next round: what large listings freed goes back.
    if (!timers.more) returnFreedMemory();
    bool signalled = false;
    bool kicked = false;
    {
      std::unique_lock wait(threadMutex_);
      auto until = blocked ? std::min(timers.nextChanges, timers.nextRetry) : timers.nextChanges;
      // A change held for room goes again when its time comes, unless the
      // host is away: then the retry timer sends the queue, held or not.
      // One due already that the last round could not send (it waits for
      // another change) goes with the queue's next round.
      if (held && !blocked && *held > timers.lastPush) until = std::min(until, std::max(*held, runtime.now()));
      until = std::min(until, timers.nextRefusedRetry);
      if (timers.more) until = runtime.now();
      wake_.waitUntil(wait, until, [this] { return stopping_ || signalled_ || kicked_; });
      if (stopping_) return;
      signalled = std::exchange(signalled_, false);
      kicked = std::exchange(kicked_, false);
    }
    backgroundRound(settings, timers, blocked, signalled, kicked);
  }
}

void SyncEngine::backgroundRound(const Settings& settings, Timers& timers, bool blocked, bool signalled, bool kicked) {
  // Background work runs in slices, so that the queue, the changes and a
  // signal are never kept waiting behind a long crawl or many downloads.
  constexpr auto kSlice = std::chrono::milliseconds(200);
  auto& runtime = replica_.runtime();
  auto now = runtime.now();
  if (now >= timers.nextRefusedRetry) {
    // Still refusing after a retry: the next one waits twice as long.
    bool retried = retryRefused();
    timers.refusedRounds = retried ? timers.refusedRounds + 1 : 0;
    timers.nextRefusedRetry = now + backoff(kFirstRefusedRetry, timers.refusedRounds, kLongestRefusedRetry);
    if (retried) blocked = false;
  }
  if (signalled) {
    timers.refusedRounds = 0;
    timers.nextRefusedRetry = now + kFirstRefusedRetry;
  }
  if (!blocked || signalled || now >= timers.nextRetry) {
    timers.lastPush = now;
    pushPending();
    timers.nextRetry = runtime.now() + settings.retryInterval;
  }
  if (signalled || now >= timers.nextChanges) {
    (void)syncChanges();
    timers.nextChanges = runtime.now() + settings.changesInterval;
    downloader_.newRound();
  } else if (kicked) {
    downloader_.newRound();
  }
  timers.more = false;
  auto sliceEnd = runtime.now() + kSlice;
  while (!stopRequested() && backgroundStep()) {
    if (runtime.now() >= sliceEnd) {
      timers.more = true;
      break;
    }
  }
}

bool SyncEngine::stopRequested() {
  std::lock_guard lock(threadMutex_);
  return stopping_ || signalled_;
}

void SyncEngine::stop() {
  RuntimeThread thread;
  {
    std::lock_guard lock(threadMutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notifyAll();
  thread.join();
}

void SyncEngine::kick() {
  {
    std::lock_guard lock(threadMutex_);
    kicked_ = true;
  }
  wake_.notifyAll();
}

void SyncEngine::workingSetChanged() {
  {
    std::lock_guard lock(replica_.mutex);
    // The signal follows a recovery of the host (or the user's word that
    // a condition is over): every change goes again at once, also what it
    // refused for good.
    outbox_.resume();
    if (auto again = replica_.store().unrefuseAll(); !again)
      replica_.log("sync: the refused changes could not be queued again: " + again.error().localizedDescription());
  }
  {
    std::lock_guard lock(threadMutex_);
    signalled_ = true;
  }
  wake_.notifyAll();
}

Status SyncEngine::syncChanges() { return reconciler_.syncChanges(); }

void SyncEngine::pushPending() {
  bool wasBlocked;
  {
    std::lock_guard lock(replica_.mutex);
    wasBlocked = outbox_.takeStopped();
  }
  (void)outbox_.run(std::nullopt, wasBlocked);
}

bool SyncEngine::retryRefused() {
  std::lock_guard lock(replica_.mutex);
  auto again = replica_.store().unrefuseAll();
  if (!again) {
    replica_.log("sync: the refused changes could not be queued again: " + again.error().localizedDescription());
    return false;
  }
  return *again > 0;
}

bool SyncEngine::backgroundStep() {
  bool keptOnly = false;
  {
    // Only once the root's record said so: a domain whose policy is not
    // known yet is not crawled.
    std::lock_guard lock(replica_.mutex);
    auto root = replica_.store().byIno(rootIno());
    if (!root || !*root || !(*root)->listed) return false;
    // A lazy domain lists and downloads by itself only what is kept.
    keptOnly = (*root)->policy == FileProviderContentPolicy::downloadLazily;
    if (keptOnly) {
      auto any = replica_.store().anyKept();
      if (!any || !*any) return false;
    }
  }
  // A signal ends a batch of downloads: the changes it asks for come first.
  return crawler_.step(keptOnly) || downloader_.step(keptOnly, [this] { return stopRequested(); });
}

Status SyncEngine::downloadStale() {
  if (lazy()) return {};
  std::vector<ReplicaItem> stale;
  {
    std::lock_guard lock(replica_.mutex);
    auto files = replica_.store().staleFiles();
    if (!files) return std::unexpected(files.error());
    for (auto& file : *files)
      if (!replica_.busy(file)) stale.push_back(std::move(file));
  }
  for (const auto& file : stale)
    if (auto s = downloader_.download(file.ino); !s) return s;
  return {};
}

// ---- reading ----

Result<ReplicaItem> SyncEngine::item(std::int64_t ino) {
  std::lock_guard lock(replica_.mutex);
  return replica_.existing(ino);
}

Result<ReplicaItem> SyncEngine::lookup(std::int64_t parentIno, std::string_view name, Interruption* interruption) {
  std::unique_lock lock(replica_.mutex);
  auto parent = replica_.existing(parentIno);
  if (!parent) return std::unexpected(parent.error());
  // The common case, a folder looked at before, costs one more query.
  if (!parent->listed && parent->state == ItemState::kSynced) {
    lock.unlock();
    if (auto listed = ensureListed(parentIno, interruption); !listed) return std::unexpected(listed.error());
    lock.lock();
    parent = replica_.existing(parentIno);
    if (!parent) return std::unexpected(parent.error());
  }
  if (!parent->folder) return failure(ENOTDIR, "not a folder");
  auto found = replica_.store().child(parent->id, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return failure(ENOENT, "no such item");
  return std::move(**found);
}

Result<std::vector<ReplicaItem>> SyncEngine::list(std::int64_t folderIno, Interruption* interruption) {
  if (auto listed = ensureListed(folderIno, interruption); !listed) return std::unexpected(listed.error());
  std::lock_guard lock(replica_.mutex);
  auto folder = replica_.existing(folderIno);
  if (!folder) return std::unexpected(folder.error());
  return replica_.store().children(folder->id);
}

bool SyncEngine::lazy() {
  std::lock_guard lock(replica_.mutex);
  auto root = replica_.store().byIno(rootIno());
  return root && *root && (*root)->policy == FileProviderContentPolicy::downloadLazily;
}

Status SyncEngine::ensureListed(std::int64_t folderIno, Interruption* interruption) {
  std::unique_lock lock(replica_.mutex);
  auto row = replica_.existing(folderIno);
  if (!row) return std::unexpected(row.error());
  if (!row->folder) return failure(ENOTDIR, "not a folder");
  // A folder made here has nothing on the host to list yet.
  if (row->listed || row->state != ItemState::kSynced) return {};
  // Listed on a thread of the engine's, so that a caller interrupted while
  // the host takes its time returns at once: the listing goes on, and the
  // next look finds the folder listed or waits for the same listing. One
  // that cannot be interrupted lists on its own thread (unless it finds
  // such a listing to wait for).
  Status listed;
  if (interruption == nullptr) {
    if (auto joined = listings_.join(lock, folderIno)) {
      listed = std::move(*joined);
    } else {
      lock.unlock();
      listed = reconciler_.listFolder(*row);
    }
  } else {
    listed = listings_.run(
        lock, folderIno,
        [this, folderIno]() -> Status {
          ReplicaItem folder;
          {
            // As the folder is when the listing starts: it may have waited
            // for a thread, or for a listing that another caller left.
            std::lock_guard held(replica_.mutex);
            auto now = replica_.existing(folderIno);
            if (!now) return std::unexpected(now.error());
            if (!now->folder || now->listed || now->state != ItemState::kSynced) return {};
            folder = std::move(*now);
          }
          return reconciler_.listFolder(folder);
        },
        interruption);
  }
  // With the host away the folder shows what the replica has; it is listed
  // on a later look.
  if (!listed && hostUnreachable(listed.error())) return {};
  // A folder the host no longer has is dropped by its listing, unless it
  // holds changes made here: then it stays, to be made again on the host
  // with them, and it is there for whoever looks in it or makes a file in
  // it meanwhile (a creating open must not fail with ENOENT in a folder
  // that is there).
  if (!listed && isFileProvider(listed.error(), NSFileProviderErrorNoSuchItem)) {
    if (!lock.owns_lock()) lock.lock();
    if (replica_.existing(folderIno)) return {};
  }
  return listed;
}

Result<SyncEngine::Contents> SyncEngine::openContents(std::int64_t ino, bool truncate, Interruption* interruption) {
  return openCache(ino, truncate, false, interruption);
}

Result<SyncEngine::Contents> SyncEngine::openForWriting(std::int64_t ino, bool truncate, Interruption* interruption) {
  return openCache(ino, truncate, true, interruption);
}

Result<SyncEngine::Contents> SyncEngine::openCache(std::int64_t ino, bool truncate, bool writer,
                                                   Interruption* interruption) {
  for (;;) {
    {
      std::unique_lock lock(replica_.mutex);
      auto row = replica_.existing(ino);
      // Deleted since the kernel looked its name up: ESTALE has the kernel
      // look it up again, so that an open that creates makes a new file.
      if (!row) return std::unexpected(errnoFor(row.error()) == ENOENT ? posixError(ESTALE, "deleted meanwhile") : row.error());
      if (row->folder) return failure(EISDIR, "a folder");
      if (replica_.downloading.contains(ino)) {
        // Another download of it is on its way: its end is notified, and so
        // is an interruption.
        if (interruption != nullptr)
          if (auto stop = interruption->instead()) return std::unexpected(std::move(*stop));
        replica_.changed.wait(lock);
        continue;
      }
      bool haveLocal = row->local && (row->contentsCurrent() || replica_.busy(*row));
      // A truncation is the first write: recorded before the cache file is
      // cut, so that a stop of the service before the close finds the
      // empty file and sends it, rather than take it for the host's version.
      auto noteTruncation = [&]() -> Status {
        if (!truncate || replica_.written.contains(ino)) return {};
        if (auto s = replica_.store().markWritten(ino); !s) return s;
        replica_.written.insert(ino);
        return {};
      };
      if (haveLocal || row->state == ItemState::kCreatedLocally) {
        if (auto s = noteTruncation(); !s) return std::unexpected(s.error());
        if (writer) ++replica_.writers[ino];
        return Contents{cachePath(ino), row->localVersion};
      }
      if (truncate) {
        if (auto s = noteTruncation(); !s) return std::unexpected(s.error());
        int fd = ::open(cachePath(ino).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return failure(errno, "create " + cachePath(ino));
        ::close(fd);
        row->local = true;
        row->localVersion = row->version.contentVersion;
        if (auto s = replica_.store().update(*row); !s) return std::unexpected(s.error());
        if (writer) ++replica_.writers[ino];
        return Contents{cachePath(ino), row->localVersion};
      }
      // Fetched on a thread of the downloader's, so that a caller
      // interrupted while the host takes its time returns at once: the
      // download goes on, and the next open finds the contents or waits
      // for the same download. One that cannot be interrupted downloads on
      // its own thread, unless it finds such a download to wait for.
      if (interruption != nullptr) {
        if (auto s = downloader_.downloadFor(lock, ino, interruption); !s) return std::unexpected(s.error());
        continue;
      }
      if (auto joined = downloader_.joinDownloadFor(lock, ino)) {
        if (!*joined) return std::unexpected(joined->error());
        continue;
      }
    }
    if (auto s = downloader_.download(ino); !s) return std::unexpected(s.error());
  }
}

Result<std::vector<SyncEngine::RefusedChange>> SyncEngine::refusedChanges() {
  std::lock_guard lock(replica_.mutex);
  auto all = replica_.store().allPending();
  if (!all) return std::unexpected(all.error());
  std::vector<RefusedChange> result;
  for (const auto& change : *all) {
    if (!change.refused) continue;
    auto row = replica_.store().byIno(change.ino);
    // A change of an item deleted here is nobody's concern any more.
    if (row && (!*row || (*row)->state == ItemState::kDeletedLocally)) continue;
    RefusedChange entry;
    entry.seq = change.seq;
    entry.ino = change.ino;
    entry.kind = change.kind;
    entry.reason = change.lastError;
    entry.path = row ? replica_.pathOf(**row) : "?";
    result.push_back(std::move(entry));
  }
  return result;
}

// ---- states, eviction and keeping ----

Result<ItemStatus> SyncEngine::status(std::int64_t ino) {
  std::lock_guard lock(replica_.mutex);
  auto row = replica_.existing(ino);
  if (!row) return std::unexpected(row.error());
  return states_.of(*row);
}

Result<std::vector<ItemStatus>> SyncEngine::statusWithChildren(std::int64_t ino) {
  std::lock_guard lock(replica_.mutex);
  auto row = replica_.existing(ino);
  if (!row) return std::unexpected(row.error());
  std::vector<ReplicaItem> items{*row};
  if (row->folder) {
    auto children = replica_.store().children(row->id);
    if (!children) return std::unexpected(children.error());
    for (auto& child : *children) items.push_back(std::move(child));
  }
  std::vector<ItemStatus> result;
  // The paths of the children are the folder's and their names, and they
  // are kept when it is.
  std::string folderPath = row->ino == rootIno() ? std::string() : replica_.pathOf(*row);
  std::optional<bool> folderKept;
  for (const auto& item : items) {
    auto status = states_.of(item, item.ino == row->ino ? std::nullopt : folderKept);
    if (status && item.ino == row->ino) folderKept = status->kept;
    if (!status) return std::unexpected(status.error());
    status->path = item.ino == row->ino ? (item.ino == rootIno() ? "/" : folderPath) : folderPath + "/" + item.name;
    result.push_back(std::move(*status));
  }
  return result;
}

Result<StateSummary> SyncEngine::summary() {
  std::lock_guard lock(replica_.mutex);
  return states_.summary();
}

Result<ReplicaItem> SyncEngine::find(const std::vector<std::string>& names) {
  std::lock_guard lock(replica_.mutex);
  auto at = replica_.existing(rootIno());
  if (!at) return at;
  for (const auto& name : names) {
    if (!at->folder) return failure(ENOTDIR, "not a folder");
    auto found = replica_.store().child(at->id, name);
    if (!found) return std::unexpected(found.error());
    // Only what the replica has: a folder nobody has looked at is not
    // listed for this.
    if (!*found) return failure(ENOENT, "no such item here");
    at = std::move(**found);
  }
  return at;
}

Result<LocalCopies::Eviction> SyncEngine::evict(std::int64_t ino) { return localCopies_.evict(ino); }

Result<LocalCopies::Keeping> SyncEngine::keep(std::int64_t ino) {
  auto kept = localCopies_.keep(ino);
  if (kept) kick();
  return kept;
}

// ---- the queue ----

Result<std::vector<PendingChange>> SyncEngine::pending() {
  std::lock_guard lock(replica_.mutex);
  return replica_.store().allPending();
}

Result<std::int64_t> SyncEngine::queueLocked(const PendingChange& change) {
  auto added = replica_.store().addPending(change);
  if (!added) return added;
  outbox_.expect(*added);
  return added;
}

Status SyncEngine::awaitSent(std::int64_t seq) {
  if (auto error = outbox_.run(seq, false)) return std::unexpected(*error);
  return {};
}

}  // namespace orvik::replica
