// Enumerator: the listing of one container page by page, the changes since a
// sync anchor and the current anchor, each asked of the host as one job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "extension/channel/channel.h"
#include "platform/enumeration.h"
#include "platform/work_queue.h"

namespace orvik {

// The enumerator of one container (the host id of a folder, "" for the root
// and "*" for the working set). The platform gets one for each container it
// asks about and may use it for any number of pages, also at once.
//
// Each request becomes one job on the work queue: the job sends one request
// through the channel (with its default time-out), reads the answer leniently
// and reports to its observer or completion exactly once, from the queue's
// thread. The enumerator keeps no paging state: where a listing stands
// travels in the page cursor. The changes and the current anchor are
// domain-wide and do not use the container.
//
// Immutable after construction; thread-safe. A job copies what it needs, so
// the enumerator itself may go while jobs are under way.
// REQUIRES: channel and queue outlive every job the enumerator submitted.
class Enumerator final : public FileProviderEnumerator {
 public:
  Enumerator(std::string container, Channel& channel, WorkQueue& queue);

  [[nodiscard]] const std::string& container() const { return container_; }

  // Does nothing: requests under way run to their end and still report.
  void invalidate() override;

  // {"op":"list","id":container,"page":n}. The observer gets
  // didEnumerateItems (also with no items) and then finishEnumeratingUpToPage
  // with the cursor of the answer's integer "next", or with no page when
  // there is none; or, when the call fails, finishEnumeratingWithError alone.
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, FileProviderPage page) override;

  // {"op":"changes","anchor":text}. The observer gets didUpdateItems when
  // "updated" holds records, didDeleteItemsWithIdentifiers when "deleted" is
  // an array of strings only, then the answer's "anchor" (empty without one)
  // with more-coming false; or, when the call fails, the error alone.
  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                        FileProviderSyncAnchor anchor) override;

  // {"op":"anchor"}. The completion gets the answer's string "anchor", or
  // nothing when there is none or the call fails; the error is dropped.
  void currentSyncAnchor(SyncAnchorCompletion completion) override;

  // Page cursors. Both initial pages mean page 0; a cursor of ours is the
  // page number's decimal text. Anything else (no digits, white space, other
  // characters, a number beyond 64 bits) means page 0 as well, which starts
  // the listing again.
  [[nodiscard]] static std::int64_t pageNumber(const FileProviderPage& page);
  [[nodiscard]] static FileProviderPage page(std::int64_t number);

  // Sync anchors: the UTF-8 bytes of the host's anchor text, and back, with
  // U+FFFD for each malformed sequence of bytes that are not UTF-8.
  [[nodiscard]] static std::string anchorText(const FileProviderSyncAnchor& anchor);
  [[nodiscard]] static FileProviderSyncAnchor anchor(std::string_view text);

 private:
  const std::string container_;
  Channel& channel_;
  WorkQueue& queue_;
};

}  // namespace orvik
