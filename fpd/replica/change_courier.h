// Sends the replica's local changes to the extension, one at a time for the
// outbox, and takes each answer into the replica.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <map>
#include <set>
#include <vector>

#include "fpd/replica/outbox.h"
#include "fpd/replica/reconciler.h"
#include "fpd/replica/shared_replica.h"

namespace orvik::replica {

// A change goes as the platform would send it: a creation as createItem
// with a template of the item (and its cache file for a file), a rename,
// move or new contents as modifyItem with the base version the replica
// holds, a deletion as deleteItem. A file's contents travel as the cache
// file is when the change goes, so that many writes cost one upload.
//
// Nothing the user wrote is undone because the host refused it:
//   accepted         the host's record (and identifier) is taken in.
//   host away        the change stays first and the queue stops.
//   authentication   sent once more at once (the channel then asks for a
//                    new token); refused again, the queue stops.
//   no room          (the host's quota, or a full disk when the contents
//                    are staged) the change is held: the others go past it.
//   name taken       a creation whose twin is on the host (same name and
//                    kind, and for a file the same bytes: an earlier send
//                    whose answer was lost) takes that item; otherwise the
//                    user's item gets a free name and goes again, logged.
//                    A rename that a caller waits for is put back instead.
//   gone on the host an item another client deleted leaves, what holds a
//                    local change becomes a creation again; a folder that
//                    is gone comes back with what was put into it here.
//   anything else    the change is kept as refused, with its item and contents, and
//                    logged; renaming or rewriting the item sends it again.
// A caller that waits for a change with contents hears the refusal (the
// close fails) while the data stays; one that waits for a change without
// contents (mkdir, rm, mv) hears it only when the change was refused for
// good. A refused deletion brings the item back. A rename refused with
// the caller waiting is undone: it held no bytes of the user's.
//
// A change that may have reached the host without its answer coming back
// (the host, the extension or the service died on the way) is sent so that
// a second arrival does no harm: a modification whose contents the host
// already has takes the host's version instead of making a conflict copy,
// and a creation deleted here meanwhile looks for its twin on the host and
// deletes that, or nothing.
class ChangeCourier final : public Outbox::Courier {
 public:
  ChangeCourier(SharedReplica& replica, Reconciler& reconciler);


  Result<std::optional<PendingChange>> next(const std::set<std::int64_t>& passed) override;
  bool queued(std::int64_t seq) override;
  Result<std::unique_ptr<Outbox::Parcel>> pack(const PendingChange& change) override;
  Status setAside(PendingChange change, const Error& why) override;
  void send(const PendingChange& change, Outbox::Parcel& parcel) override;
  Outbox::Outcome settle(const PendingChange& change, Outbox::Parcel& parcel, bool waited) override;

 private:
  struct Sent;
  struct StagedCopy;
  // The parts of send(), in order; each that answers true has settled what
  // the attempt comes to, and nothing more goes.
  void lookForOwnAttempt(const PendingChange& change, Sent& sent, ReplicatedExtension& ext, const std::string& cache);
  bool stageContents(const PendingChange& change, Sent& sent, StagedCopy& snapshot, std::string& cache);
  bool foundEarlierCreation(const PendingChange& change, Sent& sent, ReplicatedExtension& ext);
  bool recordSent(const PendingChange& change, Sent& sent);
  bool checkedHostVersion(const PendingChange& change, Sent& sent, ReplicatedExtension& ext, const std::string& cache);
  bool folderHoldsMore(const PendingChange& change, Sent& sent, ReplicatedExtension& ext);
  void lookUpRefusedDeletion(Sent& sent, ReplicatedExtension& ext);
  bool deletesOwnVersion(Sent& sent, ReplicatedExtension& ext, const std::string& cache);
  void call(const PendingChange& change, Sent& sent, ReplicatedExtension& ext, const std::string& cache);
  void examineAnswer(const PendingChange& change, Sent& sent, ReplicatedExtension& ext, const std::string& cache);
  std::function<bool(const FileProviderItem&)> madeAfter(const PendingChange& change, std::int64_t inos);
  Outbox::Outcome settleAnswer(const PendingChange& change, Sent& sent, bool waited);
  // A creation not taken, whose file was renamed meanwhile, goes to the
  // back of the queue with the item's later changes; whether it did.
  bool requeueRenamedCreation(const PendingChange& change, const Sent& sent);
  Outbox::Outcome accept(const PendingChange& change, Sent& sent, ReplicaItem item, const FileProviderItemRef& answer);
  // The parts of accept().
  bool creationLostItsFolder(const PendingChange& change, const Sent& sent, const ReplicaItem& item,
                             const FileProviderItemRef& answer);
  void dropSettledChanges(const PendingChange& change, const Sent& sent, bool contents);
  void queueMoveFromTwin(const PendingChange& change, const ReplicaItem& item, const FileProviderItem& twin);
  bool hostHadFolder(const Sent& sent, const ReplicaItem& item, const FileProviderItemRef& answer, bool knownBefore);
  void releaseRefusedChildren(const ReplicaItem& folder);
  // New contents the host put beside its own newer version of the item.
  Outbox::Outcome acceptConflict(const PendingChange& change, Sent& sent, ReplicaItem item,
                                 const FileProviderItemRef& answer, bool more);
  Outbox::Outcome settleCollision(PendingChange change, Sent& sent, ReplicaItem item, bool waited);
  // The parts of settleCollision().
  Outbox::Outcome settlePassingCollision(PendingChange change, Sent& sent, ReplicaItem item);
  Outbox::Outcome refuseWaitedClash(const PendingChange& change, ReplicaItem item);
  Outbox::Outcome keepUnderFreeName(PendingChange change, Sent& sent, ReplicaItem item,
                                    const std::vector<ReplicaItem>& siblings, bool waited);
  Outbox::Outcome settleOwnCreation(const PendingChange& change, Sent& sent, ReplicaItem item);
  // noSuchItem: the item, or the folder it goes into, is gone from the host.
  Outbox::Outcome settleGone(PendingChange change, Sent& sent, ReplicaItem item);
  Outbox::Outcome settleRefusedDeletion(PendingChange change, Sent& sent, ReplicaItem item, const std::string& path);
  Outbox::Outcome settleRefusedForGood(PendingChange change, ReplicaItem item, bool waited, const std::string& path);
  Outbox::Outcome keepRefused(PendingChange change, const ReplicaItem& item);
  // A row that the host's changes made for the host's item `id` before the
  // answer that names it came is the item with this ino: it goes.
  void dropDuplicate(const ItemIdentifier& id, std::int64_t ino);

  SharedReplica& replica_;
  Reconciler& reconciler_;
  std::map<std::int64_t, int> renamed_;  // seqs given a free name after a collision, how often; under the lock
};

}  // namespace orvik::replica
