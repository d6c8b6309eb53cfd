#include "linux/replica/sync_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <utility>

#include "platform/enumeration.h"
#include "platform/file_system.h"
#include "platform/linux/service_wire/item_codec.h"
#include "platform/uuid.h"

namespace orvik::replica {
namespace {

constexpr std::string_view kAnchorKey = "anchor";
// A listing that never ends (a host that hands out the same page again)
// stops here instead of running forever.
constexpr int kMaxPages = 1'000'000;
constexpr FileProviderItemCapabilities kAllCapabilities = 47;

Error posixFailure(int code, std::string_view what) { return posixError(code, what); }

template <class T>
std::unexpected<Error> fail(int code, std::string_view what) {
  return std::unexpected(posixFailure(code, what));
}

bool isFileProvider(const Error& error, std::int64_t code) {
  return error.domain == NSFileProviderErrorDomain && error.code == code;
}

// Waits for a completion that an extension calls exactly once; a second call
// is ignored rather than breaking the promise.
template <class T>
class Once {
 public:
  void set(T value) {
    if (!done_.exchange(true)) promise_.set_value(std::move(value));
  }
  T wait() { return future_.get(); }
  // Whether the value came within the time; wait() then takes it at once.
  bool waitFor(std::chrono::milliseconds time) { return future_.wait_for(time) == std::future_status::ready; }

 private:
  std::atomic<bool> done_{false};
  std::promise<T> promise_;
  std::future<T> future_ = promise_.get_future();
};

struct PageResult {
  FileProviderItemList items;
  std::optional<FileProviderPage> next;
  std::optional<Error> error;
};

class PageObserver final : public FileProviderEnumerationObserver {
 public:
  void didEnumerateItems(FileProviderItemList items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items)
      if (item) items_.push_back(std::move(item));
  }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    std::lock_guard lock(mutex_);
    once_.set(PageResult{std::move(items_), std::move(nextPage), std::nullopt});
  }
  void finishEnumeratingWithError(Error error) override { once_.set(PageResult{{}, std::nullopt, std::move(error)}); }
  PageResult wait() { return once_.wait(); }

 private:
  std::mutex mutex_;
  FileProviderItemList items_;
  Once<PageResult> once_;
};

struct ChangeResult {
  FileProviderItemList updated;
  std::vector<ItemIdentifier> deleted;
  FileProviderSyncAnchor anchor;
  bool moreComing = false;
  std::optional<Error> error;
};

class ChangeObserver final : public FileProviderChangeObserver {
 public:
  void didUpdateItems(FileProviderItemList items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items)
      if (item) result_.updated.push_back(std::move(item));
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    std::lock_guard lock(mutex_);
    for (auto& id : identifiers) result_.deleted.push_back(std::move(id));
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor, bool moreComing) override {
    std::lock_guard lock(mutex_);
    result_.anchor = std::move(anchor);
    result_.moreComing = moreComing;
    once_.set(std::move(result_));
  }
  void finishEnumeratingWithError(Error error) override {
    ChangeResult result;
    result.error = std::move(error);
    once_.set(std::move(result));
  }
  ChangeResult wait() { return once_.wait(); }

 private:
  std::mutex mutex_;
  ChangeResult result_;
  Once<ChangeResult> once_;
};

// The extension's whole listing of a container, page by page.
Result<FileProviderItemList> enumerateAll(ReplicatedExtension& extension, const ItemIdentifier& container) {
  auto enumerator = extension.enumerator(container, FileProviderRequest{});
  if (!enumerator) return std::unexpected(enumerator.error());
  FileProviderItemList all;
  FileProviderPage page(NSFileProviderInitialPageSortedByName);
  for (int pages = 0;; ++pages) {
    if (pages == kMaxPages) {
      (*enumerator)->invalidate();
      return std::unexpected(fileProviderError(-2005));
    }
    auto observer = std::make_shared<PageObserver>();
    (*enumerator)->enumerateItems(observer, page);
    PageResult result = observer->wait();
    if (result.error) {
      (*enumerator)->invalidate();
      return std::unexpected(*result.error);
    }
    for (auto& item : result.items) all.push_back(std::move(item));
    if (!result.next) break;
    page = std::move(*result.next);
  }
  (*enumerator)->invalidate();
  return all;
}

std::optional<FileProviderSyncAnchor> currentAnchor(ReplicatedExtension& extension) {
  auto enumerator = extension.enumerator(std::string(NSFileProviderWorkingSetContainerItemIdentifier), {});
  if (!enumerator) return std::nullopt;
  auto once = std::make_shared<Once<std::optional<FileProviderSyncAnchor>>>();
  (*enumerator)->currentSyncAnchor([once](std::optional<FileProviderSyncAnchor> anchor) { once->set(std::move(anchor)); });
  auto anchor = once->wait();
  (*enumerator)->invalidate();
  return anchor;
}

// Takes over the remote attributes of an item, keeping what is local.
void takeRemote(ReplicaItem& row, const FileProviderItem& remote) {
  row.id = remote.itemIdentifier();
  row.parent = remote.parentItemIdentifier();
  row.name = remote.filename();
  auto type = remote.contentType();
  row.folder = type && *type == UTType::folder();
  row.size = remote.documentSize().value_or(0);
  row.mtime = remote.contentModificationDate();
  row.version = remote.itemVersion().value_or(FileProviderItemVersion{});
  row.capabilities = remote.capabilities().value_or(kAllCapabilities);
  row.policy = remote.contentPolicy().value_or(FileProviderContentPolicy::inherited);
}

bool isRoot(const ItemIdentifier& id) { return id == NSFileProviderRootContainerItemIdentifier; }

// A name for the log: quoted, with control bytes escaped so that a name
// cannot forge lines of its own.
std::string logName(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One line for the log: a host's message or a name cannot break it in two.
void emit(const SyncEngine::Feedback& feedback, const std::string& line) {
  if (!feedback.log) return;
  std::string clean;
  clean.reserve(line.size());
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      clean += escaped;
    } else {
      clean += c;
    }
  }
  feedback.log(clean);
}

std::string seconds(std::chrono::steady_clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
  return text;
}

// Follows one download or upload for the log: a large one from its start, a
// slow one once it has run for an interval, then every interval while it
// runs (with the share done when the extension's progress counts more than
// one unit), and its end with the bytes and the time taken.
class TransferReport {
 public:
  TransferReport(const SyncEngine::Feedback& feedback, std::string what, std::int64_t bytes)
      : feedback_(feedback), what_(std::move(what)), bytes_(bytes) {
    if (feedback_.log && bytes_ >= feedback_.reportBytes) begin();
  }

  template <class T>
  T wait(Once<T>& once, const ProgressRef& progress) {
    if (!feedback_.log) return once.wait();
    auto interval = std::max(feedback_.interval, std::chrono::milliseconds(1));
    while (!once.waitFor(interval)) {
      if (!reported_) begin();
      std::string line = what_ + ": " + seconds(std::chrono::steady_clock::now() - start_);
      if (progress && progress->totalUnitCount() > 1) {
        auto total = progress->totalUnitCount();
        auto done = std::clamp<std::int64_t>(progress->completedUnitCount(), 0, total);
        line += ", " + std::to_string(done * 100 / total) + "%";
      }
      emit(feedback_, line);
    }
    return once.wait();
  }

  void end(const std::optional<Error>& error, std::int64_t bytes) {
    if (!reported_) return;
    auto took = seconds(std::chrono::steady_clock::now() - start_);
    if (error)
      emit(feedback_, what_ + " failed after " + took + ": " + error->localizedDescription());
    else
      emit(feedback_, what_ + " done: " + std::to_string(bytes) + " bytes in " + took);
  }

 private:
  void begin() {
    reported_ = true;
    emit(feedback_, what_ + " started: " + std::to_string(bytes_) + " bytes");
  }

  const SyncEngine::Feedback& feedback_;
  const std::string what_;
  const std::int64_t bytes_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool reported_ = false;
};

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

Status copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(posixError(errno, "open " + from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    return std::unexpected(posixError(saved, "create " + to));
  }
  Status status;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // A file system without in-kernel copies: plain reads and writes.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      status = std::unexpected(posixError(errno, "copy " + from));
      break;
    }
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = std::unexpected(posixError(errno, "read " + from));
        break;
      }
      if (got == 0) break;
      for (ssize_t done = 0; done < got;) {
        ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          status = std::unexpected(posixError(errno, "write " + to));
          break;
        }
        done += put;
      }
      if (!status) break;
    }
    break;
  }
  ::close(in);
  if (::close(out) != 0 && status) status = std::unexpected(posixError(errno, "close " + to));
  return status;
}

}  // namespace

int errnoFor(const Error& error) {
  if (error.domain == NSPOSIXErrorDomain && error.code > 0 && error.code < 4096) return static_cast<int>(error.code);
  if (error.domain == NSFileProviderErrorDomain) {
    switch (error.code) {
      case -1005: return ENOENT;  // no such item
      case -1001: return EEXIST;  // filename collision
      case -1006: return EACCES;  // deletion rejected
      case -1000: return EACCES;  // not authenticated
      case -1003: return EDQUOT;  // insufficient quota
      case -1004: return EAGAIN;  // server unreachable
      default: return EIO;
    }
  }
  return EIO;
}

bool hostUnreachable(const Error& error) {
  if (error.domain == NSFileProviderErrorDomain) return error.code == -1004 || error.code == -2001;
  // The extension's process or the service channel broke: not the host's
  // refusal, so the change is worth sending again.
  return error.domain != NSPOSIXErrorDomain && error.domain != ReplicaStore::kSQLiteErrorDomain;
}

// What prepare() takes out of the replica for one change, so that it can be
// sent without the lock.
struct SyncEngine::Sent {
  ReplicaItem item;
  std::shared_ptr<wire::WireItem> request;  // template or changed item
  std::optional<std::string> contents;
  FileProviderItemFields fields = 0;
  // Filled in by the send.
  FileProviderItemRef answer;
  std::optional<Error> error;
};

// A folder being listed by the background work, page by page.
struct SyncEngine::Crawl {
  ReplicaItem folder;
  std::shared_ptr<FileProviderEnumerator> enumerator;
  FileProviderPage page = FileProviderPage(NSFileProviderInitialPageSortedByName);
  FileProviderItemList items;
  std::uint64_t changesApplied = 0;  // changesApplied_ when the listing began
  int pages = 0;
  int restarts = 0;
};

Result<std::unique_ptr<SyncEngine>> SyncEngine::open(std::shared_ptr<ReplicatedExtension> extension,
                                                     const std::string& directory) {
  return open(std::move(extension), directory, Feedback{});
}

Result<std::unique_ptr<SyncEngine>> SyncEngine::open(std::shared_ptr<ReplicatedExtension> extension,
                                                     const std::string& directory, Feedback feedback) {
  if (auto made = platformFileSystem().createDirectories(directory + "/cache"); !made)
    return std::unexpected(made.error());
  auto store = ReplicaStore::open(directory + "/replica.db");
  if (!store) return std::unexpected(store.error());
  auto root = (*store)->byId(NSFileProviderRootContainerItemIdentifier);
  if (!root) return std::unexpected(root.error());
  if (!*root) return std::unexpected(fileProviderError(-2005));
  std::int64_t rootIno = (*root)->ino;
  auto engine = std::unique_ptr<SyncEngine>(
      new SyncEngine(std::move(extension), std::move(*store), directory, rootIno, std::move(feedback)));
  // Changes refused for good before a restart are still waiting for the user.
  if (auto parked = engine->parked(); parked && !parked->empty())
    engine->log("sync: " + std::to_string(parked->size()) + " change(s) refused by the host are kept here, oldest " +
                logName(parked->front().path) + ": " + parked->front().reason);
  return engine;
}

SyncEngine::SyncEngine(std::shared_ptr<ReplicatedExtension> extension, std::unique_ptr<ReplicaStore> store,
                       std::string directory, std::int64_t rootIno, Feedback feedback)
    : directory_(std::move(directory)),
      rootIno_(rootIno),
      feedback_(std::move(feedback)),
      extension_(std::move(extension)),
      store_(std::move(store)) {}

SyncEngine::~SyncEngine() { stop(); }

std::shared_ptr<ReplicatedExtension> SyncEngine::extension() {
  std::lock_guard lock(extensionMutex_);
  return extension_;
}

void SyncEngine::setExtension(std::shared_ptr<ReplicatedExtension> extension) {
  {
    std::lock_guard lock(extensionMutex_);
    extension_ = std::move(extension);
  }
  workingSetChanged();
}

void SyncEngine::log(const std::string& line) {
  emit(feedback_, line);
}

std::string SyncEngine::pathOf(const ReplicaItem& item) {
  std::vector<std::string> names{item.name};
  ItemIdentifier parent = item.parent;
  // Bounded, in case a damaged replica holds a cycle.
  for (int depth = 0; depth < 4096 && !isRoot(parent); ++depth) {
    auto row = store_->byId(parent);
    if (!row || !*row) {
      names.emplace_back("?");
      break;
    }
    names.push_back((*row)->name);
    parent = (*row)->parent;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  return path;
}

std::string SyncEngine::cachePath(std::int64_t ino) const { return directory_ + "/cache/" + std::to_string(ino); }

// ---- background ----

void SyncEngine::start(Settings settings) {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this, settings] {
    // Background work runs in slices, so that the queue, the changes and a
    // signal are never kept waiting behind a long crawl or many downloads.
    constexpr auto kSlice = std::chrono::milliseconds(200);
    // The first look at the root needs no user: the eager policy's listings
    // and downloads start from it.
    (void)ensureListed(rootIno_);
    auto now = std::chrono::steady_clock::now();
    auto nextChanges = now;
    auto nextRetry = now;
    bool more = false;
    for (;;) {
      bool signalled = false;
      bool blocked;
      {
        std::lock_guard state(mutex_);
        blocked = blocked_;
      }
      {
        std::unique_lock wait(threadMutex_);
        auto until = blocked ? std::min(nextChanges, nextRetry) : nextChanges;
        if (more) until = std::chrono::steady_clock::now();
        wake_.wait_until(wait, until, [this] { return stopping_ || signalled_; });
        if (stopping_) return;
        signalled = std::exchange(signalled_, false);
      }
      now = std::chrono::steady_clock::now();
      if (!blocked || signalled || now >= nextRetry) {
        pushPending();
        nextRetry = std::chrono::steady_clock::now() + settings.retryInterval;
      }
      if (signalled || now >= nextChanges) {
        (void)syncChanges();
        nextChanges = std::chrono::steady_clock::now() + settings.changesInterval;
        triedThisRound_.clear();
      }
      more = false;
      auto sliceEnd = std::chrono::steady_clock::now() + kSlice;
      while (!stopRequested() && backgroundStep()) {
        if (std::chrono::steady_clock::now() >= sliceEnd) {
          more = true;
          break;
        }
      }
    }
  });
}

bool SyncEngine::stopRequested() {
  std::lock_guard lock(threadMutex_);
  return stopping_ || signalled_;
}

void SyncEngine::stop() {
  std::thread thread;
  {
    std::lock_guard lock(threadMutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

void SyncEngine::workingSetChanged() {
  {
    std::lock_guard lock(mutex_);
    blocked_ = false;
  }
  {
    std::lock_guard lock(threadMutex_);
    signalled_ = true;
  }
  wake_.notify_all();
}

// ---- reading ----

Result<ReplicaItem> SyncEngine::existing(std::int64_t ino) {
  auto row = store_->byIno(ino);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->state == ItemState::kDeletedLocally) return fail<ReplicaItem>(ENOENT, "no such item");
  return std::move(**row);
}

Result<ReplicaItem> SyncEngine::item(std::int64_t ino) {
  std::lock_guard lock(mutex_);
  return existing(ino);
}

Result<ReplicaItem> SyncEngine::lookup(std::int64_t parentIno, std::string_view name) {
  std::unique_lock lock(mutex_);
  auto parent = existing(parentIno);
  if (!parent) return std::unexpected(parent.error());
  // The common case, a folder looked at before, costs one more query.
  if (!parent->listed && parent->state == ItemState::kSynced) {
    lock.unlock();
    if (auto listed = ensureListed(parentIno); !listed) return std::unexpected(listed.error());
    lock.lock();
    parent = existing(parentIno);
    if (!parent) return std::unexpected(parent.error());
  }
  if (!parent->folder) return fail<ReplicaItem>(ENOTDIR, "not a folder");
  auto found = store_->child(parent->id, name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail<ReplicaItem>(ENOENT, "no such item");
  return std::move(**found);
}

Result<std::vector<ReplicaItem>> SyncEngine::list(std::int64_t folderIno) {
  if (auto listed = ensureListed(folderIno); !listed) return std::unexpected(listed.error());
  std::lock_guard lock(mutex_);
  auto folder = existing(folderIno);
  if (!folder) return std::unexpected(folder.error());
  return store_->children(folder->id);
}

bool SyncEngine::lazy() {
  std::lock_guard lock(mutex_);
  auto root = store_->byIno(rootIno_);
  return root && *root && (*root)->policy == FileProviderContentPolicy::downloadLazily;
}

Status SyncEngine::ensureListed(std::int64_t folderIno) {
  ReplicaItem folder;
  {
    std::lock_guard lock(mutex_);
    auto row = existing(folderIno);
    if (!row) return std::unexpected(row.error());
    if (!row->folder) return fail<void>(ENOTDIR, "not a folder");
    // A folder made here has nothing on the host to list yet.
    if (row->listed || row->state != ItemState::kSynced) return {};
    folder = std::move(*row);
  }
  // With the host away the folder shows what the replica has; it is listed
  // on a later look.
  auto listed = listFolder(folder);
  if (!listed && hostUnreachable(listed.error())) return {};
  return listed;
}

Status SyncEngine::listFolder(const ReplicaItem& folder) {
  auto ext = extension();
  std::optional<FileProviderSyncAnchor> anchor;
  bool first = false;
  if (isRoot(folder.id)) {
    {
      std::lock_guard lock(mutex_);
      auto stored = store_->meta(kAnchorKey);
      if (!stored) return std::unexpected(stored.error());
      first = !*stored;
    }
    // The anchor is taken before the listing, so that what changes while
    // the listing runs comes with the next changes rather than never.
    if (first) anchor = currentAnchor(*ext);
    // The root's record carries the domain's download policy.
    auto once = std::make_shared<Once<std::pair<FileProviderItemRef, std::optional<Error>>>>();
    ext->item(folder.id, {}, [once](FileProviderItemRef item, std::optional<Error> error) {
      once->set({std::move(item), std::move(error)});
    });
    auto [rootItem, error] = once->wait();
    if (rootItem) {
      std::lock_guard lock(mutex_);
      auto row = store_->byIno(rootIno_);
      if (row && *row) {
        (*row)->policy = rootItem->contentPolicy().value_or(FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded);
        (*row)->version = rootItem->itemVersion().value_or(FileProviderItemVersion{});
        if (auto s = store_->update(**row); !s) return s;
      }
    }
  }
  for (int attempt = 0;; ++attempt) {
    std::uint64_t before;
    {
      std::lock_guard lock(mutex_);
      before = changesApplied_;
    }
    auto items = enumerateAll(*ext, folder.id);
    if (!items) {
      if (isFileProvider(items.error(), -1005)) {
        std::lock_guard lock(mutex_);
        auto row = store_->byIno(folder.ino);
        if (row && *row && !busy(**row)) (void)dropRemote(**row);
      }
      return std::unexpected(items.error());
    }
    std::lock_guard lock(mutex_);
    // Changes applied while the listing ran may be newer than it: taken as
    // it is, it would put older records back for good.
    if (changesApplied_ != before && attempt < 3) continue;
    if (auto s = applyListing(folder, *items); !s) return s;
    if (first && anchor) return store_->setMeta(kAnchorKey, *anchor);
    return {};
  }
}

void SyncEngine::setChangeListener(ChangeListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void SyncEngine::tell(const ReplicaItem& item) {
  if (!listener_ || item.ino == rootIno_) return;
  auto parent = store_->byId(item.parent);
  if (parent && *parent) listener_((*parent)->ino, item.ino, item.name);
}

void SyncEngine::dropStaleContents(ReplicaItem& item) {
  // Contents of a version the host has replaced are never served again (the
  // next open fetches the new one), so they go, and until then the file
  // shows the host's size rather than the old contents' size.
  if (item.folder || !item.local || item.contentsCurrent()) return;
  ::unlink(cachePath(item.ino).c_str());
  item.local = false;
  item.localVersion.clear();
}

bool SyncEngine::busy(const ReplicaItem& item) {
  if (item.state != ItemState::kSynced || writers_.contains(item.ino) || downloading_.contains(item.ino)) return true;
  auto changes = store_->pendingFor(item.ino);
  return !changes || !changes->empty();
}

Status SyncEngine::applyRemote(const FileProviderItem& remote) {
  ItemIdentifier id = remote.itemIdentifier();
  if (isRoot(id)) return {};
  auto row = store_->byId(id);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    ReplicaItem& item = **row;
    // A local change wins until the host has taken it; the host compares
    // the base version then.
    if (busy(item)) return {};
    ReplicaItem before = item;
    takeRemote(item, remote);
    dropStaleContents(item);
    auto updated = store_->update(item);
    if (before.parent != item.parent || before.name != item.name) tell(before);
    tell(item);
    return updated;
  }
  ReplicaItem item;
  takeRemote(item, remote);
  // Only items of folders already looked at are kept; the others come with
  // their folder's first listing.
  auto parent = store_->byId(item.parent);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent || !(*parent)->listed) return {};
  auto ino = store_->insert(item);
  if (!ino) return std::unexpected(ino.error());
  item.ino = *ino;
  tell(item);
  if (item.folder) frontierStale_ = true;
  return {};
}

Status SyncEngine::applyListing(const ReplicaItem& folder, const FileProviderItemList& items) {
  if (auto s = store_->begin(); !s) return s;
  auto body = [&]() -> Status {
    std::set<ItemIdentifier> seen;
    for (const auto& remote : items) {
      ItemIdentifier id = remote->itemIdentifier();
      if (isRoot(id)) continue;
      seen.insert(id);
      auto row = store_->byId(id);
      if (!row) return std::unexpected(row.error());
      if (*row) {
        if (busy(**row)) continue;
        // A folder listed again: what the kernel was told before may be stale.
        if (folder.listed) tell(**row);
        takeRemote(**row, *remote);
        dropStaleContents(**row);
        // The listing says where the item is, whatever its record claims.
        (*row)->parent = folder.id;
        if (auto s = store_->update(**row); !s) return s;
        if (folder.listed) tell(**row);
      } else {
        ReplicaItem item;
        takeRemote(item, *remote);
        item.parent = folder.id;
        auto ino = store_->insert(item);
        if (!ino) return std::unexpected(ino.error());
        item.ino = *ino;
        if (folder.listed) tell(item);
      }
    }
    auto children = store_->allChildren(folder.id);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children)
      if (!seen.contains(child.id) && !busy(child))
        if (auto s = dropRemote(child); !s) return s;
    frontierStale_ = true;
    if (listener_) listener_(folder.ino, 0, {});
    auto row = store_->byIno(folder.ino);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      (*row)->listed = true;
      if (auto s = store_->update(**row); !s) return s;
    }
    return {};
  };
  if (auto s = body(); !s) {
    store_->rollback();
    return s;
  }
  return store_->commit();
}

Status SyncEngine::removeTree(const ReplicaItem& item) {
  if (item.folder) {
    auto children = store_->allChildren(item.id);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      // A local change below a folder deleted elsewhere keeps its item, so
      // that nothing not yet sent is lost.
      if (busy(child)) continue;
      if (auto s = removeTree(child); !s) return s;
    }
  }
  ::unlink(cachePath(item.ino).c_str());
  return store_->remove(item.ino);
}

Result<bool> SyncEngine::keepsLocalChange(const ReplicaItem& item, std::set<std::int64_t>& kept) {
  bool keep = false;
  if (item.folder) {
    auto children = store_->allChildren(item.id);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      auto below = keepsLocalChange(child, kept);
      if (!below) return below;
      keep = keep || *below;
    }
  }
  if (!keep && item.state != ItemState::kDeletedLocally) {
    if (item.state == ItemState::kCreatedLocally || writers_.contains(item.ino)) {
      keep = true;
    } else {
      auto changes = store_->pendingFor(item.ino);
      if (!changes) return std::unexpected(changes.error());
      // A file can be sent again only with its contents at hand.
      for (const auto& change : *changes)
        if (change.kind != ChangeKind::kDelete && (item.folder || item.local)) keep = true;
    }
  }
  if (keep) kept.insert(item.ino);
  return keep;
}

Status SyncEngine::dropRemote(const ReplicaItem& item) {
  tell(item);
  std::set<std::int64_t> kept;
  auto keep = keepsLocalChange(item, kept);
  if (!keep) return std::unexpected(keep.error());
  return settleOrphan(item, kept);
}

Status SyncEngine::settleOrphan(ReplicaItem item, const std::set<std::int64_t>& kept) {
  if (!kept.contains(item.ino)) return forget(item);
  // Top down, so that a folder's creation is queued before its children's.
  if (auto s = makeLocalCreation(item); !s) return s;
  if (!item.folder) return {};
  auto children = store_->allChildren(item.id);
  if (!children) return std::unexpected(children.error());
  for (auto& child : *children)
    if (auto s = settleOrphan(std::move(child), kept); !s) return s;
  return {};
}

Status SyncEngine::forget(const ReplicaItem& item) {
  if (item.folder) {
    auto children = store_->allChildren(item.id);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children)
      if (auto s = forget(child); !s) return s;
  }
  auto changes = store_->pendingFor(item.ino);
  if (!changes) return std::unexpected(changes.error());
  // A change on its way settles against the replica when it comes back.
  for (const auto& change : *changes)
    if (change.seq != inFlight_)
      if (auto s = store_->removePending(change.seq); !s) return s;
  ::unlink(cachePath(item.ino).c_str());
  return store_->remove(item.ino);
}

Status SyncEngine::makeLocalCreation(ReplicaItem& item) {
  if (item.state != ItemState::kCreatedLocally) {
    ItemIdentifier old = item.id;
    item.id = "local-" + makeUuidString();
    item.state = ItemState::kCreatedLocally;
    item.version = FileProviderItemVersion{};
    if (item.folder) item.listed = true;
    // The host may have put another item under that name meanwhile.
    auto siblings = store_->children(item.parent);
    if (!siblings) return std::unexpected(siblings.error());
    auto taken = [&](const std::string& name) {
      return std::any_of(siblings->begin(), siblings->end(),
                         [&](const ReplicaItem& s) { return s.ino != item.ino && s.name == name; });
    };
    std::string name = item.name;
    for (int n = 1; taken(name); ++n)
      name = item.name + (n == 1 ? " (kept)" : " (kept " + std::to_string(n) + ")");
    item.name = std::move(name);
    if (auto s = store_->update(item); !s) return s;
    if (auto s = store_->reparent(old, item.id); !s) return s;
    log("sync: " + logName(pathOf(item)) + " is gone from the host but has local changes; it is kept and sent again");
  }
  return requeueCreation(item);
}

Status SyncEngine::requeueCreation(const ReplicaItem& item) {
  auto changes = store_->pendingFor(item.ino);
  if (!changes) return std::unexpected(changes.error());
  bool creating = false;
  for (const auto& change : *changes) {
    if (change.seq == inFlight_) {
      // Refused, it is queued again behind its folder (settle()).
      creating = creating || change.kind == ChangeKind::kCreate;
      continue;
    }
    if (auto s = store_->removePending(change.seq); !s) return s;
    // Whoever waits for it hears that it is kept: the creation carries it.
    if (waiters_.contains(change.seq)) outcomes_[change.seq] = std::nullopt;
  }
  changed_.notify_all();
  if (creating) return {};
  PendingChange create;
  create.kind = ChangeKind::kCreate;
  create.ino = item.ino;
  auto added = store_->addPending(create);
  if (!added) return std::unexpected(added.error());
  return {};
}

Status SyncEngine::syncChanges() {
  for (;;) {
    FileProviderSyncAnchor anchor;
    {
      std::lock_guard lock(mutex_);
      auto stored = store_->meta(kAnchorKey);
      if (!stored) return std::unexpected(stored.error());
      // Nothing has been listed yet: the first look at the root does it.
      if (!*stored) return {};
      anchor = **stored;
    }
    auto enumerator = extension()->enumerator(std::string(NSFileProviderWorkingSetContainerItemIdentifier), {});
    if (!enumerator) return std::unexpected(enumerator.error());
    auto observer = std::make_shared<ChangeObserver>();
    (*enumerator)->enumerateChanges(observer, anchor);
    ChangeResult result = observer->wait();
    (*enumerator)->invalidate();
    if (result.error) {
      if (isFileProvider(*result.error, -1002)) return relistAll();
      return std::unexpected(*result.error);
    }
    std::lock_guard lock(mutex_);
    if (auto s = store_->begin(); !s) return s;
    auto body = [&]() -> Status {
      for (const auto& remote : result.updated)
        if (auto s = applyRemote(*remote); !s) return s;
      // A host may name only a deleted folder, or the folder and everything
      // in it, in any order: each deleted tree is taken from its top, so
      // that what is kept of it is brought back parents first.
      std::map<std::int64_t, ReplicaItem> gone;
      for (const auto& id : result.deleted) {
        if (isRoot(id)) continue;
        auto row = store_->byId(id);
        if (!row) return std::unexpected(row.error());
        if (*row) gone.emplace((*row)->ino, std::move(**row));
      }
      std::set<ItemIdentifier> goneIds;
      for (const auto& [ino, row] : gone) goneIds.insert(row.id);
      for (const auto& [ino, row] : gone) {
        bool below = false;
        ItemIdentifier up = row.parent;
        for (int depth = 0; depth < 4096 && !isRoot(up) && !below; ++depth) {
          if (goneIds.contains(up)) below = true;
          auto parent = store_->byId(up);
          if (!parent) return std::unexpected(parent.error());
          if (!*parent) break;
          up = (*parent)->parent;
        }
        if (below) continue;
        // Taken with its tree already, or brought back meanwhile.
        auto now = store_->byIno(ino);
        if (!now) return std::unexpected(now.error());
        if (!*now || (*now)->id != row.id) continue;
        if (auto s = dropRemote(**now); !s) return s;
      }
      if (!result.updated.empty() || !result.deleted.empty()) ++changesApplied_;
      return store_->setMeta(kAnchorKey, result.anchor);
    };
    if (auto s = body(); !s) {
      store_->rollback();
      return s;
    }
    if (auto s = store_->commit(); !s) return s;
    if (!result.moreComing) return {};
  }
}

Status SyncEngine::relistAll() {
  auto anchor = currentAnchor(*extension());
  std::vector<ReplicaItem> folders;
  {
    std::lock_guard lock(mutex_);
    auto listed = store_->listedFolders();
    if (!listed) return std::unexpected(listed.error());
    folders = std::move(*listed);
  }
  for (const auto& folder : folders) {
    auto s = listFolder(folder);
    if (!s && !isFileProvider(s.error(), -1005)) return s;
  }
  std::lock_guard lock(mutex_);
  if (!anchor) return fail<void>(EAGAIN, "no sync anchor");
  return store_->setMeta(kAnchorKey, *anchor);
}

// ---- contents ----

Result<std::string> SyncEngine::openContents(std::int64_t ino, bool truncate) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      auto row = existing(ino);
      if (!row) return std::unexpected(row.error());
      if (row->folder) return fail<std::string>(EISDIR, "a folder");
      if (downloading_.contains(ino)) {
        changed_.wait(lock);
        continue;
      }
      bool haveLocal = row->local && (row->contentsCurrent() || busy(*row));
      if (haveLocal || row->state == ItemState::kCreatedLocally) return cachePath(ino);
      if (truncate) {
        int fd = ::open(cachePath(ino).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return fail<std::string>(errno, "create " + cachePath(ino));
        ::close(fd);
        row->local = true;
        row->localVersion = row->version.contentVersion;
        if (auto s = store_->update(*row); !s) return std::unexpected(s.error());
        return cachePath(ino);
      }
    }
    if (auto s = download(ino); !s) return std::unexpected(s.error());
  }
}

Status SyncEngine::download(std::int64_t ino) {
  ReplicaItem row;
  std::string what;
  {
    std::lock_guard lock(mutex_);
    auto found = existing(ino);
    if (!found) return std::unexpected(found.error());
    if (downloading_.contains(ino)) return {};
    row = std::move(*found);
    downloading_.insert(ino);
    what = "download of " + logName(pathOf(row));
  }
  auto finish = [&](Status status) {
    {
      std::lock_guard lock(mutex_);
      downloading_.erase(ino);
    }
    changed_.notify_all();
    return status;
  };
  using Fetched = std::tuple<std::optional<std::string>, FileProviderItemRef, std::optional<Error>>;
  auto once = std::make_shared<Once<Fetched>>();
  TransferReport report(feedback_, what, row.size);
  auto progress = extension()->fetchContents(
      row.id, row.version, {}, [once](std::optional<std::string> url, FileProviderItemRef item, std::optional<Error> error) {
        once->set({std::move(url), std::move(item), std::move(error)});
      });
  auto [url, fetched, error] = report.wait(*once, progress);
  if (!error && (!url || !fetched)) error = fileProviderError(-2005);
  report.end(error, url ? fileSize(*url) : 0);
  if (error) return finish(std::unexpected(*error));
  // The fetched file is ours from now on: moved into the cache when it can
  // be, copied when it lies on another file system.
  std::string part = cachePath(ino) + ".part";
  if (::rename(url->c_str(), part.c_str()) != 0)
    if (auto copied = copyFile(*url, part); !copied) return finish(std::unexpected(copied.error()));
  if (::rename(part.c_str(), cachePath(ino).c_str()) != 0) {
    int saved = errno;
    ::unlink(part.c_str());
    return finish(std::unexpected(posixError(saved, "rename " + part)));
  }
  {
    std::lock_guard lock(mutex_);
    auto current = store_->byIno(ino);
    // The item went while it was fetched: so do its contents.
    if (current && !*current) ::unlink(cachePath(ino).c_str());
    if (current && *current) {
      ReplicaItem& item = **current;
      if (item.state == ItemState::kSynced && !writers_.contains(ino)) {
        auto pending = store_->pendingFor(ino);
        if (pending && pending->empty()) takeRemote(item, *fetched);
      }
      item.local = true;
      item.localVersion = fetched->itemVersion().value_or(FileProviderItemVersion{}).contentVersion;
      if (auto s = store_->update(item); !s) return finish(s);
      tell(item);
    }
  }
  return finish({});
}

Status SyncEngine::downloadStale() {
  if (lazy()) return {};
  std::vector<ReplicaItem> stale;
  {
    std::lock_guard lock(mutex_);
    auto files = store_->staleFiles();
    if (!files) return std::unexpected(files.error());
    for (auto& file : *files)
      if (!busy(file)) stale.push_back(std::move(file));
  }
  for (const auto& file : stale)
    if (auto s = download(file.ino); !s) return s;
  return {};
}

// ---- background work of the eager policy ----

bool SyncEngine::backgroundStep() {
  {
    // Only once the root's record said so: a domain whose policy is not
    // known yet is not crawled.
    std::lock_guard lock(mutex_);
    auto root = store_->byIno(rootIno_);
    if (!root || !*root || !(*root)->listed || (*root)->policy == FileProviderContentPolicy::downloadLazily)
      return false;
  }
  return crawlStep() || downloadStep();
}

bool SyncEngine::crawlStep() {
  if (!crawl_) {
    ReplicaItem folder;
    for (;;) {
      if (frontier_.empty()) {
        // The folders not listed yet, breadth first from the root: a walk
        // over the listed folders, made again only after something changed.
        std::lock_guard lock(mutex_);
        if (!frontierStale_) return false;
        frontierStale_ = false;
        std::deque<ItemIdentifier> walk{std::string(NSFileProviderRootContainerItemIdentifier)};
        while (!walk.empty()) {
          auto children = store_->children(walk.front());
          walk.pop_front();
          if (!children) {
            frontierStale_ = true;
            return false;
          }
          for (const auto& child : *children) {
            if (!child.folder || child.state != ItemState::kSynced) continue;
            if (child.listed)
              walk.push_back(child.id);
            else
              frontier_.push_back(child.ino);
          }
        }
        if (frontier_.empty()) return false;
      }
      std::int64_t ino = frontier_.front();
      frontier_.pop_front();
      std::lock_guard lock(mutex_);
      auto row = store_->byIno(ino);
      if (!row || !*row) continue;
      if (!(*row)->folder || (*row)->listed || (*row)->state != ItemState::kSynced) continue;
      folder = std::move(**row);
      break;
    }
    auto enumerator = extension()->enumerator(folder.id, {});
    if (!enumerator) {
      std::lock_guard lock(mutex_);
      frontier_.push_front(folder.ino);
      return false;
    }
    crawl_ = std::make_unique<Crawl>();
    crawl_->folder = std::move(folder);
    crawl_->enumerator = std::move(*enumerator);
    std::lock_guard lock(mutex_);
    crawl_->changesApplied = changesApplied_;
  }
  auto observer = std::make_shared<PageObserver>();
  crawl_->enumerator->enumerateItems(observer, crawl_->page);
  PageResult result = observer->wait();
  if (result.error) {
    std::unique_ptr<Crawl> crawl = std::move(crawl_);
    crawl->enumerator->invalidate();
    std::lock_guard lock(mutex_);
    if (isFileProvider(*result.error, -1005)) {
      auto row = store_->byIno(crawl->folder.ino);
      if (row && *row && !busy(**row)) (void)dropRemote(**row);
      return true;
    }
    // Listed again on a later round, from its first page.
    frontier_.push_front(crawl->folder.ino);
    return false;
  }
  for (auto& item : result.items) crawl_->items.push_back(std::move(item));
  if (result.next && ++crawl_->pages < kMaxPages) {
    crawl_->page = std::move(*result.next);
    return true;
  }
  std::lock_guard lock(mutex_);
  if (changesApplied_ != crawl_->changesApplied && crawl_->restarts < 2) {
    // Changes applied meanwhile may be newer than these pages: listed once
    // more (not forever, so that a busy host cannot keep a large folder
    // from ever being listed).
    crawl_->restarts += 1;
    crawl_->changesApplied = changesApplied_;
    crawl_->page = FileProviderPage(NSFileProviderInitialPageSortedByName);
    crawl_->items.clear();
    crawl_->pages = 0;
    return true;
  }
  std::unique_ptr<Crawl> crawl = std::move(crawl_);
  crawl->enumerator->invalidate();
  auto row = store_->byIno(crawl->folder.ino);
  if (!row || !*row || (*row)->listed || (*row)->state != ItemState::kSynced) return true;
  if (auto s = applyListing(**row, crawl->items); !s) return false;
  auto children = store_->children((*row)->id);
  if (children)
    for (const auto& child : *children)
      if (child.folder && !child.listed && child.state == ItemState::kSynced) frontier_.push_back(child.ino);
  return true;
}

bool SyncEngine::downloadStep() {
  std::optional<ReplicaItem> next;
  {
    std::lock_guard lock(mutex_);
    if (downloads_.empty()) {
      auto files = store_->staleFiles();
      if (!files) return false;
      for (const auto& file : *files)
        if (!triedThisRound_.contains(file.ino)) downloads_.push_back(file.ino);
    }
    while (!downloads_.empty() && !next) {
      std::int64_t ino = downloads_.front();
      downloads_.pop_front();
      auto row = store_->byIno(ino);
      if (!row || !*row || (*row)->folder || (*row)->contentsCurrent() || busy(**row)) continue;
      next = std::move(**row);
    }
    if (!next) return false;
    triedThisRound_.insert(next->ino);
  }
  auto got = download(next->ino);
  // With the host away the rest waits for a later round.
  return got || !hostUnreachable(got.error());
}

Result<std::vector<SyncEngine::Parked>> SyncEngine::parked() {
  std::lock_guard lock(mutex_);
  auto all = store_->allPending();
  if (!all) return std::unexpected(all.error());
  std::vector<Parked> result;
  for (const auto& change : *all) {
    if (!change.parked) continue;
    Parked entry;
    entry.seq = change.seq;
    entry.ino = change.ino;
    entry.kind = change.kind;
    entry.reason = change.lastError;
    auto row = store_->byIno(change.ino);
    entry.path = row && *row ? pathOf(**row) : "?";
    result.push_back(std::move(entry));
  }
  return result;
}

// ---- writing ----

void SyncEngine::beginWrite(std::int64_t ino) {
  std::lock_guard lock(mutex_);
  ++writers_[ino];
}

void SyncEngine::endWrite(std::int64_t ino) {
  std::lock_guard lock(mutex_);
  auto it = writers_.find(ino);
  if (it != writers_.end() && --it->second <= 0) writers_.erase(it);
}

Result<ReplicaItem> SyncEngine::insertLocal(const ReplicaItem& parent, std::string_view name, bool folder) {
  auto clash = store_->child(parent.id, name);
  if (!clash) return std::unexpected(clash.error());
  if (*clash) return fail<ReplicaItem>(EEXIST, "name taken");
  ReplicaItem item;
  item.id = "local-" + makeUuidString();
  item.parent = parent.id;
  item.name = std::string(name);
  item.folder = folder;
  item.listed = folder;  // nothing in it that the host could list
  item.local = !folder;  // its contents are the cache file
  item.capabilities = kAllCapabilities;
  item.state = ItemState::kCreatedLocally;
  auto ino = store_->insert(item);
  if (!ino) return std::unexpected(ino.error());
  item.ino = *ino;
  return item;
}

Result<ReplicaItem> SyncEngine::createFile(std::int64_t parentIno, std::string_view name) {
  if (auto listed = ensureListed(parentIno); !listed) return std::unexpected(listed.error());
  std::lock_guard lock(mutex_);
  auto parent = existing(parentIno);
  if (!parent) return std::unexpected(parent.error());
  auto made = insertLocal(*parent, name, false);
  if (!made) return made;
  ReplicaItem item = std::move(*made);
  int fd = ::open(cachePath(item.ino).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int saved = errno;
    (void)store_->remove(item.ino);
    return fail<ReplicaItem>(saved, "create " + cachePath(item.ino));
  }
  ::close(fd);
  return item;
}

Status SyncEngine::commitContents(std::int64_t ino) {
  PendingChange change;
  std::int64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    auto row = existing(ino);
    if (!row) return std::unexpected(row.error());
    struct stat st {};
    if (::stat(cachePath(ino).c_str(), &st) == 0) row->size = st.st_size;
    if (auto s = store_->update(*row); !s) return s;
    auto queued = store_->pendingFor(ino);
    if (!queued) return std::unexpected(queued.error());
    bool created = false;
    for (const auto& q : *queued) {
      if (q.kind == ChangeKind::kCreate) created = true;
      // A change not yet sent that carries the contents sends them as they
      // are when it goes: one upload for any number of writes.
      bool carries = q.kind == ChangeKind::kCreate || (q.fields & NSFileProviderItemContents) != 0;
      if (carries && !q.parked && q.seq != inFlight_) return {};
    }
    if (row->state == ItemState::kCreatedLocally && !created) {
      change.kind = ChangeKind::kCreate;
    } else {
      change.kind = ChangeKind::kModify;
      change.fields = NSFileProviderItemContents;
    }
    change.ino = ino;
    // Queued under the same lock as the decision: a release comes after its
    // close has returned, so the item may be removed or renamed meanwhile,
    // and a creation queued after its item was forgotten would be parked.
    auto added = queueLocked(change);
    if (!added) return std::unexpected(added.error());
    seq = *added;
  }
  if (auto error = runQueue(seq, false)) return std::unexpected(*error);
  return {};
}

Result<ReplicaItem> SyncEngine::makeFolder(std::int64_t parentIno, std::string_view name) {
  if (auto listed = ensureListed(parentIno); !listed) return std::unexpected(listed.error());
  PendingChange change;
  {
    std::lock_guard lock(mutex_);
    auto parent = existing(parentIno);
    if (!parent) return std::unexpected(parent.error());
    if (!parent->folder) return fail<ReplicaItem>(ENOTDIR, "not a folder");
    auto made = insertLocal(*parent, name, true);
    if (!made) return made;
    change.kind = ChangeKind::kCreate;
    change.ino = made->ino;
  }
  std::int64_t ino = change.ino;
  if (auto s = submit(std::move(change)); !s) return std::unexpected(s.error());
  return item(ino);
}

Status SyncEngine::remove(std::int64_t ino) {
  PendingChange change;
  {
    std::lock_guard lock(mutex_);
    auto row = existing(ino);
    if (!row) return std::unexpected(row.error());
    if (row->ino == rootIno_) return fail<void>(EBUSY, "the root");
    if (row->folder) {
      auto children = store_->children(row->id);
      if (!children) return std::unexpected(children.error());
      if (!children->empty()) return fail<void>(ENOTEMPTY, "folder not empty");
    }
    if (row->state == ItemState::kCreatedLocally) {
      auto queued = store_->pendingFor(ino);
      if (!queued) return std::unexpected(queued.error());
      bool sending = false;
      for (const auto& q : *queued) sending = sending || q.seq == inFlight_;
      if (!sending) {
        // The host never heard of it: forget it and what was queued for it.
        for (const auto& q : *queued)
          if (auto s = store_->removePending(q.seq); !s) return s;
        ::unlink(cachePath(ino).c_str());
        return store_->remove(ino);
      }
    }
    row->state = ItemState::kDeletedLocally;
    if (auto s = store_->update(*row); !s) return s;
    change.kind = ChangeKind::kDelete;
    change.ino = ino;
  }
  return submit(std::move(change));
}

Status SyncEngine::rename(std::int64_t ino, std::int64_t newParentIno, std::string_view newName) {
  if (auto listed = ensureListed(newParentIno); !listed) return listed;
  PendingChange change;
  bool resend = false;
  {
    std::lock_guard lock(mutex_);
    auto row = existing(ino);
    if (!row) return std::unexpected(row.error());
    if (row->ino == rootIno_) return fail<void>(EBUSY, "the root");
    auto parent = existing(newParentIno);
    if (!parent) return std::unexpected(parent.error());
    if (!parent->folder) return fail<void>(ENOTDIR, "not a folder");
    // A folder cannot go into itself or below.
    for (ReplicaItem at = *parent; !isRoot(at.id);) {
      if (at.ino == ino) return fail<void>(EINVAL, "into itself");
      auto up = store_->byId(at.parent);
      if (!up) return std::unexpected(up.error());
      if (!*up) break;
      at = std::move(**up);
    }
    auto clash = store_->child(parent->id, newName);
    if (!clash) return std::unexpected(clash.error());
    if (*clash && (*clash)->ino != ino) return fail<void>(EEXIST, "name taken");
    change.kind = ChangeKind::kModify;
    change.ino = ino;
    change.oldParent = row->parent;
    change.oldName = row->name;
    if (row->name != newName) change.fields |= NSFileProviderItemFilename;
    if (row->parent != parent->id) change.fields |= NSFileProviderItemParentItemIdentifier;
    if (change.fields == 0) return {};
    row->name = std::string(newName);
    row->parent = parent->id;
    if (auto s = store_->update(*row); !s) return s;
    if (row->state == ItemState::kCreatedLocally) {
      // A creation not sent yet goes with the new name and parent.
      auto queued = store_->pendingFor(ino);
      if (!queued) return std::unexpected(queued.error());
      for (const auto& q : *queued)
        if (q.kind == ChangeKind::kCreate && q.seq != inFlight_ && !q.parked) return {};
      // A creation the host refused for good goes again under the new name,
      // which may be what it refused.
      for (auto q : *queued)
        if (q.kind == ChangeKind::kCreate && q.seq != inFlight_ && q.parked) {
          q.parked = false;
          if (auto s = store_->updatePending(q); !s) return s;
          resend = true;
        }
      // Not even queued: a file still being written is created on close.
      if (queued->empty()) return {};
    }
  }
  if (resend) {
    (void)runQueue(std::nullopt, false);
    return {};
  }
  return submit(std::move(change));
}

// ---- the queue ----

Result<std::vector<PendingChange>> SyncEngine::pending() {
  std::lock_guard lock(mutex_);
  return store_->allPending();
}

Result<std::int64_t> SyncEngine::queueLocked(const PendingChange& change) {
  auto added = store_->addPending(change);
  if (!added) return added;
  waiters_.insert(*added);
  return added;
}

Status SyncEngine::submit(PendingChange change) {
  std::int64_t seq;
  {
    std::lock_guard lock(mutex_);
    auto queued = queueLocked(change);
    if (!queued) return std::unexpected(queued.error());
    seq = *queued;
  }
  if (auto error = runQueue(seq, false)) return std::unexpected(*error);
  return {};
}

void SyncEngine::pushPending() {
  bool wasBlocked;
  {
    std::lock_guard lock(mutex_);
    wasBlocked = std::exchange(blocked_, false);
  }
  (void)runQueue(std::nullopt, wasBlocked);
}

std::optional<Error> SyncEngine::runQueue(std::optional<std::int64_t> mine, bool retry) {
  std::unique_lock lock(mutex_);
  auto result = [&]() -> std::optional<Error> {
    if (!mine) return std::nullopt;
    waiters_.erase(*mine);
    auto it = outcomes_.find(*mine);
    if (it == outcomes_.end()) return std::nullopt;  // kept in the queue
    auto error = std::move(it->second);
    outcomes_.erase(it);
    return error;
  };
  for (;;) {
    if (mine && outcomes_.contains(*mine)) return result();
    if (!draining_) break;
    // The queue is being retried after an outage: this change joins it and
    // its caller goes on, as while the host is known to be away.
    if (mine && retrying_) return result();
    changed_.wait(lock);
  }
  // While the host is away a new change only joins the queue; the
  // background thread sends it once the host is back.
  if (blocked_) return result();
  draining_ = true;
  // A retry after an outage may spend the channel's whole launch schedule on
  // a host that is still away; changes made meanwhile do not wait for it.
  retrying_ = retry;
  for (;;) {
    auto next = store_->firstPending();
    if (!next || !*next) break;
    PendingChange change = std::move(**next);
    auto sent = prepare(change);
    if (!sent) {
      // The item is gone or its change cannot be built: nothing to send.
      if (waiters_.contains(change.seq)) outcomes_[change.seq] = sent.error();
      change.parked = true;
      change.lastError = sent.error().localizedDescription();
      if (auto s = store_->updatePending(change); !s) break;
      if (auto row = store_->byIno(change.ino); row && *row)
        log("sync: " + logName(pathOf(**row)) + " was not accepted and is kept here: " + change.lastError);
      continue;
    }
    inFlight_ = change.seq;
    std::string what;
    std::int64_t bytes = 0;
    if (sent->contents) {
      what = "upload of " + logName(pathOf(sent->item));
      bytes = fileSize(*sent->contents);
    }
    lock.unlock();
    auto ext = extension();
    ProgressRef progress;
    auto done = std::make_shared<Once<std::pair<FileProviderItemRef, std::optional<Error>>>>();
    auto itemDone = [done](FileProviderItemRef item, FileProviderItemFields, bool, std::optional<Error> error) {
      done->set({std::move(item), std::move(error)});
    };
    switch (change.kind) {
      case ChangeKind::kCreate:
        progress = ext->createItem(sent->request, 0, sent->contents, 0, {}, itemDone);
        break;
      case ChangeKind::kModify:
        progress = ext->modifyItem(sent->request, sent->item.version, sent->fields, sent->contents, 0, {}, itemDone);
        break;
      case ChangeKind::kDelete:
        progress = ext->deleteItem(sent->item.id, sent->item.version, 0, {},
                                   [done](std::optional<Error> error) { done->set({nullptr, std::move(error)}); });
        break;
    }
    std::pair<FileProviderItemRef, std::optional<Error>> got;
    if (sent->contents) {
      TransferReport report(feedback_, what, bytes);
      got = report.wait(*done, progress);
      report.end(got.second, bytes);
    } else {
      got = done->wait();
    }
    auto [answer, error] = std::move(got);
    sent->answer = std::move(answer);
    sent->error = std::move(error);
    lock.lock();
    inFlight_ = 0;
    bool waited = waiters_.contains(change.seq);
    Outcome outcome = settle(change, *sent, waited);
    if (waited && outcome != Outcome::kKept)
      outcomes_[change.seq] = outcome == Outcome::kRefused ? sent->error : std::nullopt;
    changed_.notify_all();
    if (outcome == Outcome::kKept) {
      blocked_ = true;
      break;
    }
  }
  draining_ = false;
  retrying_ = false;
  changed_.notify_all();
  return result();
}

Result<SyncEngine::Sent> SyncEngine::prepare(const PendingChange& change) {
  auto row = store_->byIno(change.ino);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail<Sent>(ENOENT, "the item of a pending change is gone");
  Sent sent;
  sent.item = std::move(**row);
  sent.fields = change.fields;
  if (sent.item.parent.starts_with("local-") && change.kind != ChangeKind::kDelete)
    return fail<Sent>(ENOENT, "its folder was never created");
  auto request = std::make_shared<wire::WireItem>();
  request->identifier = sent.item.id;
  request->parent = sent.item.parent;
  request->name = sent.item.name;
  request->type = sent.item.folder ? UTType::folder() : UTType::data();
  request->version = sent.item.version;
  sent.request = std::move(request);
  bool withContents = !sent.item.folder && (change.kind == ChangeKind::kCreate ||
                                            (change.fields & NSFileProviderItemContents) != 0);
  if (withContents) sent.contents = cachePath(change.ino);
  return sent;
}

SyncEngine::Outcome SyncEngine::settle(PendingChange change, const Sent& sent, bool waited) {
  ReplicaItem item = sent.item;
  // The replica as it is now: the item may have been renamed meanwhile.
  if (auto now = store_->byIno(change.ino); now && *now) item = std::move(**now);
  if (!sent.error) {
    (void)store_->removePending(change.seq);
    if (sent.contents) {
      // Contents the host refused for good before are overtaken by these.
      if (auto older = store_->pendingFor(change.ino))
        for (const auto& q : *older)
          if (q.parked && q.seq < change.seq && (q.fields & NSFileProviderItemContents) != 0)
            (void)store_->removePending(q.seq);
    }
    auto later = store_->pendingFor(change.ino);
    bool more = !later || !later->empty();
    if (change.kind == ChangeKind::kDelete) {
      (void)removeTree(item);
      return Outcome::kAccepted;
    }
    if (!sent.answer) return Outcome::kAccepted;
    ItemIdentifier oldId = item.id;
    ReplicaItem remote = item;
    takeRemote(remote, *sent.answer);
    if (remote.id != oldId) {
      // The host's identifier replaces the local one; a row that a change
      // listing already made for it is the same item.
      if (auto twin = store_->byId(remote.id); twin && *twin && (*twin)->ino != item.ino) {
        ::unlink(cachePath((*twin)->ino).c_str());
        (void)store_->remove((*twin)->ino);
      }
      (void)store_->reparent(oldId, remote.id);
    }
    ReplicaItem shown = item;
    item.id = remote.id;
    item.version = remote.version;
    item.size = item.folder ? 0 : remote.size;
    item.mtime = remote.mtime;
    item.capabilities = remote.capabilities;
    if (!more) {
      item.name = remote.name;
      item.parent = remote.parent;
    }
    if (change.kind == ChangeKind::kCreate) item.state = ItemState::kSynced;
    if (sent.contents) item.localVersion = remote.version.contentVersion;
    if (sent.contents && !more) {
      // What was uploaded is what the cache holds, unless written since.
      item.local = true;
    }
    (void)store_->update(item);
    if (change.kind == ChangeKind::kCreate && item.folder) {
      // Creations refused because this folder was not on the host go now.
      if (auto children = store_->allChildren(item.id))
        for (const auto& child : *children)
          if (auto queued = store_->pendingFor(child.ino))
            for (auto q : *queued)
              if (q.parked && q.kind == ChangeKind::kCreate) {
                q.parked = false;
                (void)store_->updatePending(q);
              }
    }
    // The host put it under another name (a collision it resolved).
    if (item.name != shown.name || item.parent != shown.parent) {
      tell(shown);
      tell(item);
    }
    return Outcome::kAccepted;
  }
  const Error& error = *sent.error;
  change.attempts += 1;
  change.lastError = error.localizedDescription();
  bool resolvable = isFileProvider(error, -1000) || isFileProvider(error, -1003);
  if (hostUnreachable(error) || (!waited && resolvable)) {
    (void)store_->updatePending(change);
    return Outcome::kKept;
  }
  if (change.kind == ChangeKind::kDelete) {
    // Already gone on the host: the deletion has happened.
    if (isFileProvider(error, -1005)) {
      (void)store_->removePending(change.seq);
      (void)removeTree(item);
      return Outcome::kAccepted;
    }
    (void)store_->removePending(change.seq);
    item.state = ItemState::kSynced;
    (void)store_->update(item);
    tell(item);
    return Outcome::kRefused;
  }
  // The host lost the item, or the folder it goes into, while the change
  // was on its way (another client deleted it). What was made or written
  // here is not undone: the host's deletion, when it arrives, brings the
  // item back as a creation (dropRemote()).
  if (isFileProvider(error, -1005) && (change.kind == ChangeKind::kCreate || item.folder || item.local)) {
    auto parent = store_->byId(item.parent);
    bool parentLocal = parent && *parent && (*parent)->state == ItemState::kCreatedLocally;
    if (item.state == ItemState::kCreatedLocally && (parentLocal || change.kind == ChangeKind::kModify)) {
      (void)store_->removePending(change.seq);
      // Brought back meanwhile: a creation that carries this change is
      // queued already, or this one goes again behind its folder's.
      if (change.kind == ChangeKind::kCreate) {
        PendingChange again;
        again.kind = ChangeKind::kCreate;
        again.ino = change.ino;
        (void)store_->addPending(again);
      }
      return Outcome::kAccepted;
    }
    change.parked = true;
    (void)store_->updatePending(change);
    log("sync: " + logName(pathOf(item)) + " was not accepted by the host and is kept here: " + change.lastError);
    return waited ? Outcome::kAccepted : Outcome::kRefused;
  }
  if (!waited) {
    change.parked = true;
    (void)store_->updatePending(change);
    log("sync: " + logName(pathOf(item)) + " was not accepted by the host and is kept here: " + change.lastError);
    return Outcome::kRefused;
  }
  // The caller hears of the refusal, so the change is undone as a local
  // file system would never have made it.
  (void)store_->removePending(change.seq);
  if (change.kind == ChangeKind::kCreate) {
    // The failed mkdir or close tells the caller that nothing was made.
    tell(item);
    ::unlink(cachePath(item.ino).c_str());
    (void)store_->remove(item.ino);
    return Outcome::kRefused;
  }
  if ((change.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0) {
    item.name = change.oldName;
    item.parent = change.oldParent;
  }
  // Refused contents: the host's own come back on the next open.
  if ((change.fields & NSFileProviderItemContents) != 0) {
    item.local = false;
    item.localVersion.clear();
  }
  (void)store_->update(item);
  tell(item);
  return Outcome::kRefused;
}

}  // namespace orvik::replica
