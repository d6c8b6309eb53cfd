// Sends the replica's local changes to the extension, one at a time for the
// outbox, and takes each answer into the replica.
#pragma once

#include "linux/replica/outbox.h"
#include "linux/replica/reconciler.h"
#include "linux/replica/shared_replica.h"

namespace orvik::replica {

// A change goes as the platform would send it: a creation as createItem
// with a template of the item (and its cache file for a file), a rename,
// move or new contents as modifyItem with the base version the replica
// holds, a deletion as deleteItem. A file's contents travel as the cache
// file is when the change goes, so that many writes cost one upload.
//
// An accepted change takes the host's record (and its identifier, for a
// creation) into the replica. A change the host cannot take now (it is away,
// or authentication or quota for a change nobody waits for) is kept. A
// refusal a caller waits for undoes the change and reaches the caller; one
// nobody waits for is parked, with its item, and logged. A deletion refused
// brings the item back; one of an item the host no longer has is done.
class ChangeCourier final : public Outbox::Courier {
 public:
  ChangeCourier(SharedReplica& replica, Reconciler& reconciler);

  Result<std::optional<PendingChange>> next() override;
  Result<std::unique_ptr<Outbox::Parcel>> pack(const PendingChange& change) override;
  Status setAside(PendingChange change, const Error& why) override;
  void send(const PendingChange& change, Outbox::Parcel& parcel) override;
  Outbox::Outcome settle(const PendingChange& change, Outbox::Parcel& parcel, bool waited) override;

 private:
  SharedReplica& replica_;
  Reconciler& reconciler_;
};

}  // namespace orvik::replica
