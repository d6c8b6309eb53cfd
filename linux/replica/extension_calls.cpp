#include "linux/replica/extension_calls.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace orvik::extension_calls {
namespace {

// A value that an extension hands over exactly once; a second call is
// ignored rather than breaking the promise.
template <class T>
class Once {
 public:
  void set(T value) {
    if (!done_.exchange(true)) promise_.set_value(std::move(value));
  }
  // Waits for the value, ticking the watch while it does.
  T wait(const Watch& watch, const ProgressRef& progress) {
    if (watch.tick) {
      auto interval = std::max(watch.interval, std::chrono::milliseconds(1));
      while (future_.wait_for(interval) != std::future_status::ready) watch.tick(progress);
    }
    return future_.get();
  }
  T wait() { return wait(Watch{}, nullptr); }

 private:
  std::atomic<bool> done_{false};
  std::promise<T> promise_;
  std::future<T> future_ = promise_.get_future();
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
    once_.set(Page{std::move(items_), std::move(nextPage)});
  }
  void finishEnumeratingWithError(Error error) override { once_.set(std::unexpected(std::move(error))); }
  Result<Page> wait() { return once_.wait(); }

 private:
  std::mutex mutex_;
  FileProviderItemList items_;
  Once<Result<Page>> once_;
};

class ChangeObserver final : public FileProviderChangeObserver {
 public:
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
    std::lock_guard lock(mutex_);
    changes_.anchor = std::move(anchor);
    changes_.moreComing = moreComing;
    once_.set(std::move(changes_));
  }
  void finishEnumeratingWithError(Error error) override { once_.set(std::unexpected(std::move(error))); }
  Result<ChangeSet> wait() { return once_.wait(); }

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

Result<Page> listPage(FileProviderEnumerator& enumerator, const FileProviderPage& page) {
  auto observer = std::make_shared<PageObserver>();
  enumerator.enumerateItems(observer, page);
  return observer->wait();
}

Result<FileProviderItemList> listAll(ReplicatedExtension& extension, const ItemIdentifier& container) {
  auto enumerator = extension.enumerator(container, FileProviderRequest{});
  if (!enumerator) return std::unexpected(enumerator.error());
  FileProviderItemList all;
  FileProviderPage page(NSFileProviderInitialPageSortedByName);
  for (int pages = 0;; ++pages) {
    if (pages == kMaxPages) {
      (*enumerator)->invalidate();
      return std::unexpected(fileProviderError(-2005));
    }
    auto result = listPage(**enumerator, page);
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

Result<ChangeSet> changesSince(ReplicatedExtension& extension, const FileProviderSyncAnchor& anchor) {
  auto enumerator = extension.enumerator(std::string(NSFileProviderWorkingSetContainerItemIdentifier), {});
  if (!enumerator) return std::unexpected(enumerator.error());
  auto observer = std::make_shared<ChangeObserver>();
  (*enumerator)->enumerateChanges(observer, anchor);
  auto result = observer->wait();
  (*enumerator)->invalidate();
  return result;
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

Looked lookUp(ReplicatedExtension& extension, const ItemIdentifier& identifier) {
  auto once = std::make_shared<Once<Looked>>();
  extension.item(identifier, {}, [once](FileProviderItemRef item, std::optional<Error> error) {
    once->set({std::move(item), std::move(error)});
  });
  return once->wait();
}

Result<Fetched> fetch(ReplicatedExtension& extension, const ItemIdentifier& identifier,
                      const FileProviderItemVersion& version, const Watch& watch) {
  auto once = std::make_shared<Once<Result<Fetched>>>();
  auto progress = extension.fetchContents(
      identifier, version, {}, [once](std::optional<std::string> file, FileProviderItemRef item, std::optional<Error> error) {
        if (error) return once->set(std::unexpected(std::move(*error)));
        if (!file || !item) return once->set(std::unexpected(fileProviderError(-2005)));
        once->set(Fetched{std::move(*file), std::move(item)});
      });
  return once->wait(watch, progress);
}

Result<FileProviderItemRef> create(ReplicatedExtension& extension, FileProviderItemRef itemTemplate,
                                   std::optional<std::string> contents, const Watch& watch) {
  auto done = std::make_shared<Changed>();
  auto progress = extension.createItem(std::move(itemTemplate), 0, std::move(contents), 0, {}, completeInto(done));
  return done->wait(watch, progress);
}

Result<FileProviderItemRef> modify(ReplicatedExtension& extension, FileProviderItemRef item,
                                   const FileProviderItemVersion& baseVersion, FileProviderItemFields fields,
                                   std::optional<std::string> contents, const Watch& watch) {
  auto done = std::make_shared<Changed>();
  auto progress =
      extension.modifyItem(std::move(item), baseVersion, fields, std::move(contents), 0, {}, completeInto(done));
  return done->wait(watch, progress);
}

Status remove(ReplicatedExtension& extension, const ItemIdentifier& identifier,
              const FileProviderItemVersion& baseVersion, const Watch& watch) {
  auto done = std::make_shared<Once<Status>>();
  auto progress = extension.deleteItem(identifier, baseVersion, 0, {}, [done](std::optional<Error> error) {
    if (error)
      done->set(std::unexpected(std::move(*error)));
    else
      done->set({});
  });
  return done->wait(watch, progress);
}

}  // namespace orvik::extension_calls
