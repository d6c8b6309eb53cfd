#include "fpd/replica/change_courier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <algorithm>
#include <string>
#include <utility>

#include "extension/calls/extension_calls.h"
#include "fpd/replica/digest.h"
#include "fpd/replica/errors.h"
#include "fpd/replica/names.h"
#include "fpd/replica/transfer_log.h"
#include "fpd/wire/item_codec.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/file_copy.h"

namespace orvik::replica {
namespace {

using Outcome = Outbox::Outcome;

// A name taken on the host gets a new free name this many times before the
// change is refused for good: a host that refuses every name would otherwise be sent
// the change for ever.
constexpr std::int64_t kRenamesForCollisions = 8;

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// What the host has under a name in a folder.
struct Twin {
  FileProviderItemRef item;         // the item that is the one made here
  std::set<std::string> names;      // every name the host has in the folder
  std::optional<Error> error;       // the folder could not be listed
  bool older = false;               // it holds what was sent before, not what the cache holds now
};

// Whether a file the host handed over holds what the cache holds now, or
// what an earlier attempt of the change sent (its digests): a copy of ours.
enum class Ours { kNo, kAsNow, kAsSent };
Ours whoseBytes(const std::string& fetched, const std::string& cache, const std::string& sentDigests) {
  if (sameFileBytes(fetched, cache)) return Ours::kAsNow;
  if (auto digest = contentDigest(fetched); digest && hasDigest(sentDigests, *digest)) return Ours::kAsSent;
  return Ours::kNo;
}

// Whether the host's version that an answer describes holds what an upload
// sent (its digest): the host's answer says nothing of a copy it made
// instead, and an answer of the size sent may still be someone else's
// version, of that size by chance, made while the upload was on its way.
// Not known when that version cannot be fetched, or the host has moved past
// it meanwhile.
std::optional<bool> holdsSent(Runtime& runtime, ReplicatedExtension& extension, const FileProviderItem& answer,
                              const std::string& digest) {
  auto version = answer.itemVersion().value_or(FileProviderItemVersion{});
  auto fetched = extension_calls::fetch(runtime, extension, answer.itemIdentifier(), version);
  if (!fetched) return std::nullopt;
  auto got = contentDigest(fetched->file);
  ::unlink(fetched->file.c_str());
  auto now = fetched->item ? fetched->item->itemVersion().value_or(FileProviderItemVersion{}) : version;
  if (!got || now.contentVersion != version.contentVersion) return std::nullopt;
  return hasDigest(digest, *got);
}

// The host's copy of contents sent here beside another item (a conflict):
// an item of the folder, not `except`, holding one of the digests.
struct Copy {
  FileProviderItemRef item;
  std::string digest;           // which of them
  std::optional<Error> error;   // the folder could not be listed
};
Copy findCopy(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& parent,
              const ItemIdentifier& except, const std::string& digests,
              const std::function<bool(const FileProviderItem&)>& eligible = {}) {
  Copy copy;
  auto listed = extension_calls::listAll(runtime, extension, parent);
  if (!listed) copy.error = listed.error();
  for (const auto& candidate : listed ? *listed : FileProviderItemList{}) {
    if (candidate->itemIdentifier() == except || !hasDigestOfSize(digests, candidate->documentSize().value_or(-1)))
      continue;
    if (eligible && !eligible(*candidate)) continue;
    auto fetched = extension_calls::fetch(runtime, extension, candidate->itemIdentifier(),
                                          candidate->itemVersion().value_or(FileProviderItemVersion{}));
    if (!fetched) {
      // It may be the one: not known whether the copy is there.
      if (!isFileProvider(fetched.error(), NSFileProviderErrorNoSuchItem)) copy.error = fetched.error();
      continue;
    }
    auto digest = contentDigest(fetched->file);
    ::unlink(fetched->file.c_str());
    if (digest && hasDigest(digests, *digest)) {
      copy.item = fetched->item ? fetched->item : candidate;
      copy.digest = *digest;
      return copy;
    }
  }
  return copy;
}

// Looks in the host's folder for the item made here: the same name and
// kind, and for a file the same size and bytes as its cache file or as an
// earlier attempt of its creation sent (sentDigest). With empty, a folder
// counts only when nothing is in it (it is to be deleted, and a folder with
// contents is not provably the one made here).
Twin findTwin(Runtime& runtime, ReplicatedExtension& extension, const ItemIdentifier& parent, const std::string& name,
              bool folder, const std::string& cache, bool empty, const std::string& sentDigest) {
  Twin twin;
  auto listed = extension_calls::listAll(runtime, extension, parent);
  if (!listed) {
    twin.error = listed.error();
    return twin;
  }
  for (const auto& candidate : *listed) {
    twin.names.insert(candidate->filename());
    if (twin.item || candidate->filename() != name) continue;
    auto type = candidate->contentType();
    bool isFolder = type && *type == UTType::folder();
    if (isFolder != folder) continue;
    if (folder) {
      if (empty) {
        auto inside = extension_calls::listAll(runtime, extension, candidate->itemIdentifier());
        if (!inside || !inside->empty()) continue;
      }
      twin.item = candidate;
      continue;
    }
    auto size = candidate->documentSize().value_or(-1);
    if (size != fileSize(cache) && !hasDigestOfSize(sentDigest, size)) continue;
    auto fetched = extension_calls::fetch(runtime, extension, candidate->itemIdentifier(),
                                          candidate->itemVersion().value_or(FileProviderItemVersion{}));
    if (!fetched) {
      // It may be the twin: not known whether it is there.
      if (!isFileProvider(fetched.error(), NSFileProviderErrorNoSuchItem)) twin.error = fetched.error();
      continue;
    }
    Ours ours = whoseBytes(fetched->file, cache, sentDigest);
    ::unlink(fetched->file.c_str());
    if (ours == Ours::kNo) continue;
    twin.item = fetched->item ? fetched->item : candidate;
    twin.older = ours == Ours::kAsSent;
  }
  return twin;
}

constexpr FileProviderItemFields kPlace = NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier;

// Where a move or rename of an item the host has takes the item when the
// item was moved again since, with another item's change between the two:
// the place its next move starts from, not where the item is now. That
// change may be what frees the place the item is in now (mv a c; mv c b
// over b queues the deletion of b between them), and sent there before it
// the move finds the name taken on the host. Where the item is now may
// also be a folder made here, not on the host yet, whose creation waits
// for the name this change frees (mv A C; mkdir A; mv C A/B). With nothing
// between, it carries the next move along, in one call (or, into a folder
// made here, waits for that folder's creation).
struct Passing {
  ItemIdentifier parent;
  std::string name;
  PendingChange next;  // the move that starts there
};
std::optional<Passing> passingPlace(ReplicaStore& store, const PendingChange& change, const ReplicaItem& item) {
  if (change.kind != ChangeKind::kModify || (change.fields & kPlace) == 0 || (change.fields & ~kPlace) != 0 ||
      item.id.starts_with("local-"))
    return std::nullopt;
  auto later = store.pendingFor(change.ino);
  if (!later) return std::nullopt;
  for (const auto& q : *later) {
    if (q.seq <= change.seq || q.kind != ChangeKind::kModify || (q.fields & kPlace) == 0) continue;
    auto others = store.othersBetween(change.seq, q.seq, change.ino);
    if (!others || *others == 0 || q.oldParent.empty() || q.oldParent.starts_with("local-") || q.oldName.empty())
      return std::nullopt;
    return Passing{q.oldParent, q.oldName, q};
  }
  return std::nullopt;
}

// The host's answer names the item's folder by the identifier that folder
// had when the change went, and the folder may have another here since:
// the host's in place of a local one, or a local one again when the host
// lost the folder and it is being made again. Where the host kept the item
// in the folder it was sent to, the item stays in that folder here, under
// the identifier it has now; taking the answer's would put it in a folder
// no row has any more, from which it could never be sent again.
void keepFolderHere(ReplicaItem& remote, const ItemIdentifier& sentTo, const ReplicaItem& here) {
  if (remote.parent == sentTo) remote.parent = here.parent;
}

}  // namespace

// What pack() takes out of the replica for one change, so that it can be
// sent without the lock.
struct ChangeCourier::Sent final : Outbox::Parcel {
  ReplicaItem item;
  std::shared_ptr<wire::WireItem> request;  // template or changed item
  std::optional<std::string> contents;
  FileProviderItemFields fields = 0;
  std::string what;         // "upload of ..." for the log, with contents
  bool lookForOwn = false;  // a creation deleted here that may have reached the host
  bool uncertain = false;   // an earlier attempt's answer was lost (SharedReplica::uncertain, read under the lock)
  bool hostHasContents = false;  // the host had the contents already: the cache holds its version
  // The host's version holds what was sent here before (an attempt whose
  // answer never came) or what the cache holds: the base from now on, in
  // place of `baseBefore`, whatever this attempt comes to.
  std::optional<FileProviderItemVersion> ownBase;
  FileProviderItemVersion baseBefore;
  // The host changed the item since the base version, and not with what was
  // sent here: the upload becomes the host's copy of the user's contents
  // beside it, and the cache does not hold the host's version afterwards.
  bool conflict = false;
  // The host took the upload, but whether its version holds what was sent
  // could not be told: the cache does not pass for that version, which is
  // downloaded again (the same bytes, or someone else's with the user's in
  // a copy beside them, that the host's changes bring).
  bool unconfirmed = false;
  bool twinOlder = false;  // the twin holds an earlier attempt: the cache's newer contents go after it
  std::string sentBefore;  // what an earlier attempt of the change sent (its digest)
  std::string digest;      // what this attempt sends
  std::int64_t inosBefore = 0;  // the replica's highest ino as this attempt went
  std::vector<std::int64_t> carried;  // later moves and renames this one carries
  bool passing = false;  // a move to the place the item's next move starts from (passingPlace)
  FileProviderItemRef hostRecord;  // a refused deletion: the item as the host has it
  // A refused deletion whose item the host could not be asked for, or
  // whose version could not be told from one this side sent.
  bool hostRecordUnknown = false;
  FileProviderItemRef copy;  // after a conflict: the host's copy of what was sent
  bool copyUnknown = false;  // ...which could not be looked for (its folder could not be listed)
  bool copyOlder = false;    // ...of what an earlier attempt sent: what the cache holds goes to it after
  // Filled in by the send (with Parcel::error).
  std::optional<Error> unrecorded;  // what it sends could not be recorded: nothing went
  FileProviderItemRef answer;
  FileProviderItemRef twin;           // the host's item that is the one made here
  std::set<std::string> hostNames;    // the host's names in the folder, after a collision
  bool namesKnown = false;            // ...when the folder could be listed
  // After noSuchItem for a modification: whether the item itself is gone
  // from the host (rather than the folder it goes into), when that could
  // be told.
  std::optional<bool> itemGone;
};

ChangeCourier::ChangeCourier(SharedReplica& replica, Reconciler& reconciler)
    : replica_(replica), reconciler_(reconciler) {}

namespace {

// A change passed over (on its way, held, or behind one of those), as much
// of it as a later change may depend on.
struct Ahead {
  std::int64_t ino = 0;
  std::set<std::int64_t> above;  // the inos of the folders it lies in
  // Where it is and where it was, each a folder and a name in it: a move
  // from one folder to another frees the name it had in the first and
  // takes its new name in the second, and nothing in either otherwise.
  std::set<std::pair<ItemIdentifier, std::string>> places;
};

// Beyond this many changes a drain that finds nothing ready looks at the
// whole queue.
constexpr std::int64_t kLookAhead = 512;

}  // namespace

Result<std::optional<PendingChange>> ChangeCourier::next(const std::set<std::int64_t>& passed) {
  auto& store = replica_.store();
  // A change waits behind an earlier one that is passed over when it is of
  // the same item, of an item in that folder (or the folder of that item),
  // or of a name in the same folder (a name freed there, then taken).
  std::vector<Ahead> ahead;
  std::map<ItemIdentifier, std::pair<std::int64_t, ItemIdentifier>> folderRows;  // id: ino, parent
  auto folderAbove = [&](const ItemIdentifier& id) -> std::optional<std::pair<std::int64_t, ItemIdentifier>> {
    if (auto it = folderRows.find(id); it != folderRows.end()) return it->second;
    auto row = store.byId(id);
    if (!row || !*row) return std::nullopt;
    auto entry = std::make_pair((*row)->ino, (*row)->parent);
    folderRows.emplace(id, entry);
    return entry;
  };
  auto describe = [&](const PendingChange& change, const ReplicaItem& item) {
    Ahead entry;
    entry.ino = change.ino;
    auto addAbove = [&](ItemIdentifier up) {
      for (int depth = 0; depth < 4096 && !isRoot(up); ++depth) {
        auto folder = folderAbove(up);
        if (!folder) break;
        entry.above.insert(folder->first);
        up = folder->second;
      }
    };
    addAbove(item.parent);
    // Where a move takes the item from (or where the last attempt of a
    // creation went) is a folder the host has it in until the change is
    // through: that folder's deletion, which the user could make once the
    // item was out of it here, waits for it, or the host finds the folder
    // not empty and it comes back.
    if (!change.oldParent.empty() && change.oldParent != item.parent) addAbove(change.oldParent);
    entry.places.emplace(item.parent, item.name);
    if (!change.oldParent.empty()) entry.places.emplace(change.oldParent, change.oldName);
    return entry;
  };
  auto pick = [&](std::vector<PendingChange>& changes) -> Result<std::optional<PendingChange>> {
    ahead.clear();
    for (auto& change : changes) {
      if (change.refused) continue;
      auto row = store.byIno(change.ino);
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        // Its item is gone: nothing depends on it, and pack() sets it aside.
        if (passed.contains(change.seq)) continue;
        return std::optional<PendingChange>(std::move(change));
      }
      // What goes into a folder made here waits for the folder's creation,
      // wherever that is in the queue (held, refused, or behind it); the
      // creation itself does not wait for what waits for it. A move that
      // goes to a place on its way there does not.
      // A look for what an earlier attempt of a creation made (the item is
      // deleted here) goes where that attempt went, not into the folder.
      bool lookForOwn = change.kind == ChangeKind::kCreate && (*row)->state == ItemState::kDeletedLocally &&
                        !change.oldParent.empty() && !change.oldParent.starts_with("local-");
      bool forFolder = change.kind != ChangeKind::kDelete && !lookForOwn && (*row)->parent.starts_with("local-");
      Ahead mine;
      // A move that goes to the place its next move starts from is taken
      // there (passingPlace): it frees and takes the names of that place.
      if (auto passing = passingPlace(store, change, **row)) {
        ReplicaItem there = **row;
        there.parent = passing->parent;
        there.name = passing->name;
        mine = describe(change, there);
        forFolder = false;
      } else {
        mine = describe(change, **row);
      }
      if (forFolder) mine.above.clear();
      bool waits = passed.contains(change.seq) || forFolder;
      for (const auto& before : ahead) {
        if (waits) break;
        bool nameShared = false;
        for (const auto& place : mine.places) nameShared = nameShared || before.places.contains(place);
        // A folder's creation never waits for what goes into it.
        bool inside = change.kind != ChangeKind::kCreate && before.above.contains(mine.ino);
        waits = before.ino == mine.ino || mine.above.contains(before.ino) || inside || nameShared;
      }
      if (!waits) return std::optional<PendingChange>(std::move(change));
      ahead.push_back(std::move(mine));
    }
    return std::optional<PendingChange>();
  };
  // The first changes past those passed over, then further while all of
  // them wait (a store full of held changes, say: what is ready may lie
  // far behind them).
  for (auto look = static_cast<std::int64_t>(passed.size()) + 8;; look *= 8) {
    auto window = look >= kLookAhead ? store.allPending() : store.firstPending(look);
    if (!window) return std::unexpected(window.error());
    auto found = pick(*window);
    if (!found || *found || look >= kLookAhead || static_cast<std::int64_t>(window->size()) < look) return found;
  }
}

bool ChangeCourier::queued(std::int64_t seq) {
  auto change = replica_.store().pendingChange(seq);
  return change && *change && !(*change)->refused;
}

Result<std::unique_ptr<Outbox::Parcel>> ChangeCourier::pack(const PendingChange& change) {
  auto row = replica_.store().byIno(change.ino);
  if (!row) return std::unexpected(row.error());
  if (!*row) return failure(ENOENT, "the item of a pending change is gone");
  auto sent = std::make_unique<Sent>();
  sent->item = std::move(**row);
  sent->fields = change.fields;
  // A move or rename goes to where the item is now, with the moves and
  // renames of it queued right after it: sent one by one, the first could
  // clash with a name the user only passed through. Not past a change of
  // another item, which may be what frees the name (a save's deletion).
  if (auto passing = passingPlace(replica_.store(), change, sent->item)) {
    // Where the item is now is not on the host yet: it goes to where its
    // next move starts from.
    sent->item.parent = passing->parent;
    sent->item.name = passing->name;
    sent->fields = kPlace;
    sent->passing = true;
  } else if (change.kind == ChangeKind::kModify && (change.fields & kPlace) != 0)
    if (auto later = replica_.store().pendingFor(change.ino))
      for (const auto& q : *later) {
        if (q.seq <= change.seq) continue;
        auto others = replica_.store().othersBetween(change.seq, q.seq, change.ino);
        if (q.kind != ChangeKind::kModify || q.refused || (q.fields & ~kPlace) != 0 || !others || *others != 0) break;
        sent->fields |= q.fields;
        sent->carried.push_back(q.seq);
      }
  if (change.kind == ChangeKind::kCreate && sent->item.state == ItemState::kDeletedLocally) {
    // Deleted here after its creation may have reached the host: what is
    // sent is a look for it, not the creation.
    sent->lookForOwn = true;
    return std::unique_ptr<Outbox::Parcel>(std::move(sent));
  }
  if (sent->item.parent.starts_with("local-") && change.kind != ChangeKind::kDelete)
    return failure(ENOENT, "its folder was never created");
  if (change.kind == ChangeKind::kCreate) replica_.creationSent(change.seq, sent->item.parent, sent->item.name);
  auto request = std::make_shared<wire::WireItem>();
  request->identifier = sent->item.id;
  request->parent = sent->item.parent;
  request->name = sent->item.name;
  request->type = sent->item.folder ? UTType::folder() : UTType::data();
  request->version = sent->item.version;
  sent->request = std::move(request);
  bool withContents = !sent->item.folder && (change.kind == ChangeKind::kCreate ||
                                             (change.fields & NSFileProviderItemContents) != 0);
  if (withContents) {
    sent->contents = replica_.cachePath(change.ino);
    sent->what = "upload of " + logName(replica_.pathOf(sent->item));
  }
  sent->sentBefore = change.sent;
  sent->uncertain = replica_.uncertain.contains(change.seq);
  return std::unique_ptr<Outbox::Parcel>(std::move(sent));
}

Status ChangeCourier::setAside(PendingChange change, const Error& why) {
  change.refused = true;
  change.lastError = refusalText(why);
  if (auto s = replica_.store().updatePending(change); !s) return s;
  if (auto row = replica_.store().byIno(change.ino); row && *row)
    replica_.log("sync: " + logName(replica_.pathOf(**row)) + " was not accepted and is kept here: " +
                 change.lastError);
  return {};
}

void ChangeCourier::send(const PendingChange& change, Outbox::Parcel& parcel) {
  auto& sent = static_cast<Sent&>(parcel);
  auto ext = replica_.extension();
  std::string cache = replica_.cachePath(change.ino);
  if (sent.lookForOwn) {
    // Where the last attempt went: the item may have been renamed since.
    bool moved = !change.oldParent.empty();
    auto twin = findTwin(replica_.runtime(), *ext, moved ? change.oldParent : sent.item.parent,
                         moved ? change.oldName : sent.item.name, sent.item.folder, cache, true, sent.sentBefore);
    if (!twin.item) sent.error = std::move(twin.error);
    sent.twin = std::move(twin.item);
    return;
  }
  // The contents go as a copy made now, so that what the host gets is
  // exactly what was looked at and recorded here, whatever is written to
  // the file while it is on its way.
  struct Snapshot {
    std::string path;
    ~Snapshot() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } snapshot;
  if (sent.contents) {
    snapshot.path = cache + ".sending-" + std::to_string(change.seq);
    if (auto copied = copyFileContents(cache, snapshot.path); copied) {
      sent.contents = snapshot.path;
      cache = snapshot.path;
    } else if (classify(copied.error()) == Refusal::kSpace) {
      // No room for the copy: held, as an upload the host has no room for.
      sent.error = copied.error();
      snapshot.path.clear();
      return;
    } else {
      // The file itself as it is (the extension says what it cannot read).
      ::unlink(snapshot.path.c_str());
      snapshot.path.clear();
    }
    if (auto digest = contentDigest(*sent.contents)) sent.digest = *digest;
  }
  // What goes now, kept before it goes: once the file changes again, the
  // host's copy of this upload is still known as ours. A creation also
  // keeps where it goes: renamed here before its answer came, it looks for
  // what this attempt made there. Kept only once this attempt goes: until
  // then the place kept is where the last attempt went, which is still to
  // be looked at should this one be cut short (a stop while it looks).
  auto recordSent = [&]() -> bool {
    if (!sent.contents) return true;
    bool placed = change.kind == ChangeKind::kCreate &&
                  (change.oldParent != sent.item.parent || change.oldName != sent.item.name);
    std::lock_guard lock(replica_.mutex);
    sent.inosBefore = replica_.store().highestIno().value_or(0);
    if (sent.digest.empty() || (hasDigest(sent.sentBefore, sent.digest) && !placed)) return true;
    if (auto row = replica_.store().pendingChange(change.seq); row && *row) {
      auto all = withDigest((*row)->sent, sent.digest);
      auto recorded = change.kind == ChangeKind::kCreate
                          ? replica_.store().setSentTo(change.seq, all, sent.inosBefore, sent.item.parent, sent.item.name)
                          : replica_.store().setSent(change.seq, all, sent.inosBefore);
      if (!recorded) {
        // Unrecorded, an upload that reached the host would not be known
        // as ours after a stop: it waits until it can be recorded.
        sent.unrecorded = recorded.error();
        return false;
      }
    }
    return true;
  };
  // Whether an item of the folder that holds bytes an attempt sent may be
  // the host's copy of them: an item this replica does not know, or knows
  // only from a listing made after the attempt went (a later ino than any
  // it had then) that holds no change of its own. Any other is a file of
  // its own that holds the same bytes by chance (two files emptied, or cut
  // to the same first bytes), and taking it for the copy would hand the
  // user's other file to this one, whose contents then replace its own.
  auto madeAfter = [this, &change](std::int64_t inos) {
    return [this, after = std::max(inos, change.ino)](const FileProviderItem& candidate) {
      std::lock_guard lock(replica_.mutex);
      auto row = replica_.store().byId(candidate.itemIdentifier());
      if (!row || !*row) return row.has_value();
      return (*row)->ino > after && (*row)->state == ItemState::kSynced && !replica_.busy(**row);
    };
  };
  if (change.kind == ChangeKind::kCreate && sent.contents && !sent.sentBefore.empty() &&
      sent.uncertain) {
    // Sent before without an answer back: the host may have made it, and
    // another client may have renamed it since, so that the name no longer
    // tells. An item of the folder holding bytes an attempt sent is this
    // one, if nothing here knew it before the attempt (madeAfter; a
    // replica of before the first attempt was recorded counts from this
    // file, made before any attempt).
    auto copy = findCopy(replica_.runtime(), *ext, sent.item.parent, ItemIdentifier{}, sent.sentBefore,
                         madeAfter(change.sentAfter));
    // Renamed into another folder since: the attempt went to the one it
    // was in then.
    if (!copy.item && !copy.error && !change.oldParent.empty() && change.oldParent != sent.item.parent) {
      copy = findCopy(replica_.runtime(), *ext, change.oldParent, ItemIdentifier{}, sent.sentBefore,
                      madeAfter(change.sentAfter));
      // That folder gone from the host took whatever the attempt made in
      // it along: the creation goes to the folder the file is in now. Sent
      // on as the host's answer, the refusal would read as that folder
      // being gone, which is made again and loses what the host has in it.
      if (copy.error && isFileProvider(*copy.error, NSFileProviderErrorNoSuchItem)) copy.error.reset();
    }
    if (copy.item) {
      sent.twinOlder = copy.digest != sent.digest;
      sent.twin = std::move(copy.item);
      sent.answer = sent.twin;
      return;
    }
    if (copy.error) {
      sent.error = copy.error;
      return;
    }
  }
  if (!recordSent()) return;
  if (change.kind == ChangeKind::kModify && sent.contents && !sent.item.id.starts_with("local-")) {
    // The host's version first: it may be an earlier upload of ours whose
    // answer was lost (taken as the base, or as the contents themselves
    // when they are what the cache holds), or someone else's (the upload
    // then becomes the host's copy of the user's contents beside it).
    auto host = extension_calls::lookUp(replica_.runtime(), *ext, sent.item.id);
    // What every attempt to send the item's contents sent, this change's
    // and those of the item's other changes still queued (one written
    // while another was on its way, which may have reached the host
    // without its answer, or been refused since): the host's version may
    // be any of them. Only looked up when the host's version is not the
    // base, or cannot be told.
    auto sentForItem = [&] {
      std::string all = sent.sentBefore;
      std::lock_guard lock(replica_.mutex);
      if (auto queued = replica_.store().pendingFor(change.ino))
        for (const auto& q : *queued)
          if (q.seq != change.seq) all = withDigests(all, q.sent);
      return all;
    };
    // Not told, after an attempt that sent contents whose answer was lost
    // (or that is not known to have failed): the upload waits for an
    // answer (it could make a copy of that attempt otherwise). An item the
    // host no longer has is left to the modification's own answer.
    if (!host.item && host.error && !isFileProvider(*host.error, NSFileProviderErrorNoSuchItem) &&
        (sent.uncertain || !sentForItem().empty())) {
      sent.error = host.error;
      return;
    }
    auto version = host.item ? host.item->itemVersion().value_or(FileProviderItemVersion{}) : FileProviderItemVersion{};
    if (host.item && version.contentVersion != sent.item.version.contentVersion) {
      auto size = host.item->documentSize().value_or(-1);
      Ours ours = Ours::kNo;
      const std::string sentBefore = sentForItem();
      if (size == fileSize(cache) || hasDigestOfSize(sentBefore, size)) {
        auto fetched = extension_calls::fetch(replica_.runtime(), *ext, sent.item.id, version);
        if (!fetched && !isFileProvider(fetched.error(), NSFileProviderErrorNoSuchItem)) {
          // They may be ours: sent now, they could land beside themselves
          // as a copy. The upload waits until they can be looked at.
          sent.error = fetched.error();
          return;
        }
        if (fetched) {
          ours = whoseBytes(fetched->file, cache, sentBefore);
          ::unlink(fetched->file.c_str());
        }
      }
      if (ours != Ours::kNo) {
        sent.baseBefore = sent.item.version;
        sent.ownBase = version;
      }
      if (ours == Ours::kAsSent) {
        sent.item.version = version;
        sent.request->version = version;
      } else if (ours == Ours::kNo) {
        sent.conflict = true;
        // Sent before without an answer back, on the same old base: the
        // host may have put it beside its version already. Then that copy
        // is the user's file, and what was written since goes to it.
        // The host puts a copy beside its item, which is where the host has
        // it: another client may have moved it since it was listed here.
        if (sent.uncertain && !sent.sentBefore.empty()) {
          auto copy = findCopy(replica_.runtime(), *ext, host.item->parentItemIdentifier(), sent.item.id,
                               withDigests(sent.sentBefore, sent.digest), madeAfter(change.sentAfter));
          if (copy.item) {
            sent.copy = std::move(copy.item);
            sent.copyOlder = copy.digest != sent.digest;
            sent.answer = host.item;
            return;
          }
          // Not known whether it is there: sent again later rather than
          // made twice.
          if (copy.error) {
            sent.error = copy.error;
            return;
          }
        }
      }
      if (ours == Ours::kAsNow) {
        sent.hostHasContents = true;
        sent.fields &= ~NSFileProviderItemContents;
        sent.item.version = version;
        sent.request->version = version;
        bool renamed = ((sent.fields & NSFileProviderItemFilename) != 0 && host.item->filename() != sent.item.name) ||
                       ((sent.fields & NSFileProviderItemParentItemIdentifier) != 0 &&
                        host.item->parentItemIdentifier() != sent.item.parent);
        if (!renamed) {
          sent.answer = host.item;
          return;
        }
        sent.contents.reset();
      }
    }
  }
  if (change.kind == ChangeKind::kDelete && sent.item.folder) {
    // The host deletes a folder with all it holds, and it may hold more than
    // this side knows of: another client may have made or moved something
    // into it since it was last listed here. It was empty here when the
    // user removed it (what was inside went first), so whatever the host
    // lists in it is not the user's to lose: the deletion is refused, and
    // the folder comes back with what it holds.
    auto listed = extension_calls::listAll(replica_.runtime(), *ext, sent.item.id);
    if (!listed && !isFileProvider(listed.error(), NSFileProviderErrorNoSuchItem)) {
      sent.error = listed.error();
      return;
    }
    if (listed && !listed->empty()) {
      sent.error = fileProviderError(NSFileProviderErrorDirectoryNotEmpty);
      // It comes back as the host has it, which may be elsewhere (another
      // client may have moved it too, and that report passed over it while
      // the deletion waited): when the host cannot say, the deletion is
      // asked for again later rather than the folder brought back here.
      auto host = extension_calls::lookUp(replica_.runtime(), *ext, sent.item.id);
      sent.hostRecord = host.item;
      if (!host.item && host.error && isFileProvider(*host.error, NSFileProviderErrorNoSuchItem))
        sent.error = host.error;  // gone meanwhile: the deletion has happened
      else if (!host.item)
        sent.hostRecordUnknown = true;
      return;
    }
  }
  std::optional<TransferReport> report;
  std::int64_t bytes = 0;
  extension_calls::Watch watch;
  if (sent.contents) {
    bytes = std::max<std::int64_t>(fileSize(*sent.contents), 0);
    report.emplace(replica_.feedback(), replica_.runtime(), sent.what, bytes);
    watch = report->watch();
  }
  auto attempt = [&]() -> Result<FileProviderItemRef> {
    switch (change.kind) {
      case ChangeKind::kCreate:
        return extension_calls::create(replica_.runtime(), *ext, sent.request, sent.contents, watch);
      case ChangeKind::kModify:
        return extension_calls::modify(replica_.runtime(), *ext, sent.request, sent.item.version, sent.fields, sent.contents, watch);
      case ChangeKind::kDelete:
        if (auto removed = extension_calls::remove(replica_.runtime(), *ext, sent.item.id, sent.item.version); !removed)
          return std::unexpected(removed.error());
        return nullptr;
    }
    return nullptr;
  };
  auto answer = attempt();
  // A host started again since the last call knows no token of before: the
  // channel drops its own with this refusal, and the next call gets a new
  // one.
  if (!answer && isFileProvider(answer.error(), NSFileProviderErrorNotAuthenticated)) answer = attempt();
  if (!answer && change.kind == ChangeKind::kDelete &&
      isFileProvider(answer.error(), NSFileProviderErrorDeletionRejected)) {
    // Refused as of an older version: the host's may be one this side
    // uploaded without hearing back (the last contents written here, or
    // what a change dropped by the deletion sent). Then the deletion is
    // the user's latest word on it and goes on the host's version.
    // When the host cannot be asked for that version, or for its bytes,
    // whether it is ours is not known: the deletion is asked for again
    // later rather than the item brought back, as a refusal of someone
    // else's change would bring it.
    auto host = extension_calls::lookUp(replica_.runtime(), *ext, sent.item.id);
    sent.hostRecord = host.item;
    if (!host.item && host.error && !isFileProvider(*host.error, NSFileProviderErrorNoSuchItem))
      sent.hostRecordUnknown = true;
    auto version = host.item ? host.item->itemVersion().value_or(FileProviderItemVersion{}) : FileProviderItemVersion{};
    if (host.item && version.contentVersion != sent.item.version.contentVersion && !sent.item.folder) {
      auto fetched = extension_calls::fetch(replica_.runtime(), *ext, sent.item.id, version);
      bool ours = fetched && whoseBytes(fetched->file, cache, sent.sentBefore) != Ours::kNo;
      if (fetched) ::unlink(fetched->file.c_str());
      if (!fetched && !isFileProvider(fetched.error(), NSFileProviderErrorNoSuchItem)) sent.hostRecordUnknown = true;
      if (ours) {
        sent.item.version = version;
        answer = attempt();
      }
    }
  }
  if (answer)
    sent.answer = std::move(*answer);
  else
    sent.error = answer.error();
  if (sent.error && change.kind == ChangeKind::kDelete && !sent.hostRecord && !sent.hostRecordUnknown) {
    // A deletion refused for good brings the item back as the host has it,
    // which may be elsewhere than here (a move of it that the deletion
    // replaced never went).
    auto refusal = classify(*sent.error);
    if ((refusal == Refusal::kOther || refusal == Refusal::kCollision) &&
        !isFileProvider(*sent.error, NSFileProviderErrorNoSuchItem)) {
      auto host = extension_calls::lookUp(replica_.runtime(), *ext, sent.item.id);
      sent.hostRecord = host.item;
      if (!host.item && host.error && isFileProvider(*host.error, NSFileProviderErrorNoSuchItem))
        sent.error = host.error;  // gone meanwhile: the deletion has happened
      else if (!host.item)
        sent.hostRecordUnknown = true;
    }
  }
  if (report) report->end(sent.error, bytes);
  // An answer that does not describe what was sent (another size, or other
  // bytes) is the host's version of someone else's change, made while this
  // one was on its way: the upload went beside it, as a copy. When the sizes
  // agree only the bytes of that version tell it from this upload.
  if (!sent.error && !sent.conflict && change.kind == ChangeKind::kModify && sent.contents && sent.answer &&
      !sent.digest.empty()) {
    if (!hasDigestOfSize(sent.digest, sent.answer->documentSize().value_or(-1))) {
      sent.conflict = true;
    } else if (auto ours = holdsSent(replica_.runtime(), *ext, *sent.answer, sent.digest); !ours) {
      sent.unconfirmed = true;
    } else if (!*ours) {
      sent.conflict = true;
    }
  }
  if (!sent.error && sent.conflict && !sent.digest.empty()) {
    // The host kept its version and put what was sent beside it: that
    // copy is found by its bytes, so that the user's file becomes it. Beside
    // it is where the host has the item, which another client may have
    // moved elsewhere than it is here.
    const ItemIdentifier& folder = sent.answer ? sent.answer->parentItemIdentifier() : sent.item.parent;
    auto copy = findCopy(replica_.runtime(), *ext, folder, sent.item.id, sent.digest, madeAfter(sent.inosBefore));
    sent.copy = std::move(copy.item);
    sent.copyUnknown = !sent.copy && copy.error && !isFileProvider(*copy.error, NSFileProviderErrorNoSuchItem);
  }
  if (sent.error && isFileProvider(*sent.error, NSFileProviderErrorNoSuchItem) && change.kind == ChangeKind::kModify) {
    // The item, or the folder it goes into: only the host can tell which.
    auto host = extension_calls::lookUp(replica_.runtime(), *ext, sent.item.id);
    if (host.item)
      sent.itemGone = false;
    else if (host.error && isFileProvider(*host.error, NSFileProviderErrorNoSuchItem))
      sent.itemGone = true;
  }
  if (sent.error && isFileProvider(*sent.error, NSFileProviderErrorFilenameCollision) &&
      change.kind != ChangeKind::kDelete) {
    // The name is taken on the host: by this very item when an earlier
    // creation got there without its answer, or by another one. A rename
    // that does not move the item clashes in the folder the host has it in,
    // which another client may have changed.
    ItemIdentifier folder = sent.item.parent;
    if (change.kind == ChangeKind::kModify && (sent.fields & NSFileProviderItemParentItemIdentifier) == 0)
      if (auto host = extension_calls::lookUp(replica_.runtime(), *ext, sent.item.id); host.item)
        folder = host.item->parentItemIdentifier();
    auto twin = findTwin(replica_.runtime(), *ext, folder, sent.item.name, sent.item.folder, cache, false,
                         change.kind == ChangeKind::kCreate ? sent.sentBefore : std::string());
    if (change.kind == ChangeKind::kCreate) {
      sent.twin = std::move(twin.item);
      sent.twinOlder = twin.older;
    }
    sent.hostNames = std::move(twin.names);
    sent.namesKnown = !twin.error;
  }
}

Outcome ChangeCourier::settle(const PendingChange& pending, Outbox::Parcel& parcel, bool waited) {
  auto& sent = static_cast<Sent&>(parcel);
  auto path = [&] {
    auto row = replica_.store().byIno(pending.ino);
    return row && *row ? logName(replica_.pathOf(**row)) : std::string("an item");
  };
  if (sent.unrecorded) {
    replica_.log("sync: what goes for " + path() + " could not be recorded (" + sent.unrecorded->localizedDescription() +
                 "); it waits");
    return Outcome::held(false);
  }
  // What the answer changes in the replica is one transaction: should any
  // of its writes fail, none is made, and the change goes again as one
  // that may have reached the host.
  ReplicaStore::Batch batch(replica_.store());
  Outcome outcome = settleAnswer(pending, sent, waited);
  if (auto committed = batch.commit(); !committed) {
    replica_.log("sync: the answer for " + path() + " could not be recorded (" + committed.error().localizedDescription() +
                 "); the change goes again");
    replica_.uncertain.insert(pending.seq);
    outcome = Outcome::held(false);
  }
  replica_.creationSettled(pending.seq);
  if (outcome.queue != Outcome::Queue::kDone && requeueRenamedCreation(pending, sent))
    return {Outcome::Queue::kDone, outcome.tell};
  return outcome;
}

bool ChangeCourier::requeueRenamedCreation(const PendingChange& pending, const Sent& sent) {
  // A file renamed while its creation was on its way (an editor's save:
  // the temporary file renamed over the file it replaces) is queued behind
  // whatever the rename freed its new name with, the deletion of the
  // replaced file, only once that creation is over (SyncEngine::rename).
  // Held or stopped instead, it would go again first, under the new name,
  // find the name still taken on the host and be kept under a free one
  // ("name (2)") beside the file it replaced. It goes to the back of the
  // queue now, as it would have then, with the item's later changes
  // after it; its moves are carried by it, as it goes with the item's name.
  if (pending.kind != ChangeKind::kCreate || sent.lookForOwn) return false;
  auto& store = replica_.store();
  auto row = store.byIno(pending.ino);
  if (!row || !*row || (*row)->folder || (*row)->state != ItemState::kCreatedLocally) return false;
  if ((*row)->parent == sent.item.parent && (*row)->name == sent.item.name) return false;
  auto queued = store.pendingFor(pending.ino);
  if (!queued) return false;
  auto creation = std::find_if(queued->begin(), queued->end(),
                               [&](const PendingChange& q) { return q.seq == pending.seq; });
  if (creation == queued->end() || creation->refused) return false;
  // One transaction: a store that cannot take the copies (a full disk)
  // leaves the changes where they were rather than lose one.
  ReplicaStore::Batch batch(store);
  std::vector<std::pair<std::int64_t, std::int64_t>> moved;  // old seq, new seq
  for (const auto& q : *queued) {
    if (q.seq < pending.seq || (q.seq != pending.seq && q.kind == ChangeKind::kModify && (q.fields & ~kPlace) == 0))
      continue;
    PendingChange again = q;
    again.seq = 0;
    auto added = store.addPending(again);
    if (!added) return false;
    moved.emplace_back(q.seq, *added);
  }
  for (const auto& q : *queued)
    if (q.seq >= pending.seq) store.carried(store.removePending(q.seq));
  if (auto committed = batch.commit(); !committed) {
    replica_.log("sync: a renamed creation could not be queued again (" + committed.error().localizedDescription() +
                 "); it goes as it is");
    return false;
  }
  for (const auto& [was, now] : moved)
    if (replica_.uncertain.erase(was) > 0) replica_.uncertain.insert(now);
  renamed_.erase(pending.seq);
  return true;
}

Outcome ChangeCourier::settleAnswer(const PendingChange& pending, Sent& sent, bool waited) {
  auto& store = replica_.store();
  PendingChange change = pending;
  ReplicaItem item = sent.item;
  // The replica as it is now: the item may have been renamed meanwhile.
  if (auto now = store.byIno(change.ino); now && *now) item = std::move(**now);
  if (sent.lookForOwn) return settleOwnCreation(change, sent, std::move(item));
  if (!sent.error && sent.copyUnknown) {
    // The host put the upload beside its own version, and where that copy
    // is could not be told. Taken now, the item would be the host's, and a
    // later change of it would go over the other client's version (with
    // the same bytes as the copy, unless written since). It goes again as
    // one that may have reached the host, which first looks for the copy.
    replica_.uncertain.insert(change.seq);
    change.attempts += 1;
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  if (!sent.error) return accept(change, sent, std::move(item), sent.answer);
  if (sent.ownBase && item.version.contentVersion == sent.baseBefore.contentVersion) {
    // The host's version is one of ours (what an earlier attempt sent, its
    // answer never come, or what the cache holds): the item's base from
    // now on, as that attempt's answer would have made it. Left at the old
    // base, the next attempt would send the contents beside themselves as
    // a conflict copy whenever the host cannot be
    // asked for its version first, and so would a later change of the
    // item, which knows nothing of what this one sent.
    if (item.localVersion == item.version.contentVersion) item.localVersion = sent.ownBase->contentVersion;
    item.version = *sent.ownBase;
    store.carried(store.update(item));
  }
  const Error error = *sent.error;
  const std::string before = change.lastError;
  change.attempts += 1;
  change.lastError = refusalText(error);
  if (change.kind == ChangeKind::kCreate && item.state == ItemState::kDeletedLocally &&
      classify(error) != Refusal::kAway && classify(error) != Refusal::kCollision) {
    // Deleted here while its creation was on its way, which the host then
    // refused: only a look at the host tells whether an earlier attempt got
    // there after all. The creation goes again as that look (the item is
    // deleted here), which deletes it here alone when it is not there: a
    // deletion of an identifier the host never gave would be refused, and
    // bring the item back.
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  const bool contents = sent.contents.has_value();
  const std::string path = logName(replica_.pathOf(item));
  switch (classify(error)) {
    case Refusal::kAway:
      replica_.uncertain.insert(change.seq);
      store.carried(store.updatePending(change));
      return Outcome::stopped();
    case Refusal::kAuthentication:
      store.carried(store.updatePending(change));
      if (before != change.lastError)
        replica_.log("sync: " + path + " waits: the host did not take the extension's authentication: " +
                     change.lastError);
      return Outcome::stopped(waited && contents);
    case Refusal::kSpace:
      store.carried(store.updatePending(change));
      if (before != change.lastError)
        replica_.log("sync: " + path + " waits for room: " + change.lastError);
      return Outcome::held(waited && contents);
    case Refusal::kCollision:
      if (change.kind != ChangeKind::kDelete) return settleCollision(std::move(change), sent, std::move(item), waited);
      break;
    case Refusal::kGone:
    case Refusal::kOther:
      break;
  }
  if (change.kind == ChangeKind::kDelete && sent.hostRecordUnknown) {
    // Where it would come back is not known now: the deletion is asked for
    // again later.
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  replica_.uncertain.erase(change.seq);
  if (change.kind == ChangeKind::kDelete) {
    store.carried(store.removePending(change.seq));
    // Already gone on the host: the deletion has happened.
    if (isFileProvider(error, NSFileProviderErrorNoSuchItem)) {
      replica_.store().carried(reconciler_.removeTree(item));
      return Outcome::accepted();
    }
    // Refused: the item comes back as the host still has it (where it is
    // there, as changed there), as the platform brings a refused deletion
    // back.
    ReplicaItem shown = item;
    item.state = ItemState::kSynced;
    if (sent.hostRecord) takeRemote(item, *sent.hostRecord);
    // Its place may have been taken here since (a file moved over it, the
    // move still to go): what comes back keeps the host's name.
    replica_.store().carried(reconciler_.makeRoomFor(item.parent, item.name, item.ino, true));
    // What was written here and dropped with the deletion is not the
    // host's version (removeLocked): that version is downloaded again.
    // A file still open for writing, or with contents still on their way
    // (sent before the deletion, without an answer yet), keeps its cache:
    // what it holds goes to the host.
    if (!replica_.busy(item)) replica_.dropStaleContents(item);
    store.carried(store.update(item));
    replica_.tell(shown);
    replica_.tell(item);
    replica_.log("sync: the host refused to delete " + path + ", which is back" +
                 (item.parent != shown.parent || item.name != shown.name ? " as " + logName(replica_.pathOf(item))
                                                                         : std::string()) +
                 ": " + change.lastError);
    return Outcome::refused();
  }
  if (isFileProvider(error, NSFileProviderErrorNoSuchItem)) return settleGone(std::move(change), sent, std::move(item));
  bool renameOnly = change.kind == ChangeKind::kModify && (change.fields & NSFileProviderItemContents) == 0 &&
                    (change.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0;
  auto children = item.folder ? store.allChildren(item.id) : Result<std::vector<ReplicaItem>>{};
  bool emptyFolder = item.folder && children && children->empty();
  if (waited && (renameOnly || (change.kind == ChangeKind::kCreate && emptyFolder))) {
    // A failed rename or mkdir that a caller waits for leaves nothing made:
    // neither holds a byte the user wrote.
    store.carried(store.removePending(change.seq));
    if (change.kind == ChangeKind::kCreate) {
      replica_.tell(item);
      store.carried(store.remove(item.ino));
      return Outcome::refused();
    }
    ReplicaItem shown = item;
    item.name = change.oldName;
    item.parent = change.oldParent;
    store.carried(store.update(item));
    // What the host reported of the item while the rename was on its way
    // was passed over for it, and no answer of the host's brings it now.
    replica_.askAgain(item.id);
    replica_.tell(shown);
    replica_.tell(item);
    return Outcome::refused();
  }
  if (renameOnly) {
    // A move the host refused for good is put back where it was, as the
    // platform does, when nothing else of the item waits and the place is
    // free: it held no byte of the user's.
    auto later = store.pendingFor(item.ino);
    auto there = store.child(change.oldParent, change.oldName);
    auto folder = store.byId(change.oldParent);
    if (later && later->size() == 1 && there && !*there && folder && *folder &&
        (*folder)->state != ItemState::kDeletedLocally) {
      ReplicaItem shown = item;
      item.name = change.oldName;
      item.parent = change.oldParent;
      store.carried(store.update(item));
      store.carried(store.removePending(change.seq));
      // What the host reported of the item (another client's new contents)
      // while the move was on its way was passed over for it, and the
      // refusal brings no record of the host's: the item is asked for
      // again, or it would pass for the host's version as it was.
      replica_.askAgain(item.id);
      replica_.tell(shown);
      replica_.tell(item);
      replica_.log("sync: the host refused to move " + path + ", which is back at " + logName(replica_.pathOf(item)) +
                   ": " + change.lastError);
      return Outcome::refused();
    }
  }
  return keepRefused(std::move(change), item);
}

Outcome ChangeCourier::settleGone(PendingChange change, Sent& sent, ReplicaItem item) {
  auto& store = replica_.store();
  // A modification whose item another client deleted: what was made or
  // written here is not undone. The item leaves the replica as the host's
  // deletion says, keeping what holds a local change, which becomes a
  // creation again (the one that carries this change).
  if (change.kind == ChangeKind::kModify && sent.itemGone.value_or(false)) {
    replica_.log("sync: " + logName(replica_.pathOf(item)) + " is gone from the host; what was changed here is kept");
    if (auto s = reconciler_.dropRemote(item); !s) return keepRefused(std::move(change), item);
    return Outcome::accepted();
  }
  if (change.kind == ChangeKind::kModify && !sent.itemGone) {
    // Nothing could be told of the item: looked at again later.
    store.carried(store.updatePending(change));
    return Outcome::held(false);
  }
  if (change.kind == ChangeKind::kModify && item.state == ItemState::kDeletedLocally) {
    // Moved into a folder the host lost, then deleted here: nothing of the
    // move is left to do, and the deletion queued behind it goes to the
    // item where the host has it. The folder left the replica without it
    // (it held nothing else of the user's), so it cannot be made again,
    // and the move would go again at once, for ever.
    (void)store.removePending(change.seq);
    return Outcome::accepted();
  }
  // The folder it goes into is gone from the host: the folder comes back,
  // with what was made or moved into it here, and this change goes again
  // once the folder is there (it waits for the folder's creation).
  auto parent = store.byId(item.parent);
  if (!parent) return keepRefused(std::move(change), item);
  store.carried(store.updatePending(change));
  // Only the folder the change went into: one put in its place since (made
  // again, or the item moved) is sent to as it is.
  if (*parent && (*parent)->state == ItemState::kSynced && !isRoot((*parent)->id) && (*parent)->id == sent.item.parent) {
    replica_.log("sync: the folder of " + logName(replica_.pathOf(item)) +
                 " is gone from the host; it is made again with what was put in it here");
    if (auto s = reconciler_.dropRemote(**parent); !s) return keepRefused(std::move(change), item);
    return Outcome::accepted();
  }
  if (*parent && (*parent)->id != sent.item.parent) return Outcome::accepted();
  // Nothing here changed where it goes (the folder has no row, or is
  // changed here itself): sent again at once it would be refused the same
  // way, for ever, and keep the queue from ending. It waits a while, for
  // the host's changes to say where the folder went.
  return Outcome::held(false);
}

Outcome ChangeCourier::acceptConflict(const PendingChange& change, Sent& sent, ReplicaItem item,
                                      const FileProviderItemRef& answer, bool more) {
  auto& store = replica_.store();
  const std::string before = logName(replica_.pathOf(item));
  ReplicaItem shown = item;
  if (sent.copy) {
    // The user's file is the host's copy of what was written here (later
    // changes go to it), and the item of that name is the host's version,
    // downloaded as any other.
    ReplicaItem copy = item;
    takeRemote(copy, *sent.copy);
    dropDuplicate(copy.id, item.ino);
    item.id = copy.id;
    item.parent = copy.parent;
    item.name = copy.name;
    item.version = copy.version;
    item.size = copy.size;
    item.mtime = copy.mtime;
    item.capabilities = copy.capabilities;
    item.localVersion = copy.version.contentVersion;
    if (!more) item.local = true;
    store.carried(store.update(item));
    replica_.settled(item.id);
    // The copy holds what an earlier attempt sent: what the cache holds now
    // goes to it, unless a later change of the item carries the contents
    // already. A later move or rename does not: the writes made while this
    // change was queued were left to this one, and would stay here alone.
    bool contentsLater = false;
    if (auto later = store.pendingFor(item.ino))
      for (const auto& q : *later)
        contentsLater = contentsLater || (q.fields & NSFileProviderItemContents) != 0;
    if (sent.copyOlder && !contentsLater) {
      PendingChange modify;
      modify.kind = ChangeKind::kModify;
      modify.ino = item.ino;
      modify.fields = NSFileProviderItemContents;
      store.carried(store.addPending(modify));
    }
    ReplicaItem theirs;
    takeRemote(theirs, *answer);
    if (auto clash = store.child(theirs.parent, theirs.name); clash && !*clash) {
      if (auto ino = store.insert(theirs)) {
        theirs.ino = *ino;
        replica_.tell(theirs);
      }
    }
    replica_.tell(shown);
    replica_.tell(item);
    replica_.log("sync: " + before + " was changed on the host meanwhile; what was written here is now " +
                 logName(replica_.pathOf(item)) + " beside it");
    return Outcome::accepted();
  }
  // The copy was not found (another client moved or deleted it at once, or
  // its folder could not be listed): the item is the host's, whose contents
  // the cache does not hold; the copy, if anywhere, comes with the host's
  // changes. It is where the host has it, as after any change the host
  // took, unless a move of it here is still to go: another client may have
  // moved it, and that report passed over it while this change was on its
  // way.
  ReplicaItem remote = item;
  takeRemote(remote, *answer);
  keepFolderHere(remote, sent.item.parent, item);
  item.version = remote.version;
  item.size = remote.size;
  item.mtime = remote.mtime;
  const bool moved = !more && (remote.parent != item.parent || remote.name != item.name);
  if (moved) {
    replica_.store().carried(reconciler_.makeRoomFor(remote.parent, remote.name, item.ino));
    item.parent = remote.parent;
    item.name = remote.name;
  }
  store.carried(store.update(item));
  replica_.settled(item.id);
  if (moved) {
    replica_.tell(shown);
    replica_.tell(item);
  }
  replica_.tellContents(item);
  replica_.log("sync: " + before + " was changed on the host meanwhile; what was written here is kept beside it there");
  (void)change;
  return Outcome::accepted();
}

void ChangeCourier::dropDuplicate(const ItemIdentifier& id, std::int64_t ino) {
  auto& store = replica_.store();
  auto other = store.byId(id);
  if (!other || !*other || (*other)->ino == ino) return;
  replica_.tell(**other);
  ::unlink(replica_.cachePath((*other)->ino).c_str());
  store.carried(store.remove((*other)->ino));
}

Outcome ChangeCourier::keepRefused(PendingChange change, const ReplicaItem& item) {
  change.refused = true;
  replica_.uncertain.erase(change.seq);
  renamed_.erase(change.seq);
  replica_.store().carried(replica_.store().updatePending(change));
  replica_.log("sync: " + logName(replica_.pathOf(item)) + " was not accepted by the host and is kept here: " +
               change.lastError);
  return Outcome::refused();
}

Outcome ChangeCourier::settleCollision(PendingChange change, Sent& sent, ReplicaItem item, bool waited) {
  auto& store = replica_.store();
  if (change.kind == ChangeKind::kCreate && sent.twin) {
    // The host has this very item already (an earlier creation whose answer
    // was lost, or the same bytes from elsewhere): it is taken as it is.
    replica_.log("sync: " + logName(replica_.pathOf(item)) + " was on the host already and is taken as it is there");
    return accept(change, sent, std::move(item), sent.twin);
  }
  if (sent.passing) {
    // Another item has the name on the host where the item passes through:
    // it passes under a free name there, which its next move starts from,
    // and that move takes the user's name along. Nothing here is called by
    // the free name.
    auto passing = passingPlace(store, change, item);
    if (!passing || passing->name != sent.item.name || !sent.namesKnown || !sent.hostNames.contains(passing->name)) {
      store.carried(store.updatePending(change));
      return Outcome::held(false);
    }
    if (++renamed_[change.seq] > kRenamesForCollisions) {
      renamed_.erase(change.seq);
      return keepRefused(std::move(change), item);
    }
    std::string free =
        freeName(passing->name, [&](std::string_view name) { return sent.hostNames.contains(std::string(name)); });
    store.carried(store.setOrigin(passing->next.seq, passing->parent, free));
    passing->next.fields |= NSFileProviderItemFilename;
    store.carried(store.updatePending(passing->next));
    store.carried(store.updatePending(change));
    return {Outcome::Queue::kDone, false};
  }
  bool renameOnly = change.kind == ChangeKind::kModify &&
                    (change.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0 &&
                    (change.fields & NSFileProviderItemContents) == 0;
  if (change.kind == ChangeKind::kModify && (sent.fields & NSFileProviderItemParentItemIdentifier) != 0 &&
      (sent.fields & NSFileProviderItemFilename) == 0 && (!sent.namesKnown || !sent.hostNames.contains(item.name))) {
    // A move sent without its name keeps the name the host has for the
    // item, which another client may have changed: then it is that name
    // that clashes where it goes, not the one here, and the move would
    // clash for ever. It goes again at once with the name the user sees (a
    // caller waiting for the rename hears of no clash: there is none here).
    change.fields |= NSFileProviderItemFilename;
    store.carried(store.updatePending(change));
    return {Outcome::Queue::kDone, false};
  }
  auto siblings = store.children(item.parent);
  if (!siblings) return keepRefused(std::move(change), item);
  bool emptyFolder = false;
  if (item.folder) {
    auto inside = store.allChildren(item.id);
    emptyFolder = inside && inside->empty();
  }
  if (waited && (renameOnly || (change.kind == ChangeKind::kCreate && emptyFolder))) {
    // rename() and mkdir() that a caller waits for fail with EEXIST, as on
    // a disk where the name was taken: nothing the user wrote is in them.
    store.carried(store.removePending(change.seq));
    replica_.uncertain.erase(change.seq);
    ReplicaItem shown = item;
    if (change.kind == ChangeKind::kCreate) {
      store.carried(store.remove(item.ino));
    } else {
      item.name = change.oldName;
      item.parent = change.oldParent;
      store.carried(store.update(item));
    }
    replica_.tell(shown);
    if (change.kind != ChangeKind::kCreate) replica_.tell(item);
    // The folder is listed again on its next look, so that the host's item
    // of that name shows.
    if (auto parent = store.byId(shown.parent); parent && *parent && (*parent)->state == ItemState::kSynced) {
      (*parent)->listed = false;
      store.carried(store.update(**parent));
    }
    return Outcome::refused();
  }
  // A change that names nothing cannot clash with a name; nor can a name
  // the host does not show (a host that answers so for a while). The item
  // keeps its name and goes again later, after a wait that doubles.
  bool names = change.kind == ChangeKind::kCreate ||
               (change.fields & (NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier)) != 0;
  if (!names || !sent.namesKnown || !sent.hostNames.contains(item.name)) {
    const bool first = change.attempts <= 1 || change.lastError != refusalText(*sent.error);
    store.carried(store.updatePending(change));
    if (first)
      replica_.log("sync: the host does not take " + logName(replica_.pathOf(item)) + " for now (" + change.lastError +
                   "); it is sent again later");
    return Outcome::held(waited && sent.contents.has_value());
  }
  if (++renamed_[change.seq] > kRenamesForCollisions) {
    renamed_.erase(change.seq);
    return keepRefused(std::move(change), item);
  }
  // Both are kept: the item made here goes under a free name.
  auto taken = [&](std::string_view name) {
    if (sent.hostNames.contains(std::string(name))) return true;
    for (const auto& sibling : *siblings)
      if (sibling.ino != item.ino && sibling.name == name) return true;
    return false;
  };
  ReplicaItem shown = item;
  item.name = freeName(item.name, taken);
  store.carried(store.update(item));
  // A move sent without its name would go on clashing with the old one:
  // the free name goes with it.
  if (change.kind == ChangeKind::kModify) change.fields |= NSFileProviderItemFilename;
  replica_.settled(item.id);
  // The host's item of that name may have been left out of a listing for
  // this one's sake (Reconciler::makeRoomFor): the folder is listed again.
  if (auto parent = store.byId(item.parent); parent && *parent && (*parent)->state == ItemState::kSynced) {
    (*parent)->listed = false;
    store.carried(store.update(**parent));
  }
  store.carried(store.updatePending(change));
  replica_.tell(shown);
  replica_.tell(item);
  replica_.log("sync: the host has another item named " + logName(replica_.pathOf(shown)) +
               "; the one made here is kept as " + logName(replica_.pathOf(item)) + " and sent again");
  // A close that waits hears that its file is not where it was written.
  return {Outcome::Queue::kDone, waited && sent.contents.has_value()};
}

Outcome ChangeCourier::settleOwnCreation(const PendingChange& change, Sent& sent, ReplicaItem item) {
  auto& store = replica_.store();
  if (sent.error && !isFileProvider(*sent.error, NSFileProviderErrorNoSuchItem)) {
    // Nothing can be told about the host's folder now: looked at again later.
    PendingChange kept = change;
    kept.attempts += 1;
    kept.lastError = refusalText(*sent.error);
    store.carried(store.updatePending(kept));
    return hostUnreachable(*sent.error) ? Outcome::stopped() : Outcome::held(false);
  }
  replica_.uncertain.erase(change.seq);
  store.carried(store.removePending(change.seq));
  if (sent.twin) {
    // A row the replica had before this item was made here (a lower ino),
    // or a folder that holds items here (this one was empty when the user
    // removed it), is another item, which the host happens to hold under
    // the same name (another client put a folder there, and the host took
    // the creation for that folder): the user still has it, maybe with
    // changes inside, and deleting it on the host would take it from them.
    if (auto known = store.byId(sent.twin->itemIdentifier()); known && *known && (*known)->ino != item.ino) {
      auto inside = (*known)->folder ? store.allChildren((*known)->id) : Result<std::vector<ReplicaItem>>{};
      if ((*known)->ino < item.ino || !inside || !inside->empty()) sent.twin = nullptr;
    }
  }
  if (sent.twin) {
    // A listing made while the creation's answer was lost may have shown
    // that item under a row of its own, which the user then wrote to,
    // moved or removed: the item is that file now, and what the user did
    // to it goes to the host with its own changes. Deleted on the host
    // here, and its row dropped as a duplicate, the user's later write
    // would be lost; this row goes here alone instead.
    if (auto other = store.byId(sent.twin->itemIdentifier()); other && *other && (*other)->ino != item.ino) {
      auto changes = store.pendingFor((*other)->ino);
      if (replica_.writers.contains((*other)->ino) || replica_.written.contains((*other)->ino) || !changes ||
          !changes->empty())
        sent.twin.reset();
    }
  }
  if (sent.twin) {
    // The earlier creation reached the host: the deletion queued behind
    // this goes to that item. A row that the host's changes made for it
    // meanwhile is the same item, deleted here.
    ItemIdentifier old = item.id;
    dropDuplicate(sent.twin->itemIdentifier(), item.ino);
    takeRemote(item, *sent.twin);
    item.state = ItemState::kDeletedLocally;
    store.carried(store.update(item));
    store.carried(store.reparent(old, item.id));
    return Outcome::accepted();
  }
  // The host never got it: the deletion has nothing to do.
  if (auto changes = store.pendingFor(item.ino))
    for (const auto& q : *changes) store.carried(store.removePending(q.seq));
  ::unlink(replica_.cachePath(item.ino).c_str());
  store.carried(store.remove(item.ino));
  return Outcome::accepted();
}

Outcome ChangeCourier::accept(const PendingChange& change, Sent& sent, ReplicaItem item,
                              const FileProviderItemRef& answer) {
  auto& store = replica_.store();
  if (change.kind == ChangeKind::kCreate && answer && item.parent != sent.item.parent) {
    // No folder here has the identifier the creation went to any more: the
    // host lost that folder while the creation was on its way, and it was
    // made again in its place under another. The host made the item in the
    // folder it lost, and it went with it (unless another client moved it
    // out first, which a look at it tells): taking its identifier would
    // leave the folder made here claiming an item the host no longer has,
    // never sent again. The creation goes again, to the folder made in its
    // place, as one refused for that folder would.
    if (auto went = store.byId(sent.item.parent); went && !*went) {
      replica_.lookAgainLater(answer->itemIdentifier());
      return Outcome::accepted();
    }
  }
  replica_.uncertain.erase(change.seq);
  renamed_.erase(change.seq);
  store.carried(store.removePending(change.seq));
  const bool contents = sent.contents || sent.hostHasContents;
  // Later moves and renames that this one carried are done.
  for (auto seq : sent.carried) store.carried(store.removePending(seq));
  if (contents) {
    // Contents the host refused for good before are overtaken by these.
    if (auto older = store.pendingFor(change.ino))
      for (const auto& q : *older)
        if (q.refused && q.seq < change.seq && (q.fields & NSFileProviderItemContents) != 0)
          store.carried(store.removePending(q.seq));
  }
  if (change.kind == ChangeKind::kCreate && answer && answer == sent.twin && !change.oldParent.empty() &&
      (change.oldParent != item.parent || change.oldName != item.name)) {
    // What an earlier attempt made is on the host where that attempt went,
    // and the user renamed or moved the file since: the item is that one,
    // and the rename goes after it.
    PendingChange move;
    move.kind = ChangeKind::kModify;
    move.ino = item.ino;
    if (answer->filename() != item.name) move.fields |= NSFileProviderItemFilename;
    if (answer->parentItemIdentifier() != item.parent) move.fields |= NSFileProviderItemParentItemIdentifier;
    move.oldParent = answer->parentItemIdentifier();
    move.oldName = answer->filename();
    if (move.fields != 0) store.carried(store.addPending(move));
  }
  auto later = store.pendingFor(change.ino);
  bool more = !later || !later->empty();
  if (change.kind == ChangeKind::kDelete) {
    replica_.settled(item.id);
    replica_.store().carried(reconciler_.removeTree(item));
    return Outcome::accepted();
  }
  if (!answer) return Outcome::accepted();
  if (sent.conflict && contents) return acceptConflict(change, sent, std::move(item), answer, more);
  ItemIdentifier oldId = item.id;
  ReplicaItem remote = item;
  takeRemote(remote, *answer);
  keepFolderHere(remote, sent.item.parent, item);
  bool knownBefore = false;  // the replica had the host's item under another row
  if (remote.id != oldId) {
    // The host's identifier replaces the local one; a row that a change
    // listing already made for it is the same item.
    if (auto other = store.byId(remote.id); other && *other && (*other)->ino != item.ino) knownBefore = true;
    dropDuplicate(remote.id, item.ino);
    store.carried(store.reparent(oldId, remote.id));
  }
  ReplicaItem shown = item;
  item.id = remote.id;
  item.version = remote.version;
  item.size = item.folder ? 0 : remote.size;
  item.mtime = remote.mtime;
  item.capabilities = remote.capabilities;
  // Made in a folder this replica no longer has: the host lost that folder
  // while the creation was on its way, and it was made again here with
  // this item in it, under an identifier of its own. Placed in the folder
  // the answer names, the item would be in none here, left for good with
  // its cache file; it stays where it is, and is settled below as any
  // item the host had in that folder.
  bool folderGone = false;
  if (!more && change.kind == ChangeKind::kCreate && remote.parent != item.parent) {
    auto there = store.byId(remote.parent);
    folderGone = there && !*there;
  }
  if (!more && !folderGone) {
    item.name = remote.name;
    item.parent = remote.parent;
  }
  // Deleted here while its creation was on its way: it stays deleted, and
  // the deletion queued behind goes to the host's item.
  if (change.kind == ChangeKind::kCreate && item.state == ItemState::kCreatedLocally) item.state = ItemState::kSynced;
  // A folder the host had already is listed on its next look, for what
  // else is in it. A host takes the creation of a folder under a name it
  // has one of as that folder, so the answer alone does not tell: it is
  // the twin found after a collision, a folder a report named (and left
  // out for this one) before the answer did, a folder the replica knew
  // already under another row (one whose deletion the host refused, say,
  // and that came back beside the user's new folder of its name), or any
  // folder made in one not listed here yet, whose names nothing here knows.
  // What the host's changes said was in such a folder was passed over, its
  // folder unknown here then, and no later change names it again.
  if (item.folder && change.kind == ChangeKind::kCreate && item.listed) {
    bool had = answer == sent.twin || knownBefore || replica_.leftOutBefore(remote.id);
    if (!had) {
      auto parent = store.byId(item.parent);
      had = parent && *parent && !(*parent)->listed;
    }
    if (had) {
      item.listed = false;
      replica_.frontierStale = true;
    }
  }
  // The cache holds what was sent, unless the item was deleted here since:
  // the deletion dropped whatever was written after, so that should the
  // host refuse it, the cache does not pass for this version.
  if (contents && item.state != ItemState::kDeletedLocally && !sent.unconfirmed)
    item.localVersion = remote.version.contentVersion;
  if (contents && !more) {
    // What was uploaded is what the cache holds, unless written since.
    item.local = true;
  }
  store.carried(store.update(item));
  replica_.settled(item.id);
  if (sent.twinOlder) {
    // The host had what an earlier attempt sent: what was written here
    // since goes after it, on its version.
    PendingChange modify;
    modify.kind = ChangeKind::kModify;
    modify.ino = item.ino;
    modify.fields = NSFileProviderItemContents;
    store.carried(store.addPending(modify));
  }
  if (folderGone) {
    // It goes with the folder the host lost, unless it is being written
    // here (then it is made again in the folder here, as what else was
    // kept there). Another client may have moved it out of that folder
    // first: its identifier is asked for again, and the host's item shows
    // where the host has it now.
    replica_.lookAgainLater(item.id);
    (void)reconciler_.dropRemote(item);
    return Outcome::accepted();
  }
  if (change.kind == ChangeKind::kCreate && item.folder) {
    // Creations refused because this folder was not on the host go now.
    if (auto children = store.allChildren(item.id))
      for (const auto& child : *children)
        if (auto queued = store.pendingFor(child.ino))
          for (auto q : *queued)
            if (q.refused && q.kind == ChangeKind::kCreate) {
              q.refused = false;
              store.carried(store.updatePending(q));
            }
  }
  // The host put it under another name (a collision it resolved).
  if (item.name != shown.name || item.parent != shown.parent) {
    replica_.tell(shown);
    replica_.tell(item);
  }
  return Outcome::accepted();
}

}  // namespace orvik::replica
