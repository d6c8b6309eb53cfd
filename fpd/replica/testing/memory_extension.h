// A replicated extension over a small store in memory, for the tests of the
// replica and the FUSE folder: it pages listings, keeps a change log with
// anchors that can expire, serves downloads as files, records every call and
// can be made unreachable.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/thread_pool.h"
#include "platform/replicated_extension.h"

namespace orvik::replica::testing {

class MemoryExtension final : public ReplicatedExtension, public std::enable_shared_from_this<MemoryExtension> {
 public:
  struct Entry {
    ItemIdentifier parent;
    std::string name;
    bool folder = false;
    std::string contents;
    std::int64_t version = 1;
  };

  // scratch: a directory for the files that downloads hand over.
  explicit MemoryExtension(std::string scratch);
  ~MemoryExtension() override;

  // The host's side of the store. Every change goes into the change log.
  ItemIdentifier addFolder(const ItemIdentifier& parent, const std::string& name);
  ItemIdentifier addFile(const ItemIdentifier& parent, const std::string& name, const std::string& contents);
  void setContents(const ItemIdentifier& id, const std::string& contents);
  // Moves or renames an item, as another client would.
  void moveItem(const ItemIdentifier& id, const ItemIdentifier& parent, const std::string& name);
  // Removes the item and everything below it. The change log names each of
  // them, or with onlyTop the item alone, as some hosts report a deleted
  // folder.
  void removeItem(const ItemIdentifier& id, bool onlyTop = false);
  // The entry at a slash-separated path from the root, if any.
  [[nodiscard]] std::optional<Entry> at(const std::string& path);
  [[nodiscard]] std::optional<ItemIdentifier> idAt(const std::string& path);
  [[nodiscard]] std::vector<std::string> namesIn(const ItemIdentifier& parent);

  // Behaviour.
  void setReachable(bool reachable);
  void setLazy(bool lazy);
  void setPageSize(std::size_t size);
  void expireAnchors();      // every anchor handed out so far expires
  // Deletions are refused, with deletionRejected or the error given.
  void rejectDeletes(bool reject, std::optional<Error> error = std::nullopt);
  void setQuotaExceeded(bool exceeded);
  // Creations and renames to this name are refused with the error (none:
  // no longer).
  void refuseName(const std::string& name, std::optional<Error> error);
  // The next `count` changes (create, modify, delete) are refused with the
  // error before they reach the store.
  void refuseChanges(Error error, int count);
  // The next `count` changes are made in the store, but answered with
  // "server unreachable": a host that died after committing.
  void loseAnswers(int count);
  // The next `count` downloads fail with "server unreachable".
  void failFetches(int count);
  // The next `count` listings of a folder fail with "server unreachable".
  void failListings(int count);
  // The next `count` lookups of an item (other than the root) fail with
  // "server unreachable".
  void failLookups(int count);
  // While held, every change (create, modify, delete) waits after it was
  // recorded, as on a host that takes its time to answer.
  void hold(bool held);
  // While held, a creation is made in the store (and shows in its change
  // sets) but its answer waits, as from a host that commits before it
  // answers.
  void holdCreationAnswers(bool held);
  // A folder's creation under a name a folder has already is answered with
  // that folder, as by a host that takes a creation sent twice for one,
  // rather than refused as a collision.
  void takeFolderCreationsByName(bool take);
  // While held, downloads wait after they were recorded.
  void holdFetches(bool held);
  // While held, pages of listings wait after they were recorded, as from a
  // host that takes the request and does not answer.
  void holdListings(bool held);
  // While held, a change set is made when it is asked for but handed over
  // only once released, as by a host whose answer takes a while to come.
  void holdChanges(bool held);

  // The calls received, one text each: "list <container> <page>",
  // "changes <anchor>", "anchor", "item <id>", "fetch <id>",
  // "create <parent> <name> folder|file", "modify <id> <fields> base=<version>",
  // "delete <id> base=<version>".
  [[nodiscard]] std::vector<std::string> calls();
  void clearCalls();
  [[nodiscard]] std::size_t count(const std::string& prefix);

  // ReplicatedExtension.
  void invalidate() override {}
  ProgressRef item(const ItemIdentifier& identifier, const FileProviderRequest& request,
                   ItemCompletion completionHandler) override;
  ProgressRef fetchContents(const ItemIdentifier& identifier, const std::optional<FileProviderItemVersion>& version,
                            const FileProviderRequest& request, FetchCompletion completionHandler) override;
  ProgressRef createItem(FileProviderItemRef itemTemplate, FileProviderItemFields fields,
                         std::optional<std::string> contents, FileProviderCreateItemOptions options,
                         const FileProviderRequest& request, ItemChangeCompletion completionHandler) override;
  ProgressRef modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                         FileProviderItemFields changedFields, std::optional<std::string> contents,
                         FileProviderModifyItemOptions options, const FileProviderRequest& request,
                         ItemChangeCompletion completionHandler) override;
  ProgressRef deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                         FileProviderDeleteItemOptions options, const FileProviderRequest& request,
                         DeleteCompletion completionHandler) override;
  [[nodiscard]] Result<std::shared_ptr<FileProviderEnumerator>> enumerator(const ItemIdentifier& container,
                                                                           const FileProviderRequest& request) override;

  // Used by the enumerator. Under no lock.
  void listPage(const ItemIdentifier& container, const FileProviderPage& page,
                const std::shared_ptr<FileProviderEnumerationObserver>& observer);
  void changesSince(const FileProviderSyncAnchor& anchor, const std::shared_ptr<FileProviderChangeObserver>& observer);
  void anchorNow(SyncAnchorCompletion completion);

 private:
  // Sets one of the holds and wakes whoever waits on the holds.
  void setHold(bool& flag, bool held);
  // Under mutex_.
  FileProviderItemRef record(const ItemIdentifier& id) const;
  void logChange(const ItemIdentifier& id);
  bool nameTaken(const ItemIdentifier& parent, const std::string& name, const ItemIdentifier& except) const;
  std::optional<Error> unreachable();
  // Under mutex_: the refusal for the next change, if one is due.
  std::optional<Error> refusal();
  // Under mutex_: whether the answer of a change just made is lost.
  bool answerLost();
  void waitWhileHeld(std::unique_lock<std::mutex>& lock);

  const std::string scratch_;
  std::mutex mutex_;
  std::map<ItemIdentifier, Entry> entries_;
  std::vector<std::pair<std::int64_t, ItemIdentifier>> log_;  // (seq, id); an id no longer in entries_ was deleted
  std::int64_t seq_ = 0;
  std::int64_t generation_ = 0;  // anchors of an older generation have expired
  std::int64_t nextId_ = 1;
  std::int64_t fetches_ = 0;
  std::size_t pageSize_ = 100;
  bool reachable_ = true;
  bool lazy_ = false;
  bool rejectDeletes_ = false;
  std::optional<Error> deleteRefusal_;
  bool quotaExceeded_ = false;
  bool held_ = false;
  bool creationAnswersHeld_ = false;
  bool foldersTakenByName_ = false;
  std::map<std::string, Error> refusedNames_;
  std::optional<Error> refusal_;
  int refusals_ = 0;
  int lostAnswers_ = 0;
  int failedFetches_ = 0;
  int failedListings_ = 0;
  int failedLookups_ = 0;
  bool fetchesHeld_ = false;
  bool listingsHeld_ = false;
  bool changesHeld_ = false;
  std::condition_variable released_;
  std::vector<std::string> calls_;
  ThreadPool pool_;  // last: destroyed first, so its jobs finish while the rest still stands
};

}  // namespace orvik::replica::testing
