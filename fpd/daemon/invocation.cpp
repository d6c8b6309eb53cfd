/*
 * Runs one "invoke" call against an extension process and turns what the extension reports into a
 * single answer. The operation's name selects a row in one of two tables: enumerations go through
 * enumerate(), which gathers the reports in a CollectingObserver and writes the answer afterwards,
 * and the others through complete(), whose completion writes straight into the answer. In both,
 * the calling thread blocks on a promise that the callback keeps last, and that order is what lets
 * the two share data without a lock. An extension's error becomes an "error" field, while
 * failureAnswer() serves an unknown operation or a completion call whose start failed.
 */
#include "fpd/daemon/invocation.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "fpd/daemon/control_answers.h"
#include "fpd/wire/control_ops.h"
#include "fpd/wire/item_codec.h"
#include "platform/posix/posix_clock.h"

namespace orvik::fpd {
namespace {

using Object = simdjson::dom::object;

// Leaves the key out when there is no error, so that "error" is present exactly when there is one
// to tell of.
void putError(wire::Writer& writer, const std::optional<Error>& error) {
  if (!error) return;
  writer.key("error");
  wire::writeError(writer, *error);
}

void putItem(wire::Writer& writer, const FileProviderItemRef& item) {
  if (!item) return;
  writer.key("item");
  wire::writeItem(writer, *item);
}

// Writes nothing for a call that gave no progress object. The two counts are read one after the
// other while the call may still run, so an interim pair need not belong to one moment.
void putProgress(wire::Writer& writer, const ProgressRef& progress) {
  if (!progress) return;
  writer.key("progress").beginObject().key("total").integer(progress->totalUnitCount());
  writer.key("completed").integer(progress->completedUnitCount()).endObject();
}

std::string text(Object call, std::string_view key) { return wire::bytes(call, key).value_or(""); }

// An absent version and one that cannot be decoded both give a default-constructed version, so the
// extension cannot tell the two apart.
FileProviderItemVersion baseVersion(Object call) {
  simdjson::dom::element value;
  if (call["baseVersion"].get(value) != simdjson::SUCCESS) return {};
  return wire::readVersion(value).value_or(FileProviderItemVersion{});
}

// Observers that collect what an enumerator reports, for one answer.
class CollectingObserver final : public FileProviderEnumerationObserver, public FileProviderChangeObserver {
 public:
  // An enumerator may report several batches before it finishes, so each is appended instead of
  // replacing the last.
  void didEnumerateItems(FileProviderItemList items) override { append(updated, std::move(items)); }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    // Stored before the promise is kept: the waiting thread reads the fields without a lock as
    // soon as it wakes.
    page = std::move(nextPage);
    finished.set_value();
  }
  void didUpdateItems(FileProviderItemList items) override { append(updated, std::move(items)); }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> identifiers) override {
    for (auto& identifier : identifiers) deleted.push_back(std::move(identifier));
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor newAnchor, bool more) override {
    anchor = std::move(newAnchor);
    moreComing = more;
    finished.set_value();
  }
  void finishEnumeratingWithError(Error failed) override {
    // Batches that came before the failure stay in the observer, but enumerate() then answers with
    // the error alone.
    error = std::move(failed);
    finished.set_value();
  }

  // Written by the observer calls, read after `finished`.
  FileProviderItemList updated;
  std::vector<ItemIdentifier> deleted;
  std::optional<FileProviderPage> page;
  std::optional<FileProviderSyncAnchor> anchor;
  bool moreComing = false;
  std::optional<Error> error;
  // Can be kept only once: a second set_value() throws std::future_error. Each operation therefore
  // gets an observer of its own and must end in a single finishing call.
  std::promise<void> finished;

 private:
  static void append(FileProviderItemList& to, FileProviderItemList items) {
    for (auto& item : items) to.push_back(std::move(item));
  }
};

// The platform's request arguments; the extension ignores them.
const FileProviderRequest kRequest{};

// An operation on the enumerator of the call's "container": started with
// the observer, whose finish ends it, and what it found written into the
// answer.
struct Enumeration {
  std::string_view op;
  void (*start)(FileProviderEnumerator& enumerator, Object call, const std::shared_ptr<CollectingObserver>& observer);
  void (*answer)(wire::Writer& writer, const CollectingObserver& observer);
};

// Each row pairs a start with an answer that reads just the fields this start causes to be filled:
// listing fills the items and the page, changes fill the items, deletions, anchor and
// `moreComing`, and the last row only the anchor. A new row must keep to that pairing, and its
// start must lead to `finished` being kept, or enumerate() waits forever.
constexpr Enumeration kEnumerations[] = {
    {wire::invoke_ops::kList,
     [](FileProviderEnumerator& enumerator, Object call, const std::shared_ptr<CollectingObserver>& observer) {
       enumerator.enumerateItems(observer, text(call, "page"));
     },
     [](wire::Writer& writer, const CollectingObserver& observer) {
       writer.key("items");
       wire::writeItems(writer, observer.updated);
       writer.key("page");
       // The key is written even without a next page, as an explicit null, so a client can tell
       // the last page from an answer that carries none.
       observer.page ? writer.string(*observer.page) : writer.null();
     }},
    {wire::invoke_ops::kChanges,
     [](FileProviderEnumerator& enumerator, Object call, const std::shared_ptr<CollectingObserver>& observer) {
       enumerator.enumerateChanges(observer, text(call, "anchor"));
     },
     [](wire::Writer& writer, const CollectingObserver& observer) {
       writer.key("updated");
       wire::writeItems(writer, observer.updated);
       writer.key("deleted").beginArray();
       for (const auto& identifier : observer.deleted) writer.string(identifier);
       // With two updated items, one deletion and more to come, "updated" has two entries,
       // "deleted" one, and "moreComing" is true; the client goes on by passing this anchor in its
       // next call.
       writer.endArray().field("anchor", observer.anchor.value_or("")).field("moreComing", observer.moreComing);
     }},
    {wire::invoke_ops::kAnchor,
     [](FileProviderEnumerator& enumerator, Object, const std::shared_ptr<CollectingObserver>& observer) {
       // This platform call takes a plain callback instead of an observer, so the lambda does the
       // observer's part: it stores the anchor, then keeps the promise. It captures the shared
       // pointer by value to keep the observer alive until it runs.
       enumerator.currentSyncAnchor([observer](std::optional<FileProviderSyncAnchor> anchor) {
         observer->anchor = std::move(anchor);
         observer->finished.set_value();
       });
     },
     [](wire::Writer& writer, const CollectingObserver& observer) {
       writer.key("anchor");
       observer.anchor ? writer.string(*observer.anchor) : writer.null();
     }},
};

// An enumerator that cannot be had is answered with an "error" field in the ordinary answer,
// unlike a failed start in complete(), which replaces the whole answer.
std::string enumerate(ExtensionProcess& process, const Enumeration& enumeration, Object call) {
  auto writer = successWriter();
  auto enumerator = process.enumerator(text(call, "container"), kRequest);
  if (!enumerator) {
    putError(writer, enumerator.error());
    return std::move(writer).finish();
  }
  // Shared ownership, so that an enumerator still holding the observer after this function returns
  // does not hold a dangling pointer.
  auto observer = std::make_shared<CollectingObserver>();
  auto finished = observer->finished.get_future();
  enumeration.start(**enumerator, call, observer);
  finished.wait();
  (*enumerator)->invalidate();
  // Either the error or the results, never both: a partial listing must not pass for a whole one.
  if (observer->error) {
    putError(writer, observer->error);
  } else {
    enumeration.answer(writer, *observer);
  }
  return std::move(writer).finish();
}

// An operation with a completion: started with the answer to write into
// and the promise its completion keeps; gives the call's progress object,
// or the failure that answers the request at once.
struct Completion {
  std::string_view op;
  // The completion that a start hands on holds references to `answer` and `done`, which are locals
  // of complete(); they stay valid because complete() waits for the promise after a successful
  // start.
  Result<ProgressRef> (*start)(ExtensionProcess& process, Object call, wire::Writer& answer, std::promise<void>& done);
};

// Shared by creation and modification, whose completions have the same shape. The promise is kept
// last, because complete() goes on to write into the same answer and then returns, which ends both
// captured references.
ReplicatedExtension::ItemChangeCompletion changeCompletion(wire::Writer& answer, std::promise<void>& done) {
  return [&answer, &done](FileProviderItemRef item, FileProviderItemFields pending, bool refetch,
                          std::optional<Error> error) {
    putItem(answer, item);
    // The fields still pending travel as the raw number of the bit set, the same form in which
    // fieldsOf() reads them from a call.
    answer.key("stillPending").integer(static_cast<std::int64_t>(pending)).field("shouldFetchContent", refetch);
    putError(answer, error);
    done.set_value();
  };
}

// The item of a creation or modification, which it cannot go without.
Result<FileProviderItemRef> itemOf(Object call, std::string_view op) {
  simdjson::dom::element value;
  FileProviderItemRef item;
  // A missing item and one that cannot be read both leave `item` null and so end in the same
  // protocol error, before the extension is called.
  if (call["item"].get(value) == simdjson::SUCCESS) item = wire::readItem(value);
  if (!item) return std::unexpected(wire::protocolError(std::string(op) + " without its item"));
  return item;
}

// Without "fields" no bit is set. The number is cast as it comes, so bits that name no known field
// reach the extension too.
FileProviderItemFields fieldsOf(Object call) {
  return static_cast<FileProviderItemFields>(wire::integer(call, "fields").value_or(0));
}

constexpr Completion kCompletions[] = {
    {wire::invoke_ops::kItem,
     [](ExtensionProcess& process, Object call, wire::Writer& answer, std::promise<void>& done) -> Result<ProgressRef> {
       return process.item(text(call, "id"), kRequest,
                           [&answer, &done](FileProviderItemRef item, std::optional<Error> error) {
                             putItem(answer, item);
                             putError(answer, error);
                             done.set_value();
                           });
     }},
    {wire::invoke_ops::kFetch,
     [](ExtensionProcess& process, Object call, wire::Writer& answer, std::promise<void>& done) -> Result<ProgressRef> {
       std::optional<FileProviderItemVersion> version;
       simdjson::dom::element value;
       // Kept optional, unlike baseVersion(): a call without a version asks for the contents
       // without naming one, and the extension sees that difference.
       if (call["version"].get(value) == simdjson::SUCCESS) version = wire::readVersion(value);
       return process.fetchContents(
           text(call, "id"), version, kRequest,
           [&answer, &done](std::optional<std::string> file, FileProviderItemRef item, std::optional<Error> error) {
             if (file) answer.field("file", *file);
             putItem(answer, item);
             putError(answer, error);
             done.set_value();
           });
     }},
    {wire::invoke_ops::kCreate,
     [](ExtensionProcess& process, Object call, wire::Writer& answer, std::promise<void>& done) -> Result<ProgressRef> {
       auto item = itemOf(call, wire::invoke_ops::kCreate);
       if (!item) return std::unexpected(item.error());
       // The contents are passed on as an optional, without a fallback, so that a call that
       // carries none stays distinct from one that carries empty ones.
       return process.createItem(*item, fieldsOf(call), wire::bytes(call, "contents"), 0, kRequest,
                                 changeCompletion(answer, done));
     }},
    {wire::invoke_ops::kModify,
     [](ExtensionProcess& process, Object call, wire::Writer& answer, std::promise<void>& done) -> Result<ProgressRef> {
       auto item = itemOf(call, wire::invoke_ops::kModify);
       if (!item) return std::unexpected(item.error());
       return process.modifyItem(*item, baseVersion(call), fieldsOf(call), wire::bytes(call, "contents"), 0, kRequest,
                                 changeCompletion(answer, done));
     }},
    {wire::invoke_ops::kDelete,
     [](ExtensionProcess& process, Object call, wire::Writer& answer, std::promise<void>& done) -> Result<ProgressRef> {
       return process.deleteItem(text(call, "id"), baseVersion(call), 0, kRequest,
                                 [&answer, &done](std::optional<Error> error) {
                                   putError(answer, error);
                                   done.set_value();
                                 });
     }},
};

// The answer is written once the completion came and the progress object
// is done.
std::string complete(ExtensionProcess& process, const Completion& completion, Object call, bool reportProgress,
                     const Report& report) {
  auto writer = successWriter();
  std::promise<void> completed;
  auto finished = completed.get_future();
  auto progress = completion.start(process, call, writer, completed);
  // Nothing written into `writer` so far is used here; the failure gets an answer of its own.
  if (!progress) return failureAnswer(progress.error());
  // A long download or upload shows how it goes, once a second.
  reportProgress = reportProgress && *progress != nullptr;
  const auto began = realClock().now();
  // Each timeout is a chance to report, not a limit. A call that takes 2.5 seconds times out
  // twice, giving reports at about 1 and 2 seconds, and the third wait ends when the promise is
  // kept. Without reporting, the loop merely goes on waiting.
  while (finished.wait_for(std::chrono::seconds(1)) == std::future_status::timeout) {
    if (!reportProgress) continue;
    // A writer of its own, because the completion may be writing into `writer` on another thread
    // at this moment.
    wire::Writer interim;
    putProgress(interim, *progress);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(realClock().now() - began);
    interim.key("seconds").integer(static_cast<std::int64_t>(seconds.count()));
    // A client that stopped reading gets no more of them (a message cut
    // short would garble the answer after it).
    reportProgress = report(std::move(interim).finish());
  }
  // The completion may come before the progress object has reached its end. Waiting here makes the
  // counts below the final ones, and since the promise has been kept, this thread has the answer
  // to itself.
  process.waitForProgress(*progress);
  putProgress(writer, *progress);
  return std::move(writer).finish();
}

}  // namespace

// The names in the two tables must not overlap, since enumerations are searched first and would
// hide a completion of the same name. Only completions get `reportProgress` and `report`; an
// enumeration has no progress object to show.
std::string invoke(ExtensionProcess& process, Object call, bool reportProgress, const Report& report) {
  std::string op = text(call, "op");
  for (const Enumeration& enumeration : kEnumerations) {
    if (enumeration.op == op) return enumerate(process, enumeration, call);
  }
  for (const Completion& completion : kCompletions) {
    if (completion.op == op) return complete(process, completion, call, reportProgress, report);
  }
  return failureAnswer(wire::protocolError("unknown operation \"" + op + "\""));
}

}  // namespace orvik::fpd
