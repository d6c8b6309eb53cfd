// The platform's enumeration protocols: page cursors and sync anchors, the
// observers that receive listings and changes, and the enumerator protocol.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/item.h"

namespace orvik {

// Where a listing stands (NSFileProviderPage): bytes that the enumerator makes
// and the platform hands back for the next page.
using FileProviderPage = ByteString;

// The platform's two pages for the start of a listing, one per sort order the
// platform would like. Their byte values are the platform's; on Linux they
// are these texts, which no page number's decimal text can equal.
inline constexpr std::string_view NSFileProviderInitialPageSortedByName = "NSFileProviderInitialPageSortedByName";
inline constexpr std::string_view NSFileProviderInitialPageSortedByDate = "NSFileProviderInitialPageSortedByDate";

// A point in the history of the store (NSFileProviderSyncAnchor): bytes that
// the enumerator makes and the platform stores and hands back to ask for the
// changes since then.
using FileProviderSyncAnchor = ByteString;

// Receives one page of a listing (NSFileProviderEnumerationObserver).
//
// For each page the enumerator calls either didEnumerateItems then
// finishEnumeratingUpToPage, or finishEnumeratingWithError alone: always
// exactly one finishing call. The calls come from a worker thread, never from
// the thread that asked for the page. The enumerator holds the observer
// (shared ownership) until its finishing call has returned.
class FileProviderEnumerationObserver {
 public:
  virtual ~FileProviderEnumerationObserver() = default;

  virtual void didEnumerateItems(FileProviderItemList items) = 0;
  // nextPage is the cursor of the following page, or nothing when the
  // listing is complete.
  virtual void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

// Receives the changes since a sync anchor (NSFileProviderChangeObserver).
//
// Without an error: didUpdateItems (only when an item changed), then
// didDeleteItemsWithIdentifiers (only when an item was deleted), then
// finishEnumeratingChangesUpToSyncAnchor. With an error:
// finishEnumeratingWithError alone. Always exactly one finishing call, from a
// worker thread; the enumerator holds the observer until it has returned.
class FileProviderChangeObserver {
 public:
  virtual ~FileProviderChangeObserver() = default;

  virtual void didUpdateItems(FileProviderItemList items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

// Receives the current sync anchor, or nothing when there is none to give.
// Called exactly once, from a worker thread.
using SyncAnchorCompletion = std::function<void(std::optional<FileProviderSyncAnchor>)>;

// The platform's enumerator protocol (NSFileProviderEnumerator), for one
// container. Every operation but invalidate returns at once and reports
// later, from a worker thread, to the observer or completion it was given.
// Thread-safe: the platform may call any operation from any thread, also
// while earlier requests are still under way.
class FileProviderEnumerator {
 public:
  virtual ~FileProviderEnumerator() = default;

  // The platform lets the enumerator go. Requests under way still report.
  virtual void invalidate() = 0;
  virtual void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, FileProviderPage page) = 0;
  virtual void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                FileProviderSyncAnchor anchor) = 0;
  virtual void currentSyncAnchor(SyncAnchorCompletion completion) = 0;
};

}  // namespace orvik
