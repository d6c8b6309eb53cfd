#include "fpd/replica/crawler.h"

#include <string>
#include <utility>

#include "extension/calls/extension_calls.h"
#include "fpd/replica/errors.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica {

// A folder being listed, page by page.
struct Crawler::Crawl {
  PagedListing listing;  // the folder, the report and what the pages named so far
  std::shared_ptr<FileProviderEnumerator> enumerator;
  FileProviderPage page = FileProviderPage(NSFileProviderInitialPageSortedByName);
  std::uint64_t changesApplied = 0;  // SharedReplica::changesApplied when the listing began
  int pages = 0;
  int restarts = 0;
};

Crawler::Crawler(SharedReplica& replica, Reconciler& reconciler) : replica_(replica), reconciler_(reconciler) {}
Crawler::~Crawler() {
  if (!crawl_) return;
  std::lock_guard lock(replica_.mutex);
  replica_.endReport(crawl_->listing.mark);
}

bool Crawler::startNext(bool keptOnly) {
  auto& store = replica_.store();
  ReplicaItem folder;
  for (;;) {
    if (frontier_.empty()) {
      // The folders not listed yet, breadth first from the root: a walk
      // over the listed folders, made again only after something changed.
      std::lock_guard lock(replica_.mutex);
      if (!replica_.frontierStale) return false;
      replica_.frontierStale = false;
      // Each folder of the walk with whether it is kept (by itself or a
      // folder above it).
      auto root = store.byIno(replica_.rootIno());
      bool rootKept = root && *root && (*root)->residency == Residency::kKept;
      std::deque<std::pair<ItemIdentifier, bool>> walk{{std::string(NSFileProviderRootContainerItemIdentifier), rootKept}};
      while (!walk.empty()) {
        auto [id, kept] = std::move(walk.front());
        walk.pop_front();
        auto children = store.children(id);
        if (!children) {
          replica_.frontierStale = true;
          return false;
        }
        for (const auto& child : *children) {
          if (!child.folder || child.state != ItemState::kSynced) continue;
          bool childKept = kept || child.residency == Residency::kKept;
          if (child.listed)
            walk.emplace_back(child.id, childKept);
          else if (!keptOnly || childKept)
            frontier_.push_back(child.ino);
        }
      }
      if (frontier_.empty()) return false;
    }
    std::int64_t ino = frontier_.front();
    frontier_.pop_front();
    std::lock_guard lock(replica_.mutex);
    auto row = store.byIno(ino);
    if (!row || !*row) continue;
    if (!(*row)->folder || (*row)->listed || (*row)->state != ItemState::kSynced) continue;
    folder = std::move(**row);
    break;
  }
  auto enumerator = replica_.extension()->enumerator(folder.id, {});
  if (!enumerator) {
    std::lock_guard lock(replica_.mutex);
    frontier_.push_front(folder.ino);
    return false;
  }
  crawl_ = std::make_unique<Crawl>();
  crawl_->listing.folder = std::move(folder);
  crawl_->enumerator = std::move(*enumerator);
  std::lock_guard lock(replica_.mutex);
  crawl_->changesApplied = replica_.changesApplied;
  crawl_->listing.mark = replica_.beginReport();
  return true;
}

bool Crawler::step(bool keptOnly) {
  if (!crawl_ && !startNext(keptOnly)) return false;
  auto& store = replica_.store();
  auto result = extension_calls::listPage(replica_.runtime(), *crawl_->enumerator, crawl_->page);
  if (!result) {
    std::unique_ptr<Crawl> crawl = std::move(crawl_);
    crawl->enumerator->invalidate();
    std::lock_guard lock(replica_.mutex);
    replica_.endReport(crawl->listing.mark);
    if (isFileProvider(result.error(), NSFileProviderErrorNoSuchItem)) {
      // Not a folder made again meanwhile under a new identifier (its ino
      // stays): the host has that one.
      auto row = store.byIno(crawl->listing.folder.ino);
      if (row && *row && (*row)->id == crawl->listing.folder.id && !replica_.busy(**row))
        replica_.logIfFailed(reconciler_.dropRemote(**row), "drop a folder the host no longer has");
      return true;
    }
    // Listed again on a later round, from its first page.
    frontier_.push_front(crawl->listing.folder.ino);
    return false;
  }
  bool last = !result->next || ++crawl_->pages >= extension_calls::kMaxPages;
  std::unique_lock lock(replica_.mutex);
  if (replica_.changesApplied != crawl_->changesApplied && crawl_->restarts < 2) {
    // Changes applied meanwhile may be newer than this page, and may have
    // brought items to places the pages before had passed: listed once more
    // from the first page.
    crawl_->restarts += 1;
    crawl_->changesApplied = replica_.changesApplied;
    replica_.endReport(crawl_->listing.mark);
    crawl_->listing = PagedListing{std::move(crawl_->listing.folder), replica_.beginReport()};
    crawl_->page = FileProviderPage(NSFileProviderInitialPageSortedByName);
    crawl_->pages = 0;
    return true;
  }
  // Each page goes into the replica as it comes; a folder removed, listed
  // by a look at it or changed here meanwhile is left to that.
  auto row = store.byIno(crawl_->listing.folder.ino);
  bool crawlable = row && *row && !(*row)->listed && (*row)->state == ItemState::kSynced;
  if (crawlable && !last) {
    if (reconciler_.takePage(crawl_->listing, result->items)) {
      crawl_->page = std::move(*result->next);
      return true;
    }
  }
  std::unique_ptr<Crawl> crawl = std::move(crawl_);
  crawl->enumerator->invalidate();
  bool done = !crawlable;
  if (crawlable && last && reconciler_.finishListing(crawl->listing, result->items)) {
    done = true;
    auto children = store.children(crawl->listing.folder.id);
    if (children)
      for (const auto& child : *children)
        if (child.folder && !child.listed && child.state == ItemState::kSynced) frontier_.push_back(child.ino);
  }
  replica_.endReport(crawl->listing.mark);
  lock.unlock();
  reconciler_.settleMissing(crawl->listing.folder.id, crawl->listing.missing);
  noteFreedMemory(crawl->listing.items);
  returnFreedMemory();
  return done;
}

}  // namespace orvik::replica
