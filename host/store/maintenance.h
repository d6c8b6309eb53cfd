// The store's one background thread: it retries failed disk steps when
// their pause is over, syncs the folders of done steps and forgets them in
// batches (one sync of a folder covers every step in it since the last),
// empties the trash, and makes a reserve given up on a full disk again.
// Requests never wait for any of this; it is what keeps a full disk, and a
// burst of mutations, cheap for them.
//
// Owns the thread and when it stops. It sleeps on SharedStore::wake with
// the store's mutex, and lets go of the mutex for the folder syncs and the
// trash, which may take long.
#pragma once

#include <thread>

#include "host/store/shared_store.h"
#include "host/store/space_reserve.h"
#include "host/store/step_runner.h"

namespace orvik::host::store_internal {

class Maintenance {
 public:
  Maintenance(SharedStore& store, StepRunner& steps, SpaceReserve& reserve)
      : store_(store), steps_(steps), reserve_(reserve) {}
  ~Maintenance() { stop(); }
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  void start();
  // Ends the thread and waits for it. Idempotent; also when it never ran.
  void stop();

 private:
  void run();

  SharedStore& store_;
  StepRunner& steps_;
  SpaceReserve& reserve_;
  bool stopping_ = false;  // under the store's mutex
  std::thread thread_;
};

}  // namespace orvik::host::store_internal
