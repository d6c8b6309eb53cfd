// Where the folder's calls that wait for the host (an open whose file must
// be downloaded, a look into a folder never listed) wait: on threads of
// their own, so that the FUSE loop's threads never do, and each one stays
// answerable to the kernel's interrupt of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fpd/replica/sync_engine.h"

struct fuse_req;

namespace orvik::fuse {

// A loop whose threads all wait for the host reads nothing from the kernel
// any more, interrupts included, so a killed process would stay in the
// kernel until the host answered. The loop's threads therefore make each
// such call first without waiting (Interruption::neverWaiting) and hand it
// here when it would wait; the answer to the request is sent from here
// later, as libfuse's low-level API allows.
//
// A request waits in a queue until one of up to `threads` threads takes it
// (started as they are needed). The kernel's interrupt of it (its caller
// got a signal, SIGKILL included) answers a queued one with EINTR at once,
// on the loop's thread that read the interrupt, and has the engine stop
// waiting for one under way, whose call then answers EINTR itself. So no
// request waits without being answerable, however many wait, and the
// threads stay few.
//
// Thread-safe.
class WaitingRoom {
 public:
  // What a call found, as its answer to the request; sent once nothing can
  // interrupt the request any more (libfuse frees it with its answer).
  using Answer = std::function<void()>;
  // The call itself; it waits with the interruption it is given.
  using Call = std::function<Answer(replica::SyncEngine::Interruption* interruption)>;

  WaitingRoom(replica::SyncEngine& engine, std::size_t threads);
  ~WaitingRoom();  // stop()
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // Makes the call on one of the threads and sends its answer. After stop(),
  // the request is answered ENOTCONN at once.
  void serve(fuse_req* req, Call call);
  // For the unmount: the calls under way stop waiting (and answer EINTR),
  // those still queued are answered ENOTCONN, and the threads end.
  void stop();

 private:
  struct Guest;
  static void interrupted(fuse_req* req, void* data);
  void run();

  replica::SyncEngine& engine_;
  const std::size_t threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Guest*> queue_;    // guarded by mutex_
  std::set<Guest*> running_;    // guarded by mutex_
  std::size_t idle_ = 0;        // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::vector<std::thread> started_;  // guarded by mutex_
};

}  // namespace orvik::fuse
