// Room on a full disk. Deleting is how the user makes room, so a deletion
// must not need the room it makes: the store keeps a file of spare space
// (".orvik/reserve", a 32nd of the disk, between 64 KiB and 4 MiB) that a
// deletion on a full disk gives up, with a checkpoint of the database's
// log, so that the database can record it. The reserve is made again only
// out of plenty, once the disk has four times its size free: the space a
// user just freed is theirs first.
//
// Owns the reserve file and whether it is there. Also here: emptying the
// trash, where the steps of deletions send deleted trees, which is how a
// deletion's space comes back (in the background, or at once on a full
// disk).
#pragma once

#include <chrono>

#include "host/store/shared_store.h"

namespace orvik::host::store_internal {

class SpaceReserve {
 public:
  explicit SpaceReserve(SharedStore& store) : store_(store) {}

  // Makes the reserve when it is missing and the disk has plenty.
  // REQUIRES: the store's mutex held.
  void keep();
  // Gives the reserve up and checkpoints the database's log, for a
  // deletion on a full disk. REQUIRES: the store's mutex held.
  void release();
  // For the maintenance thread: tries to make a missing reserve again a
  // while after the last try, and gives when to look next (max() while the
  // reserve is there). REQUIRES: the store's mutex held.
  [[nodiscard]] std::chrono::steady_clock::time_point tend(std::chrono::steady_clock::time_point now);

 private:
  SharedStore& store_;
  bool reserved_ = false;  // the reserve is there
  std::chrono::steady_clock::time_point triedAt_;
};

// Removes what the trash holds. This may take long for a large tree, and
// runs without the lock: nothing else writes into the trash but the steps,
// which only add new names. REQUIRES: the store's mutex not held.
void emptyTrash(SharedStore& store);

}  // namespace orvik::host::store_internal
