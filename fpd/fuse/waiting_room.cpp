#define FUSE_USE_VERSION 312
#include "fpd/fuse/waiting_room.h"

#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace orvik::fuse {

// One request in the room. Freed by whoever answers it: the thread that
// made its call, or the interrupt of a queued one.
struct WaitingRoom::Guest {
  WaitingRoom& room;
  fuse_req_t req;
  Call call;
  replica::SyncEngine::Interruption interruption;
  bool queued = false;               // in queue_; guarded by room.mutex_
  bool interruptedEarly = false;     // before it was queued; guarded by room.mutex_
};

WaitingRoom::WaitingRoom(replica::SyncEngine& engine, std::size_t threads)
    : engine_(engine), threads_(std::max<std::size_t>(threads, 1)) {}

WaitingRoom::~WaitingRoom() { stop(); }

void WaitingRoom::serve(fuse_req_t req, Call call) {
  auto* guest = new Guest{*this, req, std::move(call), {}};
  // Called at once when the interrupt came first.
  fuse_req_interrupt_func(req, &WaitingRoom::interrupted, guest);
  {
    std::lock_guard lock(mutex_);
    if (!guest->interruptedEarly && !stopping_) {
      guest->queued = true;
      queue_.push_back(guest);
      // A thread for each request that no idle one will take, up to the
      // bound; past it the request waits in the queue, still answerable.
      if (queue_.size() > idle_ && started_.size() < threads_)
        started_.emplace_back([this] { run(); });
      else
        wake_.notify_one();
      return;
    }
  }
  int error = guest->interruptedEarly ? EINTR : ENOTCONN;
  fuse_req_interrupt_func(req, nullptr, nullptr);
  fuse_reply_err(req, error);
  delete guest;
}

// On the loop's thread that read the interrupt, with libfuse's lock of the
// request held: the request stays valid until this returns, also when it
// is answered here.
void WaitingRoom::interrupted(fuse_req_t req, void* data) {
  auto* guest = static_cast<Guest*>(data);
  WaitingRoom& room = guest->room;
  std::unique_lock lock(room.mutex_);
  if (guest->queued) {
    // Nobody has started it: answered here, at once.
    room.queue_.erase(std::find(room.queue_.begin(), room.queue_.end(), guest));
    guest->queued = false;
    lock.unlock();
    fuse_reply_err(req, EINTR);
    delete guest;
    return;
  }
  if (room.running_.contains(guest)) {
    // Its thread takes the callback back before it frees the guest, and
    // that waits for this call to end.
    lock.unlock();
    room.engine_.interrupt(guest->interruption);
    return;
  }
  guest->interruptedEarly = true;  // serve() is queueing it
}

void WaitingRoom::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
    if (stopping_) return;
    Guest* guest = queue_.front();
    queue_.pop_front();
    guest->queued = false;
    running_.insert(guest);
    lock.unlock();
    Answer answer = guest->call(&guest->interruption);
    // From here on no interrupt reaches the guest; one on its way ends first.
    fuse_req_interrupt_func(guest->req, nullptr, nullptr);
    lock.lock();
    running_.erase(guest);
    lock.unlock();
    if (answer)
      answer();
    else
      fuse_reply_err(guest->req, EIO);
    delete guest;
    lock.lock();
  }
}

void WaitingRoom::stop() {
  std::deque<Guest*> queued;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queued.swap(queue_);
    for (Guest* guest : queued) guest->queued = false;
    // Under way: their waits end and their calls answer.
    for (Guest* guest : running_) engine_.interrupt(guest->interruption);
    threads.swap(started_);
  }
  wake_.notify_all();
  for (Guest* guest : queued) {
    fuse_req_interrupt_func(guest->req, nullptr, nullptr);
    fuse_reply_err(guest->req, ENOTCONN);
    delete guest;
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace orvik::fuse
