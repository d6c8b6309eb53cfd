// What the sources of the courier share (change_courier.cpp, which picks
// and sends changes, change_settling.cpp and change_acceptance.cpp, which
// take the host's answers into the replica): the parcel of one change, and
// where a move passes through on its way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fpd/replica/change_courier.h"
#include "fpd/replica/replica_store.h"
#include "fpd/wire/item_codec.h"

namespace orvik::replica {

// The fields of a change that place an item: a rename or a move.
inline constexpr FileProviderItemFields kPlace = NSFileProviderItemFilename | NSFileProviderItemParentItemIdentifier;

// Where a move or rename of an item the host has takes the item when the
// item was moved again since, with another item's change between the two:
// the place its next move starts from, not where the item is now. That
// change may be what frees the place the item is in now (mv a c; mv c b
// over b queues the deletion of b between them), and sent there before it
// the move finds the name taken on the host. Where the item is now may
// also be a folder made here, not on the host yet, whose creation waits
// for the name this change frees (mv A C; mkdir A; mv C A/B). With nothing
// between, it carries the next move along, in one call (or, into a folder
// made here, waits for that folder's creation). So does the creation of
// an item made here and renamed since, behind another item's change.
struct Passing {
  ItemIdentifier parent;
  std::string name;
  PendingChange next;  // the move that starts there
};
[[nodiscard]] std::optional<Passing> passingPlace(ReplicaStore& store, const PendingChange& change,
                                           const ReplicaItem& item);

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

}  // namespace orvik::replica
