/*
 * Presents an extension that runs in another process as local objects: a lambda encodes each
 * call's arguments for send or sendAndWait, and the answer is decoded for the caller's completion
 * or observer. Handlers come in threes, for events along the way, for the final answer and for a
 * failure to get one; a final answer may itself carry an error, which errorIn picks out. Opening
 * an enumerator waits for its handle, which RemoteEnumerator keeps with the process generation it
 * belongs to and replaces once that generation has changed.
 */
#include "fpd/wire/service_end.h"

#include <mutex>
#include <vector>

#include "fpd/wire/extension_ops.h"
#include "fpd/wire/item_codec.h"

namespace orvik::wire {
namespace {

using Object = simdjson::dom::object;

// Null both when the key is absent and when readItem rejects its value, so a completion can be
// given a null item without an error.
FileProviderItemRef itemIn(Object object, std::string_view key = "item") {
  simdjson::dom::element value;
  if (object[key].get(value) != simdjson::SUCCESS) return nullptr;
  return readItem(value);
}

// An enumerator in the extension process: each call goes to the enumerator
// the process made for the container, made again after a restart.
class RemoteEnumerator final : public FileProviderEnumerator {
 public:
  RemoteEnumerator(std::shared_ptr<RemoteExtension> process, ItemIdentifier container, std::int64_t handle,
                   std::uint64_t generation)
      : process_(std::move(process)), container_(std::move(container)), handle_(handle), generation_(generation) {}

  void invalidate() override {
    auto handle = current();
    // Without a handle there is nothing to invalidate and no observer to tell, so the error ends
    // here.
    if (!handle) return;
    (void)process_->send(
        extension_ops::kInvalidateEnumerator, [&](Writer& w) { w.key("enumerator").integer(*handle); },
        {nullptr, [](Object) {}, [](const Error&) {}});
  }

  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, FileProviderPage page) override {
    // May block for a round trip when the process was restarted. The handlers below capture the
    // observer but not this enumerator, so it may be destroyed while its call is under way.
    auto handle = current();
    if (!handle) return observer->finishEnumeratingWithError(handle.error());
    (void)process_->send(
        extension_ops::kEnumerateItems,
        [&](Writer& w) { w.key("enumerator").integer(*handle).field("page", page); },
        {[observer](Object event) { observer->didEnumerateItems(readItems(event, "items")); },
         [observer](Object done) {
           if (auto error = errorIn(done)) return observer->finishEnumeratingWithError(*error);
           // An answer without "page" reaches the observer as no page, which is distinct from an
           // empty one.
           observer->finishEnumeratingUpToPage(bytes(done, "page"));
         },
         [observer](const Error& error) { observer->finishEnumeratingWithError(error); }});
  }

  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer, FileProviderSyncAnchor anchor) override {
    auto handle = current();
    if (!handle) return observer->finishEnumeratingWithError(handle.error());
    (void)process_->send(
        extension_ops::kEnumerateChanges,
        [&](Writer& w) { w.key("enumerator").integer(*handle).field("anchor", anchor); },
        {[observer](Object event) {
           // One call can bring many events of either kind, each passed on as it comes; an event
           // of another kind is ignored.
           std::string kind = bytes(event, extension_keys::kEvent).value_or("");
           if (kind == extension_keys::kUpdatedEvent) observer->didUpdateItems(readItems(event, "items"));
           if (kind == extension_keys::kDeletedEvent) {
             std::vector<ItemIdentifier> identifiers;
             if (auto ids = array(event, "ids")) {
               for (auto id : *ids) {
                 if (auto text = bytes(id)) identifiers.push_back(std::move(*text));
               }
             }
             observer->didDeleteItemsWithIdentifiers(std::move(identifiers));
           }
         },
         [observer](Object done) {
           if (auto error = errorIn(done)) return observer->finishEnumeratingWithError(*error);
           // A missing anchor becomes an empty one and a missing "moreComing" becomes false, so
           // the observer is still told that the enumeration ended.
           observer->finishEnumeratingChangesUpToSyncAnchor(bytes(done, "anchor").value_or(""),
                                                            boolean(done, "moreComing").value_or(false));
         },
         [observer](const Error& error) { observer->finishEnumeratingWithError(error); }});
  }

  void currentSyncAnchor(SyncAnchorCompletion completion) override {
    auto handle = current();
    // This completion has no room for an error, so a failed handle, a failed call and an answer
    // without an anchor all look the same to the caller.
    if (!handle) return completion(std::nullopt);
    (void)process_->send(
        extension_ops::kCurrentSyncAnchor, [&](Writer& w) { w.key("enumerator").integer(*handle); },
        {nullptr, [completion](Object done) { completion(bytes(done, "anchor")); },
         [completion](const Error&) { completion(std::nullopt); }});
  }

 private:
  // The handle in the running process, making the enumerator there again
  // when the process was restarted since.
  Result<std::int64_t> current() {
    // Held through the round trip below, so that calls arriving together after a restart make one
    // new enumerator: the first asks for it, and the others wait and then find the generation up
    // to date.
    std::lock_guard lock(mutex_);
    // A handle means something only in the process that gave it. With handle 3 from generation 1
    // and the process now at 2, the container is opened again and the new handle is stored with
    // its generation; until the next restart, later calls return that handle without asking.
    if (generation_ == process_->generation()) return handle_;
    std::uint64_t generation = 0;
    auto answer = process_->sendAndWait(
        extension_ops::kEnumerator, [&](Writer& w) { w.field("container", container_); }, &generation);
    // Both fields keep their old values on failure, so the next call finds the generations still
    // different and tries again.
    if (!answer) return std::unexpected(answer.error());
    handle_ = integer(answer->object(), "enumerator").value_or(0);
    // Taken from the call that gave the handle, not from a second look at process_->generation(),
    // which could already count a later restart and make a stale handle seem current.
    generation_ = generation;
    return handle_;
  }

  std::shared_ptr<RemoteExtension> process_;
  // Kept so that the container can be opened again after a restart.
  const ItemIdentifier container_;
  std::mutex mutex_;
  std::int64_t handle_;        // guarded by mutex_
  std::uint64_t generation_;  // guarded by mutex_
};

}  // namespace

// Starts a call's message and leaves its object open: the operation's own fields are added next,
// and finish() then closes it. Call 7 starts with its number, then the operation's name.
Writer callMessage(std::int64_t call, std::string_view op) {
  Writer writer;
  writer.key(extension_keys::kCall).integer(call).field(extension_keys::kOp, op);
  return writer;
}

std::optional<Error> errorIn(Object done) {
  // The presence of an "error" object alone decides; even an empty one counts as an error, with an
  // empty domain and code 0.
  if (auto error = object(done, "error")) return readError(*error);
  return std::nullopt;
}

ProgressRef RemoteExtension::item(const ItemIdentifier& identifier, const FileProviderRequest&,
                                   ItemCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(1);
  // Shared because the answer handler and the failure handler both need the one completion.
  auto completion = std::make_shared<ItemCompletion>(std::move(completionHandler));
  (void)send(
      extension_ops::kItem, [&](Writer& w) { w.field("id", identifier); },
      {nullptr, [completion](Object done) { (*completion)(itemIn(done), errorIn(done)); },
       [completion](const Error& error) { (*completion)(nullptr, error); }},
      progress);
  return progress;
}

ProgressRef RemoteExtension::fetchContents(const ItemIdentifier& identifier,
                                            const std::optional<FileProviderItemVersion>& version,
                                            const FileProviderRequest&, FetchCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(1);
  auto completion = std::make_shared<FetchCompletion>(std::move(completionHandler));
  (void)send(
      extension_ops::kFetchContents,
      [&](Writer& w) {
        w.field("id", identifier);
        // Without a version the key is left out, so the extension can tell that none was asked
        // for.
        if (version) {
          w.key("version");
          writeVersion(w, *version);
        }
      },
      {nullptr,
       [completion](Object done) {
         auto error = errorIn(done);
         // Checked first, so that a failed fetch hands over neither file nor item, even if the
         // answer holds them.
         if (error) return (*completion)(std::nullopt, nullptr, error);
         (*completion)(bytes(done, "file"), itemIn(done), std::nullopt);
       },
       [completion](const Error& error) { (*completion)(std::nullopt, nullptr, error); }},
      progress);
  return progress;
}

namespace {

// The answer handling that createItem and modifyItem share. An error clears the other results;
// otherwise a missing "stillPending" reads as no fields and a missing "shouldFetchContent" as
// false.
RemoteExtension::Handlers changeHandlers(ReplicatedExtension::ItemChangeCompletion completionHandler) {
  auto completion = std::make_shared<ReplicatedExtension::ItemChangeCompletion>(std::move(completionHandler));
  return {nullptr,
          [completion](Object done) {
            auto error = errorIn(done);
            if (error) return (*completion)(nullptr, 0, false, error);
            (*completion)(itemIn(done), static_cast<FileProviderItemFields>(integer(done, "stillPending").value_or(0)),
                          boolean(done, "shouldFetchContent").value_or(false), std::nullopt);
          },
          [completion](const Error& error) { (*completion)(nullptr, 0, false, error); }};
}

}  // namespace

ProgressRef RemoteExtension::createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                                         std::optional<std::string> contents, FileProviderCreateItemOptions options,
                                         const FileProviderRequest&, ItemChangeCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(1);
  (void)send(
      extension_ops::kCreateItem,
      [&](Writer& w) {
        // A null template is left out, since writeItem needs an item to query.
        if (itemTemplate) {
          w.key("template");
          writeItem(w, *itemTemplate);
        }
        w.key("fields").integer(static_cast<std::int64_t>(fields));
        // No contents and empty contents differ on the wire: the first writes no key, the second
        // an empty string.
        if (contents) w.field("contents", *contents);
        w.key("options").integer(static_cast<std::int64_t>(options));
      },
      changeHandlers(std::move(completionHandler)), progress);
  return progress;
}

ProgressRef RemoteExtension::modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                                         FileProviderItemFields changedFields, std::optional<std::string> contents,
                                         FileProviderModifyItemOptions options, const FileProviderRequest&,
                                         ItemChangeCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(1);
  (void)send(
      extension_ops::kModifyItem,
      [&](Writer& w) {
        if (item) {
          w.key("item");
          writeItem(w, *item);
        }
        // Written in every case, unlike the optional version of fetchContents, so a version with
        // two empty halves still crosses as an object.
        w.key("baseVersion");
        writeVersion(w, baseVersion);
        w.key("changedFields").integer(static_cast<std::int64_t>(changedFields));
        if (contents) w.field("contents", *contents);
        w.key("options").integer(static_cast<std::int64_t>(options));
      },
      changeHandlers(std::move(completionHandler)), progress);
  return progress;
}

ProgressRef RemoteExtension::deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                                         FileProviderDeleteItemOptions options, const FileProviderRequest&,
                                         DeleteCompletion completionHandler) {
  auto progress = std::make_shared<Progress>(1);
  // Success is an answer without an "error" object; the completion then gets nothing.
  auto completion = std::make_shared<DeleteCompletion>(std::move(completionHandler));
  (void)send(
      extension_ops::kDeleteItem,
      [&](Writer& w) {
        w.field("id", identifier).key("baseVersion");
        writeVersion(w, baseVersion);
        w.key("options").integer(static_cast<std::int64_t>(options));
      },
      {nullptr, [completion](Object done) { (*completion)(errorIn(done)); },
       [completion](const Error& error) { (*completion)(error); }},
      progress);
  return progress;
}

Result<std::shared_ptr<FileProviderEnumerator>> RemoteExtension::enumerator(const ItemIdentifier& container,
                                                                            const FileProviderRequest&) {
  // Filled in by the call itself, so that handle and generation describe the same process from the
  // start.
  std::uint64_t generation = 0;
  auto answer = sendAndWait(
      extension_ops::kEnumerator, [&](Writer& w) { w.field("container", container); }, &generation);
  if (!answer) return std::unexpected(answer.error());
  std::int64_t handle = integer(answer->object(), "enumerator").value_or(0);
  // The enumerator shares ownership of this extension and keeps it alive, so the extension must
  // itself be held by a shared_ptr when this is called.
  return std::make_shared<RemoteEnumerator>(shared_from_this(), container, handle, generation);
}

}  // namespace orvik::wire
