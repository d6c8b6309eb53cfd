/*
 * Plays the File Provider host from a map of entries in memory, with switches that hold, refuse or
 * lose its answers. Requests and enumerations run as jobs on one pool: each job notes its call,
 * waits while a hold applies to it, checks the faults a test has set, then reads or changes the
 * entries and answers. One mutex guards the entries, the switches and the call list, and it is
 * released before each answer, so a completion may call back in. Changes go to a numbered log,
 * from which sync anchors and change listings are made.
 */
#include "fpd/replica/testing/memory_extension.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "fpd/wire/item_codec.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica::testing {
namespace {

const ItemIdentifier kRoot(NSFileProviderRootContainerItemIdentifier);

// The whole text has to be a number: "12" gives 12, while "12x", an empty text or a number too
// large gives otherwise. A minus sign is accepted, so callers deal with negative values
// themselves.
std::int64_t number(std::string_view text, std::int64_t otherwise) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return otherwise;
  return value;
}

// Opening at the end makes tellg() the size. An empty file gives an empty string; nullopt means it
// could not be opened or read in full.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in) return std::nullopt;
  return text;
}

// Holds no listing state of its own: each request becomes a job on the extension's pool, and the
// position travels in the page or anchor. The shared pointer keeps the extension, and with it the
// pool behind queue_, alive as long as the enumerator.
class MemoryEnumerator final : public FileProviderEnumerator {
 public:
  MemoryEnumerator(std::shared_ptr<MemoryExtension> extension, ItemIdentifier container, WorkQueue& queue)
      : extension_(std::move(extension)), container_(std::move(container)), queue_(queue) {}
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, FileProviderPage page) override {
    // Jobs hold the extension by pointer: it drains its pool before it goes,
    // and a job must never be the one to destroy it (and its pool).
    queue_.submit([extension = extension_.get(), container = container_, observer, page] {
      extension->listPage(container, page, observer);
    });
  }
  // The container is not passed on: changes are reported for the whole tree, whichever container
  // the enumerator was made for.
  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer, FileProviderSyncAnchor anchor) override {
    queue_.submit([extension = extension_.get(), observer, anchor] { extension->changesSince(anchor, observer); });
  }
  void currentSyncAnchor(SyncAnchorCompletion completion) override {
    queue_.submit([extension = extension_.get(), completion] { extension->anchorNow(completion); });
  }

 private:
  std::shared_ptr<MemoryExtension> extension_;
  ItemIdentifier container_;
  WorkQueue& queue_;
};

}  // namespace

MemoryExtension::MemoryExtension(std::string scratch) : scratch_(std::move(scratch)) {}
MemoryExtension::~MemoryExtension() = default;

// Ids are decimal numbers taken from a counter, so they are not used twice. The parent is not
// checked, and the new entry starts at version 1.
ItemIdentifier MemoryExtension::addFolder(const ItemIdentifier& parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  ItemIdentifier id = std::to_string(nextId_++);
  entries_[id] = Entry{parent, name, true, {}, 1};
  logChange(id);
  return id;
}

ItemIdentifier MemoryExtension::addFile(const ItemIdentifier& parent, const std::string& name,
                                        const std::string& contents) {
  std::lock_guard lock(mutex_);
  ItemIdentifier id = std::to_string(nextId_++);
  entries_[id] = Entry{parent, name, false, contents, 1};
  logChange(id);
  return id;
}

// Raises the version, so a change or deletion that the engine sends with the earlier version as
// its base counts as out of date. An unknown id throws std::out_of_range, here and in moveItem.
void MemoryExtension::setContents(const ItemIdentifier& id, const std::string& contents) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_.at(id);
  entry.contents = contents;
  ++entry.version;
  logChange(id);
}

// The content version stays as it is, so a pending upload on the same base does not become a
// conflict; only the second part of the item's version, which has parent and name in it, changes.
void MemoryExtension::moveItem(const ItemIdentifier& id, const ItemIdentifier& parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_.at(id);
  entry.parent = parent;
  entry.name = name;
  logChange(id);
}

// Removes the item with everything below it. With onlyTop the descendants vanish without a log
// entry, so a change listing names just the top item and the receiver has to work out the rest.
void MemoryExtension::removeItem(const ItemIdentifier& id, bool onlyTop) {
  std::lock_guard lock(mutex_);
  std::vector<ItemIdentifier> doomed{id};
  // The list grows while it is walked: children found for one entry are appended and searched in
  // their turn. An index is used because push_back may move the elements and would break
  // iterators.
  for (std::size_t i = 0; i < doomed.size(); ++i)
    for (const auto& [child, entry] : entries_)
      if (entry.parent == doomed[i]) doomed.push_back(child);
  for (const auto& gone : doomed) {
    entries_.erase(gone);
    if (!onlyTop || gone == id) logChange(gone);
  }
}

// Walks down from the root one name at a time. Empty parts are skipped, so "", "/" and "a//b" are
// valid, and the first two give the root.
std::optional<ItemIdentifier> MemoryExtension::idAt(const std::string& path) {
  std::lock_guard lock(mutex_);
  ItemIdentifier at = kRoot;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return e.second.parent == at && e.second.name == part; });
    if (it == entries_.end()) return std::nullopt;
    at = it->first;
  }
  return at;
}

// idAt() takes the mutex itself and the mutex is not recursive, so the lock comes after it; the
// entry may be gone by then, hence the second check. The root has an id but no entry, so its path
// gives nullopt.
std::optional<MemoryExtension::Entry> MemoryExtension::at(const std::string& path) {
  auto id = idAt(path);
  std::lock_guard lock(mutex_);
  if (!id || !entries_.contains(*id)) return std::nullopt;
  return entries_.at(*id);
}

std::vector<std::string> MemoryExtension::namesIn(const ItemIdentifier& parent) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [id, entry] : entries_)
    if (entry.parent == parent) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

void MemoryExtension::setReachable(bool reachable) {
  std::lock_guard lock(mutex_);
  reachable_ = reachable;
}
void MemoryExtension::setLazy(bool lazy) {
  std::lock_guard lock(mutex_);
  lazy_ = lazy;
}
// Must be 1 or more: with 0 the pages of a folder that has children would be empty and each would
// announce another.
void MemoryExtension::setPageSize(std::size_t size) {
  std::lock_guard lock(mutex_);
  pageSize_ = size;
}
// Anchors begin with the generation, so those handed out before stop matching: after a step from 1
// to 2, "1:5" is answered as expired.
void MemoryExtension::expireAnchors() {
  std::lock_guard lock(mutex_);
  ++generation_;
}
void MemoryExtension::rejectDeletes(bool reject, std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  rejectDeletes_ = reject;
  deleteRefusal_ = std::move(error);
}
// The flag changes under the mutex so that a waiting job can't miss it between its check and its
// sleep. All waiters are woken because the different holds share one condition variable; each
// checks its own flag again.
void MemoryExtension::setHold(bool& flag, bool held) {
  {
    std::lock_guard lock(mutex_);
    flag = held;
  }
  released_.notify_all();
}
// Stops creations, modifications and deletions before they look at any fault or entry, so what a
// test sets up during the hold applies to them once they are let go.
void MemoryExtension::hold(bool held) { setHold(held_, held); }
// Here the item already exists and is in the change log; only the answer waits. A test can thus
// let the change listing overtake the answer.
void MemoryExtension::holdCreationAnswers(bool held) { setHold(creationAnswersHeld_, held); }
void MemoryExtension::takeFolderCreationsByName(bool take) {
  std::lock_guard lock(mutex_);
  foldersTakenByName_ = take;
}
void MemoryExtension::holdFetches(bool held) { setHold(fetchesHeld_, held); }
void MemoryExtension::refuseName(const std::string& name, std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  if (error)
    refusedNames_.insert_or_assign(name, *error);
  else
    refusedNames_.erase(name);
}
// Counts down over creations, modifications and deletions together: with 2, the next two to get
// this far are refused and the third goes through. A call turned away as unreachable does not use
// one up.
void MemoryExtension::refuseChanges(Error error, int count) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
  refusals_ = count;
}
void MemoryExtension::loseAnswers(int count) {
  std::lock_guard lock(mutex_);
  lostAnswers_ = count;
}
void MemoryExtension::failFetches(int count) {
  std::lock_guard lock(mutex_);
  failedFetches_ = count;
}
void MemoryExtension::failListings(int count) {
  std::lock_guard lock(mutex_);
  failedListings_ = count;
}
void MemoryExtension::failLookups(int count) {
  std::lock_guard lock(mutex_);
  failedLookups_ = count;
}
// Uses up one refusal, so it is called once per request and with the mutex held.
std::optional<Error> MemoryExtension::refusal() {
  if (refusals_ <= 0) return std::nullopt;
  --refusals_;
  return refusal_;
}
// Called with the mutex held, once a change is sure to succeed. The change stays in force while
// the caller hears that the server was unreachable, so a repeated creation finds its own item in
// the way.
bool MemoryExtension::answerLost() {
  if (lostAnswers_ <= 0) return false;
  --lostAnswers_;
  return true;
}
void MemoryExtension::holdListings(bool held) { setHold(listingsHeld_, held); }
void MemoryExtension::holdChanges(bool held) { setHold(changesHeld_, held); }
// The wait releases the mutex, so other calls may change the entries meanwhile. Look up iterators
// and references after it, not before.
void MemoryExtension::waitWhileHeld(std::unique_lock<std::mutex>& lock) {
  released_.wait(lock, [this] { return !held_; });
}
void MemoryExtension::setQuotaExceeded(bool exceeded) {
  std::lock_guard lock(mutex_);
  quotaExceeded_ = exceeded;
}

std::vector<std::string> MemoryExtension::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}
void MemoryExtension::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}
// A plain prefix match, so "fetch 1" counts "fetch 12" too; for a call with more text after the
// id, such as a deletion, end the prefix with a space.
std::size_t MemoryExtension::count(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// Needs the mutex held and an id that is the root or in entries_; any other throws. The root is
// made up here, and since the other items inherit their policy, lazy_ on the root decides for the
// whole tree.
FileProviderItemRef MemoryExtension::record(const ItemIdentifier& id) const {
  auto item = std::make_shared<wire::WireItem>();
  item->identifier = id;
  item->caps = 47;
  if (id == kRoot) {
    item->parent = kRoot;
    item->type = UTType::folder();
    item->version = FileProviderItemVersion{};
    item->policy = lazy_ ? FileProviderContentPolicy::downloadLazily
                         : FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded;
    return item;
  }
  const Entry& entry = entries_.at(id);
  item->parent = entry.parent;
  item->name = entry.name;
  item->type = entry.folder ? UTType::folder() : UTType::data();
  std::string version = std::to_string(entry.version);
  // At version 3, a.txt in folder 7 gets "3" as its content version and "3|7|a.txt" as the other
  // part, so a rename or move shows without looking like new contents.
  item->version = FileProviderItemVersion{version, version + "|" + entry.parent + "|" + entry.name};
  if (!entry.folder) item->size = static_cast<std::int64_t>(entry.contents.size());
  item->policy = FileProviderContentPolicy::inherited;
  return item;
}

// Called with the mutex held. The numbers only rise, and changesSince relies on that to pick what
// is newer than an anchor.
void MemoryExtension::logChange(const ItemIdentifier& id) { log_.emplace_back(++seq_, id); }

// The except id lets an item keep its own name when it is modified. A creation passes an empty id,
// which no entry has. Names are compared exactly, case included.
bool MemoryExtension::nameTaken(const ItemIdentifier& parent, const std::string& name,
                                const ItemIdentifier& except) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.first != except && e.second.parent == parent && e.second.name == name;
  });
}

std::optional<Error> MemoryExtension::unreachable() {
  if (reachable_) return std::nullopt;
  return fileProviderError(NSFileProviderErrorServerUnreachable);
}

ProgressRef MemoryExtension::item(const ItemIdentifier& identifier, const FileProviderRequest&,
                                  ItemCompletion done) {
  auto progress = std::make_shared<Progress>(1);
  pool_.submit([self = this, identifier, done] {
    std::unique_lock lock(self->mutex_);
    // Calls are noted before any wait or check, here and in the other requests, so a test can see
    // that a call has arrived even while it is held or about to fail.
    self->calls_.push_back("item " + identifier);
    if (auto e = self->unreachable()) {
      lock.unlock();
      return done(nullptr, e);
    }
    // The root is left out, so looking it up neither fails nor uses up one of the failures meant
    // for other items.
    if (identifier != kRoot && self->failedLookups_ > 0) {
      self->failedLookups_ -= 1;
      lock.unlock();
      return done(nullptr, fileProviderError(NSFileProviderErrorServerUnreachable));
    }
    if (identifier != kRoot && !self->entries_.contains(identifier)) {
      lock.unlock();
      return done(nullptr, fileProviderError(NSFileProviderErrorNoSuchItem));
    }
    auto item = self->record(identifier);
    lock.unlock();
    done(item, std::nullopt);
  });
  return progress;
}

// The requested version is ignored and the current contents are served. They are written in the
// same locked stretch as the record is made, so the file and the version in the answer belong
// together.
ProgressRef MemoryExtension::fetchContents(const ItemIdentifier& identifier,
                                           const std::optional<FileProviderItemVersion>&, const FileProviderRequest&,
                                           FetchCompletion done) {
  auto progress = std::make_shared<Progress>(1);
  pool_.submit([self = this, identifier, done] {
    std::unique_lock lock(self->mutex_);
    self->calls_.push_back("fetch " + identifier);
    self->released_.wait(lock, [self] { return !self->fetchesHeld_; });
    if (auto e = self->unreachable()) {
      lock.unlock();
      return done(std::nullopt, nullptr, e);
    }
    if (self->failedFetches_ > 0) {
      self->failedFetches_ -= 1;
      lock.unlock();
      return done(std::nullopt, nullptr, fileProviderError(NSFileProviderErrorServerUnreachable));
    }
    auto it = self->entries_.find(identifier);
    if (it == self->entries_.end() || it->second.folder) {
      lock.unlock();
      return done(std::nullopt, nullptr, fileProviderError(NSFileProviderErrorNoSuchItem));
    }
    // The counter gives each fetch a file of its own, so two fetches of one item don't overwrite
    // each other. The stream is a temporary, closed at the end of the next statement and thus
    // before the path is handed out.
    std::string path = self->scratch_ + "/fetched-" + std::to_string(++self->fetches_);
    std::ofstream(path, std::ios::binary) << it->second.contents;
    auto item = self->record(identifier);
    lock.unlock();
    done(path, item, std::nullopt);
  });
  return progress;
}

ProgressRef MemoryExtension::createItem(FileProviderItemRef itemTemplate, FileProviderItemFields,
                                        std::optional<std::string> contents, FileProviderCreateItemOptions,
                                        const FileProviderRequest&, ItemChangeCompletion done) {
  auto progress = std::make_shared<Progress>(1);
  pool_.submit([self = this, itemTemplate, contents, done] {
    std::unique_lock lock(self->mutex_);
    bool folder = itemTemplate->contentType() == UTType::folder();
    ItemIdentifier parent = itemTemplate->parentItemIdentifier();
    std::string name = itemTemplate->filename();
    self->calls_.push_back("create " + parent + " " + name + (folder ? " folder" : " file"));
    self->waitWhileHeld(lock);
    // Takes the error by value: it is often copied out of refusedNames_, which may change as soon
    // as the lock is released.
    auto refuse = [&](Error error) {
      lock.unlock();
      done(nullptr, 0, false, std::move(error));
    };
    if (auto e = self->unreachable()) return refuse(*e);
    if (auto e = self->refusal()) return refuse(*e);
    if (auto it = self->refusedNames_.find(name); it != self->refusedNames_.end()) return refuse(it->second);
    if (parent != kRoot && !self->entries_.contains(parent))
      return refuse(fileProviderError(NSFileProviderErrorNoSuchItem));
    if (self->nameTaken(parent, name, {})) {
      // Answers with the folder already there, as if it had just been made, and logs no change. If
      // the name belongs to a file, the loop finds nothing and the collision is reported after
      // all.
      if (folder && self->foldersTakenByName_)
        for (const auto& [taken, entry] : self->entries_)
          if (entry.folder && entry.parent == parent && entry.name == name) {
            auto item = self->record(taken);
            lock.unlock();
            done(item, 0, false, std::nullopt);
            return;
          }
      return refuse(fileProviderError(NSFileProviderErrorFilenameCollision));
    }
    Entry entry{parent, name, folder, {}, 1};
    if (!folder) {
      if (self->quotaExceeded_) return refuse(fileProviderError(NSFileProviderErrorInsufficientQuota));
      auto bytes = contents ? readFile(*contents) : std::nullopt;
      if (!bytes) return refuse(fileProviderError(NSFileProviderErrorCannotSynchronize));
      entry.contents = std::move(*bytes);
    }
    ItemIdentifier id = std::to_string(self->nextId_++);
    self->entries_[id] = std::move(entry);
    self->logChange(id);
    // The answer tells the item as it is once let go, or as it was made
    // when another client deleted it meanwhile.
    auto made = self->record(id);
    // The lock is free during this wait and the item may be changed or deleted, so it is looked up
    // again by id afterwards.
    self->released_.wait(lock, [self] { return !self->creationAnswersHeld_; });
    if (self->answerLost()) return refuse(fileProviderError(NSFileProviderErrorServerUnreachable));
    auto item = self->entries_.contains(id) ? self->record(id) : made;
    lock.unlock();
    done(item, 0, false, std::nullopt);
  });
  return progress;
}

// The fields mask decides what is taken from the changed item; name, parent and contents outside
// it are left alone. The change is logged even if it alters nothing.
ProgressRef MemoryExtension::modifyItem(FileProviderItemRef changed, FileProviderItemVersion baseVersion,
                                        FileProviderItemFields fields, std::optional<std::string> contents,
                                        FileProviderModifyItemOptions, const FileProviderRequest&,
                                        ItemChangeCompletion done) {
  auto progress = std::make_shared<Progress>(1);
  pool_.submit([self = this, changed, baseVersion, fields, contents, done] {
    std::unique_lock lock(self->mutex_);
    ItemIdentifier id = changed->itemIdentifier();
    self->calls_.push_back("modify " + id + " " + std::to_string(fields) + " base=" + baseVersion.contentVersion);
    self->waitWhileHeld(lock);
    auto refuse = [&](Error error) {
      lock.unlock();
      done(nullptr, 0, false, std::move(error));
    };
    if (auto e = self->unreachable()) return refuse(*e);
    if (auto e = self->refusal()) return refuse(*e);
    auto it = self->entries_.find(id);
    if (it == self->entries_.end()) return refuse(fileProviderError(NSFileProviderErrorNoSuchItem));
    // The edits go to a copy that is stored only at the end, so a refusal halfway, over quota for
    // instance, leaves the item as it was.
    Entry entry = it->second;
    if ((fields & NSFileProviderItemFilename) != 0) {
      if (auto named = self->refusedNames_.find(changed->filename()); named != self->refusedNames_.end())
        return refuse(named->second);
      entry.name = changed->filename();
    }
    if ((fields & NSFileProviderItemParentItemIdentifier) != 0) entry.parent = changed->parentItemIdentifier();
    // Checked after both name and parent are in place, so a move with a rename is judged by its
    // final position and not by a step between.
    if (self->nameTaken(entry.parent, entry.name, id))
      return refuse(fileProviderError(NSFileProviderErrorFilenameCollision));
    if ((fields & NSFileProviderItemContents) != 0 && contents) {
      if (self->quotaExceeded_) return refuse(fileProviderError(NSFileProviderErrorInsufficientQuota));
      auto bytes = readFile(*contents);
      if (!bytes) return refuse(fileProviderError(NSFileProviderErrorCannotSynchronize));
      // New contents on an old base version: both are kept, as the
      // reference host keeps them.
      if (baseVersion.contentVersion != std::to_string(entry.version)) {
        // With the entry at version 3, a base of "2" puts the new bytes into a separate "a.txt
        // (conflict)" at version 1, and a.txt keeps its contents and version. A base of "3"
        // replaces the contents and makes it version 4.
        Entry copy{entry.parent, entry.name + " (conflict)", false, std::move(*bytes), 1};
        ItemIdentifier copyId = std::to_string(self->nextId_++);
        self->entries_[copyId] = std::move(copy);
        self->logChange(copyId);
      } else {
        entry.contents = std::move(*bytes);
        ++entry.version;
      }
    }
    it->second = std::move(entry);
    self->logChange(id);
    if (self->answerLost()) return refuse(fileProviderError(NSFileProviderErrorServerUnreachable));
    auto item = self->record(id);
    lock.unlock();
    done(item, 0, false, std::nullopt);
  });
  return progress;
}

ProgressRef MemoryExtension::deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                                        FileProviderDeleteItemOptions, const FileProviderRequest&,
                                        DeleteCompletion done) {
  auto progress = std::make_shared<Progress>(1);
  pool_.submit([self = this, identifier, baseVersion, done] {
    std::unique_lock lock(self->mutex_);
    self->calls_.push_back("delete " + identifier + " base=" + baseVersion.contentVersion);
    self->waitWhileHeld(lock);
    std::optional<Error> error = self->unreachable();
    if (!error) error = self->refusal();
    if (!error && !self->entries_.contains(identifier)) error = fileProviderError(NSFileProviderErrorNoSuchItem);
    if (!error && self->rejectDeletes_)
      error = self->deleteRefusal_.value_or(fileProviderError(NSFileProviderErrorDeletionRejected));
    // A file's deletion on an older version than the host's is refused, as
    // the reference host refuses it: the sender has not seen what it would
    // delete.
    if (!error) {
      const Entry& entry = self->entries_.at(identifier);
      if (!entry.folder && baseVersion.contentVersion != std::to_string(entry.version))
        error = fileProviderError(NSFileProviderErrorDeletionRejected);
    }
    // Only a deletion that goes ahead uses up a lost answer; a refused one reports its own error.
    bool lost = !error && self->answerLost();
    lock.unlock();
    // removeItem() locks the mutex itself, so it has to be released first.
    if (!error) self->removeItem(identifier);
    done(lost ? std::optional<Error>(fileProviderError(NSFileProviderErrorServerUnreachable)) : error);
  });
  return progress;
}

// Needs the extension to be owned by a shared_ptr, or shared_from_this() throws. An unknown
// container is not noticed here; the listing reports it.
Result<std::shared_ptr<FileProviderEnumerator>> MemoryExtension::enumerator(const ItemIdentifier& container,
                                                                            const FileProviderRequest&) {
  return std::make_shared<MemoryEnumerator>(shared_from_this(), container, pool_);
}

// The page is a plain page number as text; both initial pages, and text that is no number, mean 0.
// The sort order they ask for is not applied.
void MemoryExtension::listPage(const ItemIdentifier& container, const FileProviderPage& page,
                               const std::shared_ptr<FileProviderEnumerationObserver>& observer) {
  std::unique_lock lock(mutex_);
  std::int64_t number0 = page == NSFileProviderInitialPageSortedByName || page == NSFileProviderInitialPageSortedByDate
                             ? 0
                             : number(page, 0);
  calls_.push_back("list " + container + " " + std::to_string(number0));
  released_.wait(lock, [this] { return !listingsHeld_; });
  if (auto e = unreachable()) {
    lock.unlock();
    return observer->finishEnumeratingWithError(*e);
  }
  if (failedListings_ > 0) {
    failedListings_ -= 1;
    lock.unlock();
    return observer->finishEnumeratingWithError(fileProviderError(NSFileProviderErrorServerUnreachable));
  }
  if (container != kRoot && !entries_.contains(container)) {
    lock.unlock();
    return observer->finishEnumeratingWithError(fileProviderError(NSFileProviderErrorNoSuchItem));
  }
  std::vector<ItemIdentifier> ids;
  for (const auto& [id, entry] : entries_)
    if (entry.parent == container) ids.push_back(id);
  std::size_t first = static_cast<std::size_t>(std::max<std::int64_t>(number0, 0)) * pageSize_;
  FileProviderItemList items;
  for (std::size_t i = first; i < ids.size() && i < first + pageSize_; ++i) items.push_back(record(ids[i]));
  // With 5 children and a page size of 2, pages 0 and 1 name a next page and page 2 ends the
  // listing with one item. With 4 children page 1 is already the last, so no empty page follows.
  bool more = first + pageSize_ < ids.size();
  lock.unlock();
  observer->didEnumerateItems(std::move(items));
  observer->finishEnumeratingUpToPage(more ? std::optional<FileProviderPage>(std::to_string(number0 + 1))
                                           : std::nullopt);
}

// An anchor is generation and log number: "2:17" asks for what came after entry 17 in generation
// 2. Text without a colon or with a bad number turns into -1 and counts as expired.
void MemoryExtension::changesSince(const FileProviderSyncAnchor& anchor,
                                   const std::shared_ptr<FileProviderChangeObserver>& observer) {
  std::unique_lock lock(mutex_);
  calls_.push_back("changes " + anchor);
  if (auto e = unreachable()) {
    lock.unlock();
    return observer->finishEnumeratingWithError(*e);
  }
  auto colon = anchor.find(':');
  std::int64_t generation = colon == std::string::npos ? -1 : number(std::string_view(anchor).substr(0, colon), -1);
  std::int64_t since = colon == std::string::npos ? -1 : number(std::string_view(anchor).substr(colon + 1), -1);
  // A number above seq_ can't have come from this log, so it is expired too. One equal to seq_ is
  // valid and gives no changes, just the anchor again.
  if (generation != generation_ || since < 0 || since > seq_) {
    lock.unlock();
    return observer->finishEnumeratingWithError(fileProviderError(NSFileProviderErrorSyncAnchorExpired));
  }
  // The set reduces several changes of one item to a single report of its present state. An item
  // made and removed since the anchor is therefore reported as deleted only.
  std::set<ItemIdentifier> touched;
  for (const auto& [seq, id] : log_)
    if (seq > since) touched.insert(id);
  FileProviderItemList updated;
  std::vector<ItemIdentifier> deleted;
  for (const auto& id : touched) {
    if (entries_.contains(id))
      updated.push_back(record(id));
    else
      deleted.push_back(id);
  }
  // Taken together with the lists and before the wait. Were it read afterwards, it would cover
  // changes made during the hold that the lists don't contain, and the receiver would never hear
  // of them.
  std::string now = std::to_string(generation_) + ":" + std::to_string(seq_);
  released_.wait(lock, [this] { return !changesHeld_; });
  lock.unlock();
  if (!updated.empty()) observer->didUpdateItems(std::move(updated));
  if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
  observer->finishEnumeratingChangesUpToSyncAnchor(now, false);
}

// Must write the anchor in the form changesSince() reads. An unreachable host gives no anchor
// instead of an error.
void MemoryExtension::anchorNow(SyncAnchorCompletion completion) {
  std::unique_lock lock(mutex_);
  calls_.push_back("anchor");
  if (!reachable_) {
    lock.unlock();
    return completion(std::nullopt);
  }
  std::string now = std::to_string(generation_) + ":" + std::to_string(seq_);
  lock.unlock();
  completion(now);
}

}  // namespace orvik::replica::testing
