#include "extension/enumerator/enumerator.h"

#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "extension/item/item.h"
#include "json/json.h"
#include "protocol/ops.h"
#include "json/utf8.h"

namespace orvik {

namespace {

// The error a job reports when something inside it threw (in practice only
// memory running out): a job must report exactly once and must not let the
// exception reach the queue.
Error jobFailure(const char* what) { return Channel::error(std::nullopt, what); }

// Runs body; if it throws before it has reported (reported is set just before
// each finishing call), reports the failure with fail. Nothing escapes.
template <class Body, class Fail>
void reportOnce(bool& reported, Body body, Fail fail) noexcept {
  const char* what = "the request could not be completed";
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (reported) return;  // the observer's own finishing call threw
  reported = true;
  try {
    fail(what);
  } catch (...) {
  }
}

void listPage(const std::string& container, std::int64_t number, Channel& channel,
              FileProviderEnumerationObserver& observer, bool& reported) {
  JsonObject request{{std::string(protocol::kOp), std::string(protocol::kList)},
                     {std::string(protocol::kId), container},
                     {std::string(protocol::kPage), number}};
  FileProviderItemList items;
  std::optional<FileProviderPage> next;
  {
    // The records become items while the answer is read.
    ItemReader records(protocol::kItems);
    auto answer = channel.call(request, Channel::kDefaultTimeout, &records);
    if (!answer) {
      reported = true;
      observer.finishEnumeratingWithError(std::move(answer.error()));
      return;
    }
    items = records.take();
    if (auto following = json::integer(answer->object(), protocol::kNext)) next = Enumerator::page(*following);
    // The items hold copies; the answer goes before the platform gets them.
  }
  observer.didEnumerateItems(std::move(items));
  reported = true;
  observer.finishEnumeratingUpToPage(std::move(next));
}

void listChanges(const std::string& anchorText, Channel& channel, FileProviderChangeObserver& observer,
                 bool& reported) {
  JsonObject request{{std::string(protocol::kOp), std::string(protocol::kChanges)},
                     {std::string(protocol::kAnchor), anchorText}};
  FileProviderItemList updated;
  std::vector<ItemIdentifier> deleted;
  FileProviderSyncAnchor anchor;
  {
    ItemReader records(protocol::kUpdated);
    auto answer = channel.call(request, Channel::kDefaultTimeout, &records);
    if (!answer) {
      reported = true;
      observer.finishEnumeratingWithError(std::move(answer.error()));
      return;
    }
    updated = records.take();
    auto object = answer->object();
    if (auto ids = json::array(object, protocol::kDeleted)) {
      // All or nothing: one element that is not a string makes the whole
      // list unreadable.
      deleted.reserve(ids->size());
      for (simdjson::dom::element element : *ids) {
        std::string_view id;
        if (element.get_string().get(id)) {
          deleted.clear();
          break;
        }
        deleted.push_back(Item::identifier(id));
      }
    }
    anchor = Enumerator::anchor(json::string(object, protocol::kAnchor).value_or(""));
  }
  if (!updated.empty()) observer.didUpdateItems(std::move(updated));
  if (!deleted.empty()) observer.didDeleteItemsWithIdentifiers(std::move(deleted));
  reported = true;
  // One answer carries every change since the anchor.
  observer.finishEnumeratingChangesUpToSyncAnchor(std::move(anchor), false);
}

void askCurrentAnchor(Channel& channel, const SyncAnchorCompletion& completion, bool& reported) {
  JsonObject request{{std::string(protocol::kOp), std::string(protocol::kAnchor)}};
  std::optional<FileProviderSyncAnchor> anchor;
  {
    auto answer = channel.call(request);
    if (answer) {
      if (auto text = json::string(answer->object(), protocol::kAnchor)) anchor = Enumerator::anchor(*text);
    }
    // A failure is not reported: the platform simply gets no anchor.
  }
  reported = true;
  completion(std::move(anchor));
}

}  // namespace

Enumerator::Enumerator(std::string container, Channel& channel, WorkQueue& queue)
    : container_(std::move(container)), channel_(channel), queue_(queue) {}

void Enumerator::invalidate() {}

void Enumerator::enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, FileProviderPage page) {
  queue_.submit([container = container_, number = pageNumber(page), &channel = channel_,
                 observer = std::move(observer)]() noexcept {
    bool reported = false;
    reportOnce(
        reported, [&] { listPage(container, number, channel, *observer, reported); },
        [&](const char* what) { observer->finishEnumeratingWithError(jobFailure(what)); });
  });
}

void Enumerator::enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                  FileProviderSyncAnchor anchor) {
  queue_.submit([text = anchorText(anchor), &channel = channel_, observer = std::move(observer)]() noexcept {
    bool reported = false;
    reportOnce(
        reported, [&] { listChanges(text, channel, *observer, reported); },
        [&](const char* what) { observer->finishEnumeratingWithError(jobFailure(what)); });
  });
}

void Enumerator::currentSyncAnchor(SyncAnchorCompletion completion) {
  queue_.submit([&channel = channel_, completion = std::move(completion)]() noexcept {
    bool reported = false;
    reportOnce(
        reported, [&] { askCurrentAnchor(channel, completion, reported); },
        [&](const char*) { completion(std::nullopt); });
  });
}

std::int64_t Enumerator::pageNumber(const FileProviderPage& page) {
  if (page == NSFileProviderInitialPageSortedByName || page == NSFileProviderInitialPageSortedByDate) return 0;
  // The cursor is read as text: an optional sign, then ASCII digits only.
  // Reading the bytes directly gives the same result as decoding them as
  // UTF-8 first, because a replacement character is never a digit.
  std::string_view text = page;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Digits of the magnitude with the sign put back, so that the most
  // negative number reads too; a value beyond 64 bits does not read.
  std::string digits;
  digits.reserve(text.size() + 1);
  if (negative) digits.push_back('-');
  digits.append(text);
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return number;
}

FileProviderPage Enumerator::page(std::int64_t number) {
  char buffer[24];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
  return FileProviderPage(buffer, written.ptr);
}

std::string Enumerator::anchorText(const FileProviderSyncAnchor& anchor) { return decodeUtf8Lossy(anchor); }

FileProviderSyncAnchor Enumerator::anchor(std::string_view text) { return FileProviderSyncAnchor(text); }

}  // namespace orvik
