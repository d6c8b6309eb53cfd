#include "extension/calls/extension_calls.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/file_provider_error_codes.h"

namespace orvik::extension_calls {
namespace {

// A value that an extension hands over exactly once; a second call is
// ignored, and one after the wait gave up goes nowhere. The wait is the
// runtime's, so that a simulation decides when the answer comes.
template <class T>
class Once {
 public:
  explicit Once(Runtime& runtime) : runtime_(runtime), mutex_(runtime), done_(runtime) {}
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    done_.notifyAll();
  }
  // Waits for the value at most `limit` (the watch's own, when it has one),
  // ticking the watch while it does; nothing when it did not come.
  std::optional<T> wait(std::chrono::milliseconds limit, const Watch& watch = {}, const ProgressRef& progress = nullptr) {
    auto deadline = runtime_.now() + watch.limit.value_or(limit);
    auto interval = watch.tick ? std::max(watch.interval, std::chrono::milliseconds(1)) : watch.limit.value_or(limit);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (value_) return std::move(*value_);
      auto now = runtime_.now();
      if (now >= deadline) return std::nullopt;
      auto until = std::min<Clock::TimePoint>(deadline, now + interval);
      if (done_.waitUntil(lock, until, [&] { return value_.has_value(); })) continue;
      if (watch.tick && runtime_.now() < deadline) {
        lock.unlock();
        watch.tick(progress);
        lock.lock();
      }
    }
  }

 private:
  Runtime& runtime_;
  Mutex mutex_;
  Condition done_;
  std::optional<T> value_;  // guarded by mutex_
};

class PageObserver final : public FileProviderEnumerationObserver {
 public:
  explicit PageObserver(Runtime& runtime) : once_(runtime) {}
  void didEnumerateItems(FileProviderItemList items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items)
      if (item) items_.push_back(std::move(item));
  }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    // Handed over without the observer's lock: the wait is the runtime's,
    // whose locks are never taken while one of ours is held.
    Page page;
    {
      std::lock_guard lock(mutex_);
      page.items = std::move(items_);
    }
    page.next = std::move(nextPage);
    once_.set(std::move(page));
  }
  void finishEnumeratingWithError(Error error) override { once_.set(std::unexpected(std::move(error))); }
  Result<Page> wait() { return once_.wait(kCallLimit).value_or(std::unexpected(notAnswered())); }

 private:
  std::mutex mutex_;
  FileProviderItemList items_;
  Once<Result<Page>> once_;
};

class ChangeObserver final : public FileProviderChangeObserver {
 public:
  explicit ChangeObserver(Runtime& runtime) : once_(runtime) {}
  void didUpdateItems(FileProviderItemList items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items)
      if (item) changes_.updated.push_back(std::move(item));
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    std::lock_guard lock(mutex_);
    for (auto& id : identifiers) changes_.deleted.push_back(std::move(id));
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor, bool moreComing) override {
    ChangeSet changes;
    {
      std::lock_guard lock(mutex_);
      changes = std::move(changes_);
    }
    changes.anchor = std::move(anchor);
    changes.moreComing = moreComing;
    once_.set(std::move(changes));
  }
  void finishEnumeratingWithError(Error error) override { once_.set(std::unexpected(std::move(error))); }
  Result<ChangeSet> wait() { return once_.wait(kCallLimit).value_or(std::unexpected(notAnswered())); }

 private:
  std::mutex mutex_;
  ChangeSet changes_;
  Once<Result<ChangeSet>> once_;
};

using Changed = Once<Result<FileProviderItemRef>>;

ReplicatedExtension::ItemChangeCompletion completeInto(const std::shared_ptr<Changed>& done) {
  return [done](FileProviderItemRef item, FileProviderItemFields, bool, std::optional<Error> error) {
    if (error)
      done->set(std::unexpected(std::move(*error)));
    else
      done->set(std::move(item));
  };
}

}  // namespace

Error notAnswered() {
  Error error = fileProviderError(NSFileProviderErrorServerUnreachable);
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "The file-provider extension did not answer in time.");
  return error;
}

Result<Page> listPage(Runtime& runtime, FileProviderEnumerator& enumerator, const FileProviderPage& page) {
  auto observer = std::make_shared<PageObserver>(runtime);
  enumerator.enumerateItems(observer, page);
  return observer->wait();
}

Result<FileProviderItemList> listAll(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& container) {
  auto enumerator = extension.enumerator(container, FileProviderRequest{});
  if (!enumerator) return std::unexpected(enumerator.error());
  FileProviderItemList all;
  FileProviderPage page(NSFileProviderInitialPageSortedByName);
  for (int pages = 0;; ++pages) {
    if (pages == kMaxPages) {
      (*enumerator)->invalidate();
      return std::unexpected(fileProviderError(NSFileProviderErrorCannotSynchronize));
    }
    auto result = listPage(runtime, **enumerator, page);
    if (!result) {
      (*enumerator)->invalidate();
      return std::unexpected(result.error());
    }
    for (auto& item : result->items) all.push_back(std::move(item));
    if (!result->next) break;
    page = std::move(*result->next);
  }
  (*enumerator)->invalidate();
  return all;
}

Result<ChangeSet> changesSince(Runtime& runtime, ReplicatedExtension& extension, const FileProviderSyncAnchor& anchor) {
  auto enumerator = extension.enumerator(std::string(NSFileProviderWorkingSetContainerItemIdentifier), {});
  if (!enumerator) return std::unexpected(enumerator.error());
  auto observer = std::make_shared<ChangeObserver>(runtime);
  (*enumerator)->enumerateChanges(observer, anchor);
  auto result = observer->wait();
  (*enumerator)->invalidate();
  return result;
}

std::optional<FileProviderSyncAnchor> currentAnchor(Runtime& runtime, ReplicatedExtension& extension) {
  auto enumerator = extension.enumerator(std::string(NSFileProviderWorkingSetContainerItemIdentifier), {});
  if (!enumerator) return std::nullopt;
  auto once = std::make_shared<Once<std::optional<FileProviderSyncAnchor>>>(runtime);
  (*enumerator)->currentSyncAnchor([once](std::optional<FileProviderSyncAnchor> anchor) { once->set(std::move(anchor)); });
  auto anchor = once->wait(kCallLimit).value_or(std::nullopt);
  (*enumerator)->invalidate();
  return anchor;
}

Looked lookUp(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& identifier, const Watch& watch) {
  auto once = std::make_shared<Once<Looked>>(runtime);
  auto progress = extension.item(identifier, {}, [once](FileProviderItemRef item, std::optional<Error> error) {
    once->set({std::move(item), std::move(error)});
  });
  return once->wait(kCallLimit, watch, progress).value_or(Looked{nullptr, notAnswered()});
}

Result<Fetched> fetch(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& identifier,
                      const FileProviderItemVersion& version, const Watch& watch) {
  auto once = std::make_shared<Once<Result<Fetched>>>(runtime);
  auto progress = extension.fetchContents(
      identifier, version, {}, [once](std::optional<std::string> file, FileProviderItemRef item, std::optional<Error> error) {
        if (error) return once->set(std::unexpected(std::move(*error)));
        if (!file || !item) return once->set(std::unexpected(fileProviderError(NSFileProviderErrorCannotSynchronize)));
        once->set(Fetched{std::move(*file), std::move(item)});
      });
  return once->wait(kTransferLimit, watch, progress).value_or(std::unexpected(notAnswered()));
}

Result<FileProviderItemRef> create(Runtime& runtime, ReplicatedExtension& extension, FileProviderItemRef itemTemplate,
                                   std::optional<std::string> contents, const Watch& watch) {
  auto done = std::make_shared<Changed>(runtime);
  auto progress = extension.createItem(std::move(itemTemplate), 0, std::move(contents), 0, {}, completeInto(done));
  return done->wait(kTransferLimit, watch, progress).value_or(std::unexpected(notAnswered()));
}

Result<FileProviderItemRef> modify(Runtime& runtime, ReplicatedExtension& extension, FileProviderItemRef item,
                                   const FileProviderItemVersion& baseVersion, FileProviderItemFields fields,
                                   std::optional<std::string> contents, const Watch& watch) {
  auto done = std::make_shared<Changed>(runtime);
  auto progress =
      extension.modifyItem(std::move(item), baseVersion, fields, std::move(contents), 0, {}, completeInto(done));
  return done->wait(kTransferLimit, watch, progress).value_or(std::unexpected(notAnswered()));
}

Status remove(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& identifier,
              const FileProviderItemVersion& baseVersion, const Watch& watch) {
  auto done = std::make_shared<Once<Status>>(runtime);
  auto progress = extension.deleteItem(identifier, baseVersion, 0, {}, [done](std::optional<Error> error) {
    if (error)
      done->set(std::unexpected(std::move(*error)));
    else
      done->set({});
  });
  return done->wait(kCallLimit, watch, progress).value_or(std::unexpected(notAnswered()));
}

}  // namespace orvik::extension_calls
