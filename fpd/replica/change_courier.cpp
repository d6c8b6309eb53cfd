// Picking the next change that may go and sending it: what pack() takes
// out of the replica under the lock, and the calls send() makes without it.
#include "fpd/replica/change_courier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "extension/calls/extension_calls.h"
#include "fpd/replica/change_courier_sent.h"
#include "fpd/replica/digest.h"
#include "fpd/replica/errors.h"
#include "fpd/replica/host_lookups.h"
#include "fpd/replica/names.h"
#include "fpd/replica/transfer_log.h"
#include "platform/file_provider_error_codes.h"
#include "platform/posix/file_copy.h"

namespace orvik::replica {
namespace {

using Outcome = Outbox::Outcome;

}  // namespace

// The copy of a file's contents that an upload sends, removed when the
// upload is over.
struct ChangeCourier::StagedCopy {
  std::string path;
  StagedCopy() = default;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::optional<Passing> passingPlace(ReplicaStore& store, const PendingChange& change, const ReplicaItem& item) {
  // A creation the item was renamed after, with its rename queued behind
  // another item's change, goes where that rename starts from too: an
  // editor's save renames its temporary file over the file it replaces
  // while the creation is on its way, and a creation that goes again
  // before the replaced file's deletion (after a stop of the service,
  // with the queue as it was) would find the name still taken on the host
  // and be kept under a free one beside it. Only a creation that went
  // before (a rename of one not sent yet takes it to the back of the
  // queue), and only into a folder the replica still has there: one the
  // host lost would refuse it for ever.
  bool creation = change.kind == ChangeKind::kCreate && item.state == ItemState::kCreatedLocally &&
                  !change.oldParent.empty();
  if (!creation && (change.kind != ChangeKind::kModify || (change.fields & kPlace) == 0 ||
                    (change.fields & ~kPlace) != 0 || item.id.starts_with("local-")))
    return std::nullopt;
  auto later = store.pendingFor(change.ino);
  if (!later) return std::nullopt;
  for (const auto& q : *later) {
    if (q.seq <= change.seq || q.kind != ChangeKind::kModify || (q.fields & kPlace) == 0) continue;
    auto others = store.othersBetween(change.seq, q.seq, change.ino);
    if (!others || *others == 0 || q.oldParent.empty() || q.oldParent.starts_with("local-") || q.oldName.empty())
      return std::nullopt;
    if (creation && !isRoot(q.oldParent)) {
      auto folder = store.byId(q.oldParent);
      if (!folder || !*folder || !(*folder)->folder || (*folder)->state != ItemState::kSynced) return std::nullopt;
    }
    return Passing{q.oldParent, q.oldName, q};
  }
  return std::nullopt;
}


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

// The next change that may go: the first in the queue whose item, folder
// and the folders it leaves wait for nothing passed over before it. Kept
// whole, at some length: it is the one rule of what waits for what, and
// its parts only make sense read together in the order they are tried.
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
      // Not a creation passed over: one on its way went where the item
      // was then, which it still takes (renamed since, the rename waits
      // for its answer), and one held is looked at where it is.
      bool passable = change.kind != ChangeKind::kCreate || !passed.contains(change.seq);
      if (auto passing = passable ? passingPlace(store, change, **row) : std::nullopt) {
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
    if (change.kind == ChangeKind::kModify) sent->fields = kPlace;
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
  if (sent.lookForOwn) return lookForOwnAttempt(change, sent, *ext, cache);
  // The contents go as a copy made now, so that what the host gets is
  // exactly what was looked at and recorded here, whatever is written to
  // the file while it is on its way.
  StagedCopy snapshot;
  if (!stageContents(change, sent, snapshot, cache)) return;
  if (foundEarlierCreation(change, sent, *ext)) return;
  if (!recordSent(change, sent)) return;
  if (checkedHostVersion(change, sent, *ext, cache)) return;
  if (folderHoldsMore(change, sent, *ext)) return;
  call(change, sent, *ext, cache);
  examineAnswer(change, sent, *ext, cache);
}

// A creation that may have reached the host goes as a look for what its
// last attempt made, where that attempt went (the item may have been
// renamed since).
void ChangeCourier::lookForOwnAttempt(const PendingChange& change, Sent& sent, ReplicatedExtension& ext,
                                      const std::string& cache) {
  bool moved = !change.oldParent.empty();
  auto twin = findTwin(replica_.runtime(), ext, moved ? change.oldParent : sent.item.parent,
                       moved ? change.oldName : sent.item.name, sent.item.folder, cache, true, sent.sentBefore);
  if (!twin.item) sent.error = std::move(twin.error);
  sent.twin = std::move(twin.item);
}

bool ChangeCourier::stageContents(const PendingChange& change, Sent& sent, StagedCopy& snapshot, std::string& cache) {
  if (sent.contents) {
    snapshot.path = cache + ".sending-" + std::to_string(change.seq);
    if (auto copied = copyFileContents(cache, snapshot.path); copied) {
      sent.contents = snapshot.path;
      cache = snapshot.path;
    } else if (classify(copied.error()) == Refusal::kSpace) {
      // No room for the copy: held, as an upload the host has no room for.
      sent.error = copied.error();
      snapshot.path.clear();
      return false;
    } else {
      // The file itself as it is (the extension says what it cannot read).
      ::unlink(snapshot.path.c_str());
      snapshot.path.clear();
    }
    if (auto digest = contentDigest(*sent.contents)) sent.digest = *digest;
  }
  return true;
}

// What goes now, kept before it goes: once the file changes again, the
// host's copy of this upload is still known as ours. A creation also
// keeps where it goes: renamed here before its answer came, it looks for
// what this attempt made there. Kept only once this attempt goes: until
// then the place kept is where the last attempt went, which is still to
// be looked at should this one be cut short (a stop while it looks).
bool ChangeCourier::recordSent(const PendingChange& change, Sent& sent) {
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
}

// Whether an item of the folder that holds bytes an attempt sent may be
// the host's copy of them: an item this replica does not know, or knows
// only from a listing made after the attempt went (a later ino than any
// it had then) that holds no change of its own. Any other is a file of
// its own that holds the same bytes by chance (two files emptied, or cut
// to the same first bytes), and taking it for the copy would hand the
// user's other file to this one, whose contents then replace its own.
// So is a file the user made here since, whatever its ino: its host item
// is the one its own creation made.
std::function<bool(const FileProviderItem&)> ChangeCourier::madeAfter(const PendingChange& change, std::int64_t inos) {
  return [this, after = std::max(inos, change.ino), seq = change.seq](const FileProviderItem& candidate) {
    std::lock_guard lock(replica_.mutex);
    auto row = replica_.store().byId(candidate.itemIdentifier());
    // Not known here yet, it may be what another creation on its way made
    // (its answer still to come): that item is the other file's.
    if (!row || !*row)
      return row.has_value() &&
             !replica_.anotherCreationSentTo(candidate.parentItemIdentifier(), candidate.filename(), seq);
    return (*row)->ino > after && !(*row)->madeHere && (*row)->state == ItemState::kSynced &&
           !replica_.busy(**row);
  };
}

// A creation sent before without an answer back: the host may have made
// it, and another client may have renamed it since, so that the name no
// longer tells. True when what it made is found (the answer), or whether
// it is there cannot be told (the error): nothing goes now.
bool ChangeCourier::foundEarlierCreation(const PendingChange& change, Sent& sent, ReplicatedExtension& ext) {
  if (change.kind != ChangeKind::kCreate || !sent.contents || sent.sentBefore.empty() || !sent.uncertain)
    return false;
  // An item of the folder holding bytes an attempt sent is this
  // one, if nothing here knew it before the attempt (madeAfter; a
  // replica of before the first attempt was recorded counts from this
  // file, made before any attempt).
  auto copy = findCopy(replica_.runtime(), ext, sent.item.parent, ItemIdentifier{}, sent.sentBefore,
                       madeAfter(change, change.sentAfter));
  // Renamed into another folder since: the attempt went to the one it
  // was in then.
  if (!copy.item && !copy.error && !change.oldParent.empty() && change.oldParent != sent.item.parent) {
    copy = findCopy(replica_.runtime(), ext, change.oldParent, ItemIdentifier{}, sent.sentBefore,
                    madeAfter(change, change.sentAfter));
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
    return true;
  }
  if (copy.error) {
    sent.error = copy.error;
    return true;
  }
  return false;
}

// Before new contents go, the host's version: it may be an earlier upload
// of ours whose answer was lost (taken as the base, or as the contents
// themselves when they are what the cache holds), or someone else's (the
// upload then becomes the host's copy of the user's contents beside it).
// True when nothing is to go now: the answer is known, or the upload waits.
// Kept whole: each thing the look can find (ours as sent, ours as the cache
// holds it, someone else's) sets the parcel for the call that follows, and
// they are told apart in one pass over the host's version.
bool ChangeCourier::checkedHostVersion(const PendingChange& change, Sent& sent, ReplicatedExtension& ext,
                                       const std::string& cache) {
  if (change.kind != ChangeKind::kModify || !sent.contents || sent.item.id.starts_with("local-")) return false;
  auto host = extension_calls::lookUp(replica_.runtime(), ext, sent.item.id);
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
    return true;
  }
  auto version = host.item ? host.item->itemVersion().value_or(FileProviderItemVersion{}) : FileProviderItemVersion{};
  if (host.item && version.contentVersion != sent.item.version.contentVersion) {
    auto size = host.item->documentSize().value_or(-1);
    Ours ours = Ours::kNo;
    const std::string sentBefore = sentForItem();
    if (size == fileSize(cache) || hasDigestOfSize(sentBefore, size)) {
      auto fetched = extension_calls::fetch(replica_.runtime(), ext, sent.item.id, version);
      if (!fetched && !isFileProvider(fetched.error(), NSFileProviderErrorNoSuchItem)) {
        // They may be ours: sent now, they could land beside themselves
        // as a copy. The upload waits until they can be looked at.
        sent.error = fetched.error();
        return true;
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
        auto copy = findCopy(replica_.runtime(), ext, host.item->parentItemIdentifier(), sent.item.id,
                             withDigests(sent.sentBefore, sent.digest), madeAfter(change, change.sentAfter));
        if (copy.item) {
          sent.copy = std::move(copy.item);
          sent.copyOlder = copy.digest != sent.digest;
          sent.answer = host.item;
          return true;
        }
        // Not known whether it is there: sent again later rather than
        // made twice.
        if (copy.error) {
          sent.error = copy.error;
          return true;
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
        return true;
      }
      sent.contents.reset();
    }
  }
  return false;
}

// The host's record of an item whose deletion it refused, where it brings
// the item back; a deletion it finds gone meanwhile has happened, and one
// whose item cannot be asked for is asked for again later.
void ChangeCourier::lookUpRefusedDeletion(Sent& sent, ReplicatedExtension& ext) {
  auto host = extension_calls::lookUp(replica_.runtime(), ext, sent.item.id);
  sent.hostRecord = host.item;
  if (!host.item && host.error && isFileProvider(*host.error, NSFileProviderErrorNoSuchItem))
    sent.error = host.error;
  else if (!host.item)
    sent.hostRecordUnknown = true;
}

// True when a folder's deletion does not go now: the host lists something
// in it, or cannot list it.
bool ChangeCourier::folderHoldsMore(const PendingChange& change, Sent& sent, ReplicatedExtension& ext) {
  if (change.kind != ChangeKind::kDelete || !sent.item.folder) return false;
  // The host deletes a folder with all it holds, and it may hold more than
  // this side knows of: another client may have made or moved something
  // into it since it was last listed here. It was empty here when the
  // user removed it (what was inside went first), so whatever the host
  // lists in it is not the user's to lose: the deletion is refused, and
  // the folder comes back with what it holds.
  auto listed = extension_calls::listAll(replica_.runtime(), ext, sent.item.id);
  if (!listed && !isFileProvider(listed.error(), NSFileProviderErrorNoSuchItem)) {
    sent.error = listed.error();
    return true;
  }
  if (listed && !listed->empty()) {
    sent.error = fileProviderError(NSFileProviderErrorDirectoryNotEmpty);
    // It comes back as the host has it, which may be elsewhere (another
    // client may have moved it too, and that report passed over it while
    // the deletion waited): when the host cannot say, the deletion is
    // asked for again later rather than the folder brought back here.
    lookUpRefusedDeletion(sent, ext);
    return true;
  }
  return false;
}

// A deletion refused as of an older version: whether the host's version
// is one this side uploaded without hearing back (the last contents
// written here, or what a change dropped by the deletion sent). Then the
// deletion is the user's latest word on it and goes again, on the host's
// version: true. When the host cannot be asked for that version, or for
// its bytes, whether it is ours is not known: the deletion is asked for
// again later rather than the item brought back, as a refusal of someone
// else's change would bring it.
bool ChangeCourier::deletesOwnVersion(Sent& sent, ReplicatedExtension& ext, const std::string& cache) {
  auto host = extension_calls::lookUp(replica_.runtime(), ext, sent.item.id);
  sent.hostRecord = host.item;
  if (!host.item && host.error && !isFileProvider(*host.error, NSFileProviderErrorNoSuchItem))
    sent.hostRecordUnknown = true;
  auto version = host.item ? host.item->itemVersion().value_or(FileProviderItemVersion{}) : FileProviderItemVersion{};
  if (host.item && version.contentVersion != sent.item.version.contentVersion && !sent.item.folder) {
    auto fetched = extension_calls::fetch(replica_.runtime(), ext, sent.item.id, version);
    bool ours = fetched && whoseBytes(fetched->file, cache, sent.sentBefore) != Ours::kNo;
    if (fetched) ::unlink(fetched->file.c_str());
    if (!fetched && !isFileProvider(fetched.error(), NSFileProviderErrorNoSuchItem)) sent.hostRecordUnknown = true;
    if (ours) {
      sent.item.version = version;
      return true;
    }
  }
  return false;
}

// The call itself, with its transfer report, and what a refused deletion
// needs to know of the host's item.
void ChangeCourier::call(const PendingChange& change, Sent& sent, ReplicatedExtension& ext, const std::string& cache) {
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
        return extension_calls::create(replica_.runtime(), ext, sent.request, sent.contents, watch);
      case ChangeKind::kModify:
        return extension_calls::modify(replica_.runtime(), ext, sent.request, sent.item.version, sent.fields, sent.contents, watch);
      case ChangeKind::kDelete:
        if (auto removed = extension_calls::remove(replica_.runtime(), ext, sent.item.id, sent.item.version); !removed)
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
      isFileProvider(answer.error(), NSFileProviderErrorDeletionRejected) && deletesOwnVersion(sent, ext, cache))
    answer = attempt();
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
      lookUpRefusedDeletion(sent, ext);
    }
  }
  if (report) report->end(sent.error, bytes);
}

// What the answer leaves to be found out on the host: whether an upload
// landed beside someone else's version and where its copy is, whether a
// refused modification's item is gone, and what holds a name taken.
void ChangeCourier::examineAnswer(const PendingChange& change, Sent& sent, ReplicatedExtension& ext,
                                  const std::string& cache) {
  // An answer that does not describe what was sent (another size, or other
  // bytes) is the host's version of someone else's change, made while this
  // one was on its way: the upload went beside it, as a copy. When the sizes
  // agree only the bytes of that version tell it from this upload.
  if (!sent.error && !sent.conflict && change.kind == ChangeKind::kModify && sent.contents && sent.answer &&
      !sent.digest.empty()) {
    if (!hasDigestOfSize(sent.digest, sent.answer->documentSize().value_or(-1))) {
      sent.conflict = true;
    } else if (auto ours = holdsSent(replica_.runtime(), ext, *sent.answer, sent.digest); !ours) {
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
    auto copy = findCopy(replica_.runtime(), ext, folder, sent.item.id, sent.digest, madeAfter(change, sent.inosBefore));
    sent.copy = std::move(copy.item);
    sent.copyUnknown = !sent.copy && copy.error && !isFileProvider(*copy.error, NSFileProviderErrorNoSuchItem);
  }
  if (sent.error && isFileProvider(*sent.error, NSFileProviderErrorNoSuchItem) && change.kind == ChangeKind::kModify) {
    // The item, or the folder it goes into: only the host can tell which.
    auto host = extension_calls::lookUp(replica_.runtime(), ext, sent.item.id);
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
      if (auto host = extension_calls::lookUp(replica_.runtime(), ext, sent.item.id); host.item)
        folder = host.item->parentItemIdentifier();
    auto twin = findTwin(replica_.runtime(), ext, folder, sent.item.name, sent.item.folder, cache, false,
                         change.kind == ChangeKind::kCreate ? sent.sentBefore : std::string());
    if (change.kind == ChangeKind::kCreate) {
      sent.twin = std::move(twin.item);
      sent.twinOlder = twin.older;
    }
    sent.hostNames = std::move(twin.names);
    sent.namesKnown = !twin.error;
  }
}
}  // namespace orvik::replica
