/*
 * A worker thread turns requests into calls of send_, and signalByTool supplies a sender that runs
 * a tool. Callers set flags under mutex_ and wake the thread, which waits, gathers, sends with the
 * lock released and then looks again. The cancel pipe carries a stop into a send that is under
 * way.
 */
#include "host/watch/working_set_signal.h"

#include "host/wire/request.h"
#include "host/watch/tool_run.h"
#include "platform/posix/descriptor_io.h"
#include "protocol/ops.h"

namespace orvik::host {

WorkingSetSignal::WorkingSetSignal(Send send, std::function<void(const std::string&)> problem,
                                   std::chrono::milliseconds gather)
    : send_(std::move(send)), problem_(std::move(problem)), gather_(gather) {
  // Without a pipe a tool run cannot be cut short; it ends by its time-out.
  if (auto cancel = openPipe(true)) cancel_ = std::move(*cancel);
  // Started last, since run() may use the other members, cancel_ among them, at once.
  thread_ = std::thread([this] { run(); });
}

WorkingSetSignal::~WorkingSetSignal() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The condition variable cannot reach a thread that is inside send_; this byte can, so the join
  // need not sit out the tool's time-out.
  if (cancel_.writeEnd.valid()) (void)writeSome(cancel_.writeEnd.get(), "x");
  thread_.join();
}

void WorkingSetSignal::request() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
  }
  wake_.notify_all();
}

bool WorkingSetSignal::busy() {
  std::lock_guard lock(mutex_);
  return wanted_ || sending_;
}

void WorkingSetSignal::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || wanted_; });
    if (stopping_) return;
    // Requests that come meanwhile ride along with this one.
    if (wake_.wait_for(lock, gather_, [&] { return stopping_; })) return;
    // Cleared before the send, so that a request made during it sets the flag again. Both flags
    // change under one lock, so busy() sees no gap between them.
    wanted_ = false;
    sending_ = true;
    lock.unlock();
    const Status sent = send_(cancel_.readEnd.get());
    if (!sent && !failing_ && problem_) problem_(hostErrorMessage(sent.error()));
    failing_ = !sent;
    lock.lock();
    sending_ = false;
  }
}

WorkingSetSignal::Send signalByTool(std::string tool, std::chrono::milliseconds timeout) {
  return [tool = std::move(tool), timeout](int cancel) -> Status {
    const ToolRun run = runTool(tool, {"signal"}, -1, timeout, cancel);
    if (toolSaidOk(run)) return {};
    return std::unexpected(hostError(protocol::kCannotSynchronize,
                                     "cannot tell the platform that the store changed: " + tool + " signal: " +
                                         toolFailure(run) +
                                         "; the platform sees the changes when it next asks for them"));
  };
}

}  // namespace orvik::host
