/*
 * Simulates a file provider's host and the extension process in front of it, with delays, faults
 * and the choice of the next call drawn from a scheduler. A request to ModelExtension or its
 * enumerator becomes a Call, which send stamps with its sender and token and puts in the host's
 * queue. A worker takes it, may refuse, lose or delay it, lets serve apply it to the ModelStore,
 * and hands it back through answer, which runs the completion once. The store keeps its items in
 * memory and orders changes by one counter, which also supplies content versions and sync anchors.
 */
#include "fpd/simulation/model_host.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/descriptor_io.h"
#include <utility>

#include "fpd/replica/reconciler.h"
#include "fpd/wire/item_codec.h"
#include "platform/enumeration.h"
#include "platform/file_provider_error_codes.h"

namespace orvik::replica::simulation {
namespace {

const ItemIdentifier kRootId(NSFileProviderRootContainerItemIdentifier);
const ItemIdentifier kWorkingSetId(NSFileProviderWorkingSetContainerItemIdentifier);

// The errors the extension makes of the host's answers.
Error named(std::int64_t code, std::string_view description = {}) {
  Error error = fileProviderError(code);
  if (!description.empty()) error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::string(description));
  return error;
}
// The message goes under the failure reason key, where named puts its text under the description.
Error cannotSynchronize(std::string_view message) {
  Error error = fileProviderError(NSFileProviderErrorCannotSynchronize);
  error.userInfo.emplace(std::string(NSLocalizedFailureReasonErrorKey), std::string(message));
  return error;
}
Error noSuchItem() { return named(NSFileProviderErrorNoSuchItem); }
Error notRunning() { return named(NSFileProviderErrorServerUnreachable, "Orvik没在运行"); }
Error unreachable() { return named(NSFileProviderErrorServerUnreachable, "暂时连不上Orvik盒子"); }
Error extensionExited() {
  // What the service answers for a call whose extension process ended.
  Error error{std::string(NSCocoaErrorDomain), 4097, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "The file-provider extension exited during the call.");
  return error;
}

// A name has to be a single path component. An empty name, a dot entry, or one with a slash or a
// zero byte is refused.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The number goes before the last extension: a.txt with 1 becomes "a (conflict 1).txt", and
// a.tar.gz becomes "a.tar (conflict 1).gz". A leading dot starts no extension, so .profile becomes
// ".profile (conflict 1)".
std::string conflictName(std::string_view name, int n) {
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string out(name.substr(0, dot));
  out += " (conflict " + std::to_string(n) + ")";
  out += name.substr(dot);
  return out;
}

// The whole identifier must be a positive decimal number. "12x", "0", "-3" and a number too large
// for 64 bits give nothing, and so does the working set's identifier, which has no row.
std::optional<std::int64_t> rowOf(const ItemIdentifier& id) {
  if (id == kRootId) return ModelStore::kRoot;
  std::int64_t row = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), row);
  if (ec != std::errc() || end != id.data() + id.size() || row <= 0) return std::nullopt;
  return row;
}

ItemIdentifier idOf(std::int64_t row) { return row == ModelStore::kRoot ? kRootId : std::to_string(row); }


}  // namespace

// ---- the store ----

ModelStore::ModelStore() {
  // The root is a node like the others, so find and the folder checks work on it. Loops over
  // nodes_ skip it by its row, or its own parent field could make it look like somebody's child.
  Node root;
  root.row = kRoot;
  root.folder = true;
  nodes_.emplace(kRoot, root);
}

// The pointer leads into nodes_ itself and must not be used once that node has been erased.
const ModelStore::Node* ModelStore::find(std::int64_t row) const {
  auto it = nodes_.find(row);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<const ModelStore::Node*> ModelStore::children(std::int64_t folder) const {
  std::vector<const Node*> out;
  for (const auto& [row, node] : nodes_)
    if (row != kRoot && node.parent == folder) out.push_back(&node);
  return out;
}

const ModelStore::Node* ModelStore::childNamed(std::int64_t folder, const std::string& name) const {
  for (const auto& [row, node] : nodes_)
    if (row != kRoot && node.parent == folder && node.name == name) return &node;
  return nullptr;
}

// Climbs from row through its parents. A row lies within itself, and a row whose chain breaks at a
// missing node lies within nothing, not even the root. modify and otherRename ask this about the
// new parent before a move: a folder placed below itself would form a loop that this climb never
// leaves.
bool ModelStore::within(std::int64_t row, std::int64_t folder) const {
  for (std::int64_t at = row; at != kRoot;) {
    if (at == folder) return true;
    const Node* node = find(at);
    if (!node) return false;
    at = node->parent;
  }
  return folder == kRoot;
}

// Built from the item upwards, with each name put in front. The root gives "/", and a chain with a
// missing node gives "?".
std::string ModelStore::pathOf(std::int64_t row) const {
  std::string path;
  for (std::int64_t at = row; at != kRoot;) {
    const Node* node = find(at);
    if (!node) return "?";
    path = "/" + node->name + path;
    at = node->parent;
  }
  return path.empty() ? "/" : path;
}

// Whether the row had exactly these bytes at some time, not just now. drop leaves history_ alone,
// so this also answers for items that have been removed.
bool ModelStore::held(std::int64_t row, const std::string& bytes) const {
  auto it = history_.find(row);
  return it != history_.end() &&
         std::any_of(it->second.begin(), it->second.end(), [&](const auto& h) { return h.second == bytes; });
}

std::vector<std::pair<std::int64_t, std::int64_t>> ModelStore::holders(const std::string& bytes) const {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& [row, history] : history_)
    for (const auto& [seq, held] : history)
      if (held == bytes) {
        // History is appended in counter order, so the first match is the earliest moment this row
        // held the bytes. Stopping there lists a row once even if the same contents came back
        // later.
        out.emplace_back(row, seq);
        break;
      }
  return out;
}

// The counter value at which insert made the row. It outlives the item's removal; the root was not
// made by insert and has none.
std::optional<std::int64_t> ModelStore::madeAt(std::int64_t row) const {
  auto it = madeAt_.find(row);
  if (it == madeAt_.end()) return std::nullopt;
  return it->second;
}

// Looks downwards for changes made through the other* methods after since: arrivals in the folder,
// touched children, then the same in the subfolders. The comparison is strict, so a change at
// since itself does not count. It walks the tree as it stands now, which is why arrivals are
// recorded on the folder as well as on the item.
bool ModelStore::otherChangedWithin(std::int64_t folder, std::int64_t since) const {
  if (auto it = filledAt_.find(folder); it != filledAt_.end() && it->second > since) return true;
  for (const Node* child : children(folder)) {
    if (auto it = touchedAt_.find(child->row); it != touchedAt_.end() && it->second > since) return true;
    if (child->folder && otherChangedWithin(child->row, since)) return true;
  }
  return false;
}

// Looks upwards, where otherChangedWithin looks down: a change to a folder above counts as
// touching the row. The row's own mark is read before the node is looked up, so an item that
// others removed still reports its removal.
bool ModelStore::otherTouched(std::int64_t row, std::int64_t since) const {
  for (std::int64_t at = row;;) {
    if (auto it = touchedAt_.find(at); it != touchedAt_.end() && it->second > since) return true;
    if (at == kRoot) return false;
    const Node* node = find(at);
    if (!node) return false;
    at = node->parent;
  }
}

// Checks nothing itself: the caller has made sure that parent is a folder and that the name is
// free in it. Rows come from a rising counter and are not used again, so a tombstone and a live
// node cannot share a row. The first contents of a file enter the history at the same number that
// becomes its version.
ModelStore::Node& ModelStore::insert(std::int64_t parent, const std::string& name, bool folder,
                                     const std::string& bytes) {
  Node node;
  node.row = nextRow_++;
  node.parent = parent;
  node.name = name;
  node.folder = folder;
  node.bytes = folder ? std::string() : bytes;
  node.seq = ++seq_;
  node.version = node.seq;
  madeAt_[node.row] = node.seq;
  if (!folder) history_[node.row].emplace_back(node.seq, node.bytes);
  return nodes_.emplace(node.row, std::move(node)).first->second;
}

// Call this after the node's fields have been changed, since the history takes node.bytes as they
// are now. A rename raises seq, which makes it show up in changes, but leaves version alone. A
// writer who knew the contents before the rename can therefore still write without a conflict.
void ModelStore::bump(Node& node, bool contents) {
  node.seq = ++seq_;
  if (contents) {
    node.version = node.seq;
    history_[node.row].emplace_back(node.seq, node.bytes);
  }
}

// Removes the subtree from the bottom up. children returns a vector of its own, so erasing nodes
// does not disturb the loop. The tombstones take seq_ as it is, so the caller has to raise it
// first; otherwise they would carry the number of an anchor already given out, and changes, which
// looks for later ones, would leave the deletions out.
void ModelStore::drop(std::int64_t row) {
  for (const Node* child : children(row)) drop(child->row);
  nodes_.erase(row);
  tombstones_[row] = seq_;
}

Result<ModelStore::Node> ModelStore::create(std::int64_t parent, const std::string& name, bool folder,
                                            const std::optional<std::string>& bytes) {
  if (!validName(name)) return std::unexpected(cannotSynchronize("not a valid name"));
  const Node* folderNode = find(parent);
  if (!folderNode || !folderNode->folder) return std::unexpected(noSuchItem());
  if (!folder && !bytes) return std::unexpected(cannotSynchronize("no content"));
  if (const Node* taken = childNamed(parent, name)) {
    // The same creation again (its first answer lost): the item it made.
    if (taken->folder == folder && (folder || taken->bytes == *bytes)) return *taken;
    return std::unexpected(named(NSFileProviderErrorFilenameCollision));
  }
  // Only a folder can get here without bytes, since a file without them was refused above.
  return insert(parent, name, folder, bytes.value_or(""));
}

// Every check comes before the first assignment, so a refused request leaves the store as it was,
// also when it asks for a move and new contents together. baseVersion matters only for contents: a
// move or rename goes through whatever version the caller last saw.
Result<ModelStore::Node> ModelStore::modify(std::int64_t row, std::int64_t baseVersion,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::int64_t>& parent,
                                            const std::optional<std::string>& bytes) {
  if (name && !validName(*name)) return std::unexpected(cannotSynchronize("not a valid name"));
  auto it = nodes_.find(row);
  if (it == nodes_.end()) return std::unexpected(noSuchItem());
  Node& node = it->second;
  if (row == kRoot) {
    if (name || parent || bytes) return std::unexpected(cannotSynchronize("the root cannot be changed"));
    return node;
  }
  if (bytes && node.folder) return std::unexpected(cannotSynchronize("a folder has no contents"));
  const std::int64_t newParent = parent.value_or(node.parent);
  const std::string newName = name.value_or(node.name);
  // Compared with the present place, so a request that repeats the current name and parent is no
  // move. Without this, the name check below would find the item itself and report a collision.
  const bool relocate = newParent != node.parent || newName != node.name;
  if (relocate) {
    const Node* target = find(newParent);
    if (!target || !target->folder) return std::unexpected(noSuchItem());
    if (within(newParent, row)) return std::unexpected(cannotSynchronize("a folder cannot move into itself"));
    if (childNamed(newParent, newName)) return std::unexpected(named(NSFileProviderErrorFilenameCollision));
  }
  // Nothing to change: the counter stays where it is, so the item does not appear in the next
  // changes.
  if (!relocate && !bytes) return node;
  if (relocate) {
    node.parent = newParent;
    node.name = newName;
  }
  // With the file at version 8, a writer that names 8 replaces the bytes, and one bump covers a
  // move in the same request too. A writer that names 6 takes the branch below and leaves the
  // bytes at version 8 alone.
  if (bytes && baseVersion == node.version) {
    node.bytes = *bytes;
    bump(node, true);
  } else if (bytes) {
    // Someone else changed the contents since the writer last saw them:
    // both stay, the writer's as a copy beside the item.
    std::string copy;
    // Tries "(conflict 1)", "(conflict 2)" and so on in the folder the item is in after the move,
    // until a name is free.
    for (int n = 1;; ++n) {
      copy = conflictName(newName, n);
      if (!childNamed(newParent, copy)) break;
    }
    conflicted_.insert(row);
    // The item keeps its contents and version here, so it gets a new number only if it was moved.
    // The copy is numbered by insert.
    if (relocate) bump(node, false);
    insert(newParent, copy, false, *bytes);
  } else {
    bump(node, false);
  }
  // The answer is the item, not the copy. After a conflict it carries the version already in the
  // store, and the caller meets the copy through a listing or the changes.
  return nodes_.at(row);
}

// The caller must name the current content version, so a file rewritten since is not deleted
// unseen. A folder's version is set when it is made and does not follow what happens inside it, so
// a matching version removes the folder with whatever it holds by then.
Status ModelStore::remove(std::int64_t row, std::int64_t baseVersion) {
  if (row == kRoot) {
    Error error = named(NSFileProviderErrorDeletionRejected);
    return std::unexpected(error);
  }
  const Node* node = find(row);
  if (!node) return std::unexpected(noSuchItem());
  if (baseVersion != node->version) return std::unexpected(named(NSFileProviderErrorDeletionRejected));
  ++seq_;
  drop(row);
  return {};
}

Result<ModelStore::Node> ModelStore::item(std::int64_t row) const {
  const Node* node = find(row);
  if (!node) return std::unexpected(noSuchItem());
  return *node;
}

// Pages by row: after is the last row of the page before, so the position still works if that item
// has gone meanwhile. This needs nodes_ to run in rising row order and pageSize to be at least 1.
// With a size of 3 and children 2, 3, 5 and 8, the first page is 2, 3, 5 with next 5, and the
// second is 8 with no next. Exactly three children give no next either.
Result<ModelStore::Page> ModelStore::list(std::int64_t folder, std::int64_t after, std::size_t pageSize) const {
  const Node* node = find(folder);
  if (!node || !node->folder) return std::unexpected(noSuchItem());
  Page page;
  for (const auto& [row, child] : nodes_) {
    if (row == kRoot || child.parent != folder || row <= after) continue;
    if (page.nodes.size() == pageSize) {
      page.next = page.nodes.back().row;
      break;
    }
    page.nodes.push_back(child);
  }
  return page;
}

std::string ModelStore::anchor() const { return "e." + std::to_string(seq_); }

// An anchor is "e." and a counter value. One that does not parse to the end, lies below floor_ or
// lies ahead of the counter is answered as expired. An item changed several times since is
// reported once, in its present state. One both made and removed since appears only among the
// deletions, so the receiver can be told to delete a row it has not met.
Result<ModelStore::Changes> ModelStore::changes(const std::string& anchor) const {
  auto expired = [] { return std::unexpected(named(NSFileProviderErrorSyncAnchorExpired)); };
  if (!anchor.starts_with("e.")) return expired();
  std::int64_t position = 0;
  auto [end, ec] = std::from_chars(anchor.data() + 2, anchor.data() + anchor.size(), position);
  if (ec != std::errc() || end != anchor.data() + anchor.size()) return expired();
  if (position < floor_ || position > seq_) return expired();
  Changes changes;
  for (const auto& [row, node] : nodes_)
    if (row != kRoot && node.seq > position) changes.updated.push_back(node);
  // In the order of the latest change, which is not parents first: a folder made at 3, given a
  // file at 4 and renamed at 5 comes after its file.
  std::sort(changes.updated.begin(), changes.updated.end(),
            [](const Node& a, const Node& b) { return std::pair(a.seq, a.row) < std::pair(b.seq, b.row); });
  for (const auto& [row, seq] : tombstones_)
    if (seq > position) changes.deleted.push_back(row);
  changes.anchor = "e." + std::to_string(seq_);
  return changes;
}

// The other* methods change the store directly, without a Call, so faults, tokens and versions
// play no part. They return false and change nothing when the step is impossible, here for a
// missing parent or a taken name.
bool ModelStore::otherCreate(std::int64_t parent, const std::string& name, bool folder, const std::string& bytes) {
  const Node* folderNode = find(parent);
  if (!folderNode || !folderNode->folder || childNamed(parent, name)) return false;
  touchedAt_[insert(parent, name, folder, bytes).row] = seq_;
  filledAt_[parent] = seq_;
  return true;
}

// The bytes are set before bump, which copies them into the history. The new version turns a
// pending write based on the old one into a conflict copy.
bool ModelStore::otherWrite(std::int64_t row, const std::string& bytes) {
  auto it = nodes_.find(row);
  if (it == nodes_.end() || row == kRoot || it->second.folder) return false;
  it->second.bytes = bytes;
  bump(it->second, true);
  touchedAt_[row] = seq_;
  return true;
}

// Renaming an item to the name and place it already has returns false, because the name check
// finds the item itself. The content version stays as it was, and the receiving folder is marked
// as filled.
bool ModelStore::otherRename(std::int64_t row, std::int64_t parent, const std::string& name) {
  auto it = nodes_.find(row);
  const Node* target = find(parent);
  if (it == nodes_.end() || row == kRoot || !target || !target->folder || within(parent, row) ||
      childNamed(parent, name))
    return false;
  it->second.parent = parent;
  it->second.name = name;
  bump(it->second, false);
  touchedAt_[row] = seq_;
  filledAt_[parent] = seq_;
  return true;
}

bool ModelStore::otherRemove(std::int64_t row) {
  if (row == kRoot || !find(row)) return false;
  ++seq_;
  // What was below goes too; each counts as touched.
  std::vector<std::int64_t> below{row};
  // Goes by index because the vector grows while it is read. The subtree has to be collected
  // before drop, after which its nodes can no longer be found.
  for (std::size_t i = 0; i < below.size(); ++i)
    for (const Node* child : children(below[i])) below.push_back(child->row);
  for (auto r : below) touchedAt_[r] = seq_;
  drop(row);
  return true;
}

// One above the counter, so even an anchor taken just now is refused: with seq_ at 7, floor_
// becomes 8 and "e.7" has expired.
void ModelStore::expireAnchors() { floor_ = seq_ + 1; }

// ---- calls ----

struct ModelHost::Call {
  enum class Op { kItem, kFetch, kCreate, kModify, kDelete, kList, kChanges, kAnchor };
  Op op = Op::kItem;
  // Weak, so a waiting call does not keep its extension alive. When this no longer locks, there is
  // nobody left to answer.
  std::weak_ptr<ModelExtension> from;
  std::int64_t token = 0;
  std::string what;  // for the trace
  // The request.
  std::int64_t row = 0;
  std::int64_t parent = 0;
  // -1 when no version was given or it could not be read.
  std::int64_t base = -1;
  std::string name;
  bool folder = false;
  // The contents themselves, read when the request was made; a later change to the caller's file
  // does not reach the call.
  std::optional<std::string> bytes;
  std::optional<std::string> newName;
  std::optional<std::int64_t> newParent;
  std::int64_t page = 0;
  std::string anchor;
  std::optional<Error> failure;  // of the request itself (an id the host cannot know, a file it cannot read)
  // The answer.
  std::optional<Error> error;
  // A copy taken when the call was served, so an answer that arrives late still shows the item as
  // it was then.
  std::optional<ModelStore::Node> node;
  ModelStore::Page listed;
  ModelStore::Changes changes;
  std::string file;
  // Set by answer, which ignores the call from then on. A worker, a silence timer and a crash may
  // each try to settle the same call.
  bool done = false;
  std::function<void(Call&)> complete;
  bool transfer = false;  // the channel's long bound
  bool abandoned = false;  // its extension ended before a worker served it: settled then (abandon)
};

namespace {

using Call = ModelHost::Call;

// The content version is the number alone; the second one adds parent and name, so a rename
// changes it while the contents still count as the same. For version 5 of a.txt in folder 3 they
// are "5" and "5|3|a.txt". The date moves one second per counter step, so a later change has a
// later date. lazy has an effect on the root alone, as other items inherit its policy.
FileProviderItemRef itemOf(const ModelStore::Node& node, bool lazy) {
  auto item = std::make_shared<wire::WireItem>();
  item->identifier = idOf(node.row);
  item->parent = node.row == ModelStore::kRoot ? kRootId : idOf(node.parent);
  item->name = node.row == ModelStore::kRoot ? std::string() : node.name;
  item->type = node.folder ? UTType::folder() : UTType::data();
  item->caps = kAllCapabilities;
  std::string version = std::to_string(node.version);
  item->version = FileProviderItemVersion{version, version + "|" + item->parent + "|" + item->name};
  if (!node.folder) item->size = static_cast<std::int64_t>(node.bytes.size());
  item->date = Date(std::chrono::microseconds(node.seq * 1000000));
  item->policy = node.row != ModelStore::kRoot ? FileProviderContentPolicy::inherited
                 : lazy                         ? FileProviderContentPolicy::downloadLazily
                                                : FileProviderContentPolicy::downloadEagerlyAndKeepDownloaded;
  return item;
}

// Text that is not a whole number gives -1, which modify and remove then treat like an outdated
// version.
std::int64_t versionOf(const FileProviderItemVersion& version) {
  std::int64_t value = -1;
  const auto& text = version.contentVersion;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : -1;
}

class ModelEnumerator final : public FileProviderEnumerator {
 public:
  ModelEnumerator(std::shared_ptr<ModelExtension> extension, ItemIdentifier container)
      : extension_(std::move(extension)), container_(std::move(container)) {}
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, FileProviderPage page) override {
    auto call = std::make_shared<Call>();
    call->op = Call::Op::kList;
    // The working set has no row, so listing its items fails, while its changes and anchor can be
    // asked for. The failure travels with the call instead of being reported here, so it meets the
    // same queue and delays as other requests.
    auto row = rowOf(container_);
    if (!row) call->failure = noSuchItem();
    call->row = row.value_or(0);
    std::int64_t after = 0;
    // The two initial pages start at 0. Another page is the text that an earlier answer made of
    // next, the last row already delivered.
    if (page != NSFileProviderInitialPageSortedByName && page != NSFileProviderInitialPageSortedByDate) {
      auto [end, ec] = std::from_chars(page.data(), page.data() + page.size(), after);
      if (ec != std::errc()) after = 0;
    }
    call->page = after;
    call->what = "list " + container_ + " after " + std::to_string(after);
    call->complete = [observer](Call& done) {
      if (done.error) return observer->finishEnumeratingWithError(*done.error);
      FileProviderItemList items;
      for (const auto& node : done.listed.nodes) items.push_back(itemOf(node, false));
      observer->didEnumerateItems(std::move(items));
      observer->finishEnumeratingUpToPage(done.listed.next ? std::optional<FileProviderPage>(std::to_string(*done.listed.next))
                                                           : std::nullopt);
    };
    extension_->send(std::move(call));
  }
  // The container is not consulted: the answer covers changes in the whole store, whichever
  // container the enumerator was made for.
  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer, FileProviderSyncAnchor anchor) override {
    auto call = std::make_shared<Call>();
    call->op = Call::Op::kChanges;
    call->anchor = anchor;
    call->what = "changes since " + anchor;
    call->complete = [observer](Call& done) {
      if (done.error) return observer->finishEnumeratingWithError(*done.error);
      FileProviderItemList items;
      for (const auto& node : done.changes.updated) items.push_back(itemOf(node, false));
      if (!items.empty()) observer->didUpdateItems(std::move(items));
      std::vector<ItemIdentifier> deleted;
      for (auto row : done.changes.deleted) deleted.push_back(idOf(row));
      if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
      // The false says that nothing more is to come, as the store hands over its changes in one
      // batch.
      observer->finishEnumeratingChangesUpToSyncAnchor(done.changes.anchor, false);
    };
    extension_->send(std::move(call));
  }
  void currentSyncAnchor(SyncAnchorCompletion completion) override {
    auto call = std::make_shared<Call>();
    call->op = Call::Op::kAnchor;
    call->what = "anchor";
    call->complete = [completion](Call& done) {
      completion(done.error ? std::nullopt : std::optional<FileProviderSyncAnchor>(done.anchor));
    };
    extension_->send(std::move(call));
  }

 private:
  // Keeps the extension alive for as long as the enumerator exists, so send has a valid target.
  std::shared_ptr<ModelExtension> extension_;
  ItemIdentifier container_;
};

}  // namespace

// ---- the host ----

ModelHost::ModelHost(Scheduler& scheduler, std::string scratch, bool lazy)
    : scheduler_(scheduler), scratch_(std::move(scratch)), lazy_(lazy), mutex_(scheduler), arrived_(scheduler) {}

// Stopped by whoever drives the schedule, while it holds the turn.
ModelHost::~ModelHost() = default;

// Clears stopping_ before the threads are made, or after an earlier stop they would return at
// once.
void ModelHost::start(int workers) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  for (int i = 0; i < workers; ++i) workers_.emplace_back(scheduler_, "host", [this] { work(); });
}

// Workers finish the call they have in hand and then leave; what is still queued stays there
// unanswered. The joins happen outside the mutex, which a worker needs in order to finish.
void ModelHost::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  arrived_.notifyAll();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  // Taken only after the workers have been joined, because a worker can still add a silence timer
  // during its last call. Joining a timer waits out the rest of its bound.
  std::vector<RuntimeThread> timers;
  {
    std::lock_guard lock(mutex_);
    timers.swap(timers_);
  }
  for (auto& timer : timers) timer.join();
}

// Starts with the host's present token, so its calls are refused for their token only after a
// later restart.
std::shared_ptr<ModelExtension> ModelHost::newExtension() {
  auto extension = std::make_shared<ModelExtension>(*this);
  extension->tokenEpoch = tokenEpoch_;
  return extension;
}

void ModelHost::submit(std::shared_ptr<Call> call) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
  }
  arrived_.notifyOne();
}

void ModelHost::abandon(const ModelExtension& from) {
  std::vector<std::shared_ptr<Call>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->from.lock().get() == &from) {
        left.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    // Those a worker took and has not served yet (it waits before it
    // does) go the same way, or they would land after what the engine's
    // next extension sends meanwhile.
    for (const auto& call : inHand_)
      if (call->from.lock().get() == &from && !call->abandoned) {
        // Set under the mutex, under which the worker also takes the call out of inHand_ before it
        // looks at the mark. The call is therefore settled either here or by the worker, not by
        // both.
        call->abandoned = true;
        left.push_back(call);
      }
  }
  for (auto& call : left)
    if (scheduler_.chance(0.5) && !call->failure) {
      scheduler_.note("host: committed " + call->what + " of an extension that is gone");
      serve(call);
    }
}

void ModelHost::restart() {
  scheduler_.note("host: restarts (its tokens are forgotten)");
  // Calls already in a worker's hands keep the old number and are refused when the worker compares
  // it, unless an earlier check settles them.
  ++tokenEpoch_;
  std::vector<std::shared_ptr<Call>> lost;
  {
    std::lock_guard lock(mutex_);
    lost.swap(queue_);
  }
  for (auto& call : lost) {
    // Taken in before the host went, or never: either way no answer comes.
    if (scheduler_.chance(0.5) && !call->failure) {
      scheduler_.note("host: committed " + call->what + " as it went");
      serve(call);
    }
    // Replaces whatever serve left, so the sender cannot tell a call that was committed from one
    // that was lost.
    call->error = unreachable();
    if (auto from = call->from.lock()) from->answer(call);
  }
}

// Matches the configured refusal against what the call would do. With contents alone set, making a
// file and writing one are refused, while making a folder or a plain rename goes through. Item,
// fetch, list, changes and anchor calls all count as reads.
std::optional<Error> ModelHost::refusalFor(const Call& call) const {
  if (!faults_.refusal) return std::nullopt;
  const auto& r = *faults_.refusal;
  bool matches = false;
  switch (call.op) {
    case Call::Op::kCreate: matches = r.creations || (r.contents && !call.folder); break;
    case Call::Op::kModify: matches = (r.renames && (call.newName || call.newParent)) || (r.contents && call.bytes); break;
    case Call::Op::kDelete: matches = r.deletions; break;
    default: matches = r.reads; break;
  }
  return matches ? std::optional<Error>(r.error) : std::nullopt;
}

// Applies the call to the store and leaves the result or the error in it, without answering.
// Callers keep out calls that carry a failure, whose row may be a placeholder, and serve a call
// once at most.
void ModelHost::serve(const std::shared_ptr<Call>& call) {
  Call& c = *call;
  auto settle = [&](auto result) {
    if (result)
      c.node = *result;
    else
      c.error = result.error();
  };
  switch (c.op) {
    case Call::Op::kItem: settle(store_.item(c.row)); break;
    case Call::Op::kFetch: {
      auto node = store_.item(c.row);
      if (node && node->folder) node = std::unexpected(cannotSynchronize("a folder has no contents to fetch"));
      if (!node) {
        c.error = node.error();
        break;
      }
      c.node = *node;
      // A new number for each fetch, so a later one does not overwrite a file already handed to
      // the engine.
      c.file = scratch_ + "/fetched-" + std::to_string(++files_);
      std::ofstream(c.file, std::ios::binary) << node->bytes;
      break;
    }
    case Call::Op::kCreate: settle(store_.create(c.parent, c.name, c.folder, c.bytes)); break;
    case Call::Op::kModify: settle(store_.modify(c.row, c.base, c.newName, c.newParent, c.bytes)); break;
    case Call::Op::kDelete:
      if (auto removed = store_.remove(c.row, c.base); !removed) c.error = removed.error();
      break;
    case Call::Op::kList: {
      // Pages of three: a folder with four children already takes two calls.
      auto page = store_.list(c.row, c.page, 3);
      if (page)
        c.listed = std::move(*page);
      else
        c.error = page.error();
      break;
    }
    case Call::Op::kChanges: {
      auto changes = store_.changes(c.anchor);
      if (changes)
        c.changes = std::move(*changes);
      else
        c.error = changes.error();
      break;
    }
    case Call::Op::kAnchor: c.anchor = store_.anchor(); break;
  }
}

void ModelHost::work() {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock lock(mutex_);
      // Stopping is tested before the queue is touched, so a stop is not held up by calls still
      // waiting.
      arrived_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // The host answers in no particular order.
      auto at = queue_.begin() + static_cast<std::ptrdiff_t>(scheduler_.below(queue_.size()));
      call = std::move(*at);
      queue_.erase(at);
      ++working_;
      // From here until the worker takes it out again, abandon can still claim the call.
      inHand_.push_back(call);
    }
    // Run on every way out of the loop body once a call has been taken, so that working_ comes
    // back down. Erasing a call that has already left inHand_ does nothing.
    auto done = [&] {
      std::lock_guard lock(mutex_);
      std::erase(inHand_, call);
      --working_;
    };
    // Most answers come at once, some after a while, a few after long.
    if (scheduler_.chance(0.3))
      scheduler_.sleepFor(scheduler_.chance(0.05) ? scheduler_.between(std::chrono::seconds(1), std::chrono::seconds(20))
                                                  : scheduler_.between(std::chrono::milliseconds(0), std::chrono::milliseconds(300)));
    // Locked after the delay, since the extension may have gone during it. From here on the worker
    // keeps it alive until the answer is delivered.
    auto from = call->from.lock();
    if (faults_.hostDown) {
      // The extension's channel starts the host and tries again for a while,
      // then gives up.
      scheduler_.sleepFor(std::chrono::seconds(20));
      // Asked again after the wait: a host that came back meanwhile goes on to handle the call as
      // usual.
      if (faults_.hostDown) {
        call->error = notRunning();
        scheduler_.note("host: down, " + call->what);
        if (from) from->answer(call);
        done();
        continue;
      }
      // The channel that tried again was in the extension's process: dead
      // meanwhile, it sent nothing more, and the call never reached the
      // host.
      if (!from || from->crashed()) {
        scheduler_.note("host: never got " + call->what + " (its extension died while the host was down)");
        done();
        continue;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // The point of no return: a crash after this no longer finds the call in hand, and the
      // worker alone decides what becomes of it.
      std::erase(inHand_, call);
    }
    if (call->abandoned) {
      done();
      continue;
    }
    // The order decides which error is seen: a bad request first, then an old token, a configured
    // refusal and a dropped request. The store is reached only when none of these applies.
    if (call->failure) {
      call->error = call->failure;
    } else if (call->token != tokenEpoch_) {
      // A token of a host process before: refused once, then the channel
      // asks for a new one.
      call->error = named(NSFileProviderErrorNotAuthenticated);
      // This call still fails, but what the extension sends next carries the new number.
      if (from) from->tokenEpoch = tokenEpoch_;
      scheduler_.note("host: does not know the token of " + call->what);
    } else if (auto refused = refusalFor(*call)) {
      call->error = *refused;
      scheduler_.note("host: refuses " + call->what + " (" + std::to_string(refused->code) + ")");
    } else if (scheduler_.chance(faults_.dropRequest)) {
      call->error = unreachable();
      scheduler_.note("host: never got " + call->what);
    } else {
      // The store changes before the fate of the answer is drawn. A lost or silent answer
      // therefore reports failure for something that did happen, and a repeated creation then
      // meets the matching item in create.
      serve(call);
      bool lost = scheduler_.chance(faults_.loseAnswer);
      bool silent = !lost && scheduler_.chance(faults_.neverAnswer);
      scheduler_.note("host: " + call->what + (call->error ? " refused (" + std::to_string(call->error->code) + ")" : std::string(" done")) +
                      (lost ? ", answer lost" : silent ? ", no answer" : ""));
      if (lost) {
        call->error = unreachable();
      } else if (silent) {
        // The channel gives up on its own bound; the service's comes later.
        auto bound = call->transfer ? std::chrono::seconds(1200) : std::chrono::seconds(120);
        {
          std::lock_guard lock(mutex_);
          // The wait gets a thread of its own, so the worker is free for other calls. The timer
          // holds both the call and the extension; if a crash has settled the call by then, answer
          // ignores the late error.
          timers_.emplace_back(scheduler_, "silence", [this, call, bound, from] {
            scheduler_.sleepFor(bound);
            call->error = unreachable();
            if (from) from->answer(call);
          });
        }
        done();
        continue;
      } else if (scheduler_.chance(0.3)) {
        // Committed; the answer is on its way while the journal shows it.
        scheduler_.sleepFor(scheduler_.between(std::chrono::milliseconds(1), std::chrono::seconds(2)));
      }
    }
    // Answered before done, so working_ still counts the call while its completion runs.
    if (from) from->answer(call);
    done();
  }
}

// ---- an extension process ----

void ModelExtension::send(std::shared_ptr<ModelHost::Call> call) {
  // Requires an extension owned by a shared_ptr, as newExtension makes it. The token is the one
  // known at sending time; a restart between here and the worker makes it stale.
  call->from = weak_from_this();
  call->token = tokenEpoch;
  if (crashed_) {
    host_.scheduler().note("engine: asks " + call->what + " of an extension that crashed");
    // The error has to be set before answer, which keeps silent for a crashed extension otherwise.
    // The completion then runs inside send, before the request method has returned its progress.
    call->error = extensionExited();
    answer(call);
    return;
  }
  host_.scheduler().note("engine: asks " + call->what);
  // calls_ holds weak references, and those whose call is gone are cleared at each send, so the
  // list does not keep growing.
  calls_.erase(std::remove_if(calls_.begin(), calls_.end(), [](const auto& c) { return c.expired(); }), calls_.end());
  calls_.push_back(call);
  host_.submit(std::move(call));
}

void ModelExtension::answer(const std::shared_ptr<ModelHost::Call>& call) {
  if (call->done) return;
  if (crashed_ && !call->error) return;  // its process is gone: nobody hears it
  // Marked and emptied before the completion runs, so a second answer arriving during it is
  // ignored. Moving complete out also releases what it captured once it has run.
  call->done = true;
  auto complete = std::move(call->complete);
  if (complete) complete(*call);
}

// Calls sent and not yet answered, including those whose silence timer is still running, which the
// host's working_ no longer counts.
std::size_t ModelExtension::underWay() const {
  std::size_t n = 0;
  for (const auto& weak : calls_)
    if (auto call = weak.lock(); call && !call->done) ++n;
  return n;
}

void ModelExtension::crash() {
  if (crashed_) return;
  // Set before anything is settled: from now on a successful result is dropped in answer, and
  // errors alone get through to the engine.
  crashed_ = true;
  host_.scheduler().note("extension: crashes");
  // Held here first: a call the host lets go of below (one it had not
  // taken up) would be gone before the engine heard of the crash, and it
  // would wait for it until its own bound.
  std::vector<std::shared_ptr<ModelHost::Call>> underWay;
  for (auto& weak : calls_)
    if (auto call = weak.lock(); call && !call->done) underWay.push_back(std::move(call));
  calls_.clear();
  // What it had sent and the host had not taken up yet: the host takes it
  // in now, its client gone, or it never arrived.
  host_.abandon(*this);
  for (auto& call : underWay)
    if (!call->done) {
      // Also covers a call that abandon has just committed: the engine hears of the exit, not of
      // the success.
      call->error = extensionExited();
      answer(call);
    }
}

ProgressRef ModelExtension::item(const ItemIdentifier& identifier, const FileProviderRequest&,
                                 ItemCompletion completionHandler) {
  auto call = std::make_shared<Call>();
  call->op = Call::Op::kItem;
  auto row = rowOf(identifier);
  // An identifier that is no row fails with the call, and the 0 put in its place below is not
  // used, since a call with a failure is kept from serve.
  if (!row) call->failure = noSuchItem();
  call->row = row.value_or(0);
  call->what = "item " + identifier;
  bool lazy = host_.lazy();
  call->complete = [completionHandler, lazy](Call& done) {
    if (done.error) return completionHandler(nullptr, done.error);
    completionHandler(itemOf(*done.node, lazy), std::nullopt);
  };
  send(std::move(call));
  return std::make_shared<Progress>(1);
}

// The version asked for is ignored and the current contents are sent. File and item come from the
// same copy of the node, so the bytes match the version reported with them. As a transfer, a
// silent call is given up after 1200 seconds instead of 120.
ProgressRef ModelExtension::fetchContents(const ItemIdentifier& identifier, const std::optional<FileProviderItemVersion>&,
                                          const FileProviderRequest&, FetchCompletion completionHandler) {
  auto call = std::make_shared<Call>();
  call->op = Call::Op::kFetch;
  call->transfer = true;
  auto row = rowOf(identifier);
  if (!row) call->failure = noSuchItem();
  call->row = row.value_or(0);
  call->what = "fetch " + identifier;
  call->complete = [completionHandler](Call& done) {
    if (done.error) return completionHandler(std::nullopt, nullptr, done.error);
    completionHandler(done.file, itemOf(*done.node, false), std::nullopt);
  };
  send(std::move(call));
  return std::make_shared<Progress>(1);
}

ProgressRef ModelExtension::createItem(FileProviderItemRef itemTemplate, FileProviderItemFields,
                                       std::optional<std::string> contents, FileProviderCreateItemOptions,
                                       const FileProviderRequest&, ItemChangeCompletion completionHandler) {
  auto call = std::make_shared<Call>();
  call->op = Call::Op::kCreate;
  call->transfer = true;
  auto type = itemTemplate->contentType();
  // A template without a type counts as a file and therefore needs contents.
  call->folder = type && *type == UTType::folder();
  auto parent = rowOf(itemTemplate->parentItemIdentifier());
  if (!parent) call->failure = noSuchItem();
  call->parent = parent.value_or(0);
  call->name = itemTemplate->filename();
  if (!call->folder) {
    // The extension copies the contents into the shared container as the
    // call is made: what goes is the file as it is now.
    if (!contents)
      call->failure = cannotSynchronize("no content");
    else if (auto bytes = readWholeFile(*contents))
      call->bytes = std::move(*bytes);
    else
      call->failure = posixError(ENOENT, "stage " + *contents);
  }
  call->what = "create " + itemTemplate->parentItemIdentifier() + "/" + call->name +
               (call->folder ? " folder" : " (" + std::to_string(call->bytes.value_or("").size()) + " bytes)");
  call->complete = [completionHandler](Call& done) {
    if (done.error) return completionHandler(nullptr, 0, false, done.error);
    completionHandler(itemOf(*done.node, false), 0, false, std::nullopt);
  };
  send(std::move(call));
  return std::make_shared<Progress>(1);
}

// Only what changedFields names is carried over, so a name or parent that merely differs in the
// item is not applied. Name, parent and contents travel in one call, which the store accepts or
// refuses as a whole.
ProgressRef ModelExtension::modifyItem(FileProviderItemRef item, FileProviderItemVersion baseVersion,
                                       FileProviderItemFields changedFields, std::optional<std::string> contents,
                                       FileProviderModifyItemOptions, const FileProviderRequest&,
                                       ItemChangeCompletion completionHandler) {
  auto call = std::make_shared<Call>();
  call->op = Call::Op::kModify;
  call->transfer = true;
  auto row = rowOf(item->itemIdentifier());
  if (!row) call->failure = noSuchItem();
  call->row = row.value_or(0);
  call->base = versionOf(baseVersion);
  std::string changed;
  if ((changedFields & NSFileProviderItemFilename) != 0) {
    call->newName = item->filename();
    changed += " name " + item->filename();
  }
  if ((changedFields & NSFileProviderItemParentItemIdentifier) != 0) {
    auto parent = rowOf(item->parentItemIdentifier());
    if (!parent) call->failure = noSuchItem();
    call->newParent = parent.value_or(0);
    changed += " parent " + item->parentItemIdentifier();
  }
  // Read now, as in createItem. An unreadable file fails the whole call, so a rename sent along
  // with it is not applied either.
  if ((changedFields & NSFileProviderItemContents) != 0 && contents) {
    if (auto bytes = readWholeFile(*contents))
      call->bytes = std::move(*bytes);
    else
      call->failure = posixError(ENOENT, "stage " + *contents);
    changed += " contents (" + std::to_string(call->bytes.value_or("").size()) + " bytes)";
  }
  call->what = "modify " + item->itemIdentifier() + " base " + std::to_string(call->base) + changed;
  call->complete = [completionHandler](Call& done) {
    if (done.error) return completionHandler(nullptr, 0, false, done.error);
    completionHandler(itemOf(*done.node, false), 0, false, std::nullopt);
  };
  send(std::move(call));
  return std::make_shared<Progress>(1);
}

ProgressRef ModelExtension::deleteItem(const ItemIdentifier& identifier, FileProviderItemVersion baseVersion,
                                       FileProviderDeleteItemOptions, const FileProviderRequest&,
                                       DeleteCompletion completionHandler) {
  auto call = std::make_shared<Call>();
  call->op = Call::Op::kDelete;
  auto row = rowOf(identifier);
  if (!row) {
    call->failure = noSuchItem();
    // idOf produces just the root's identifier and row numbers, so this one did not come from the
    // store. It is noted on the host in addition to failing the call.
    host_.strayDeletions.push_back(identifier);
  }
  call->row = row.value_or(0);
  call->base = versionOf(baseVersion);
  call->what = "delete " + identifier + " base " + std::to_string(call->base);
  call->complete = [completionHandler](Call& done) { completionHandler(done.error); };
  send(std::move(call));
  return std::make_shared<Progress>(1);
}

Result<std::shared_ptr<FileProviderEnumerator>> ModelExtension::enumerator(const ItemIdentifier& container,
                                                                           const FileProviderRequest&) {
  // Checks only the form of the identifier. A well-formed row that does not exist, or is a file,
  // still gets an enumerator and fails when its items are listed.
  if (container != kWorkingSetId && !rowOf(container)) return std::unexpected(noSuchItem());
  return std::make_shared<ModelEnumerator>(shared_from_this(), container);
}

// Nothing when the file cannot be opened or read to its end; an empty file gives an empty string,
// so callers can tell the two apart.
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  int failed = readToEnd(fd, bytes, std::size_t{1} << 30);
  ::close(fd);
  if (failed != 0) return std::nullopt;
  return bytes;
}

}  // namespace orvik::replica::simulation
