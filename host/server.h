// The reference host's socket: fp.sock in the group container, one request
// per connection, many connections at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/request_handler.h"
#include "base/error.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/thread_pool.h"
#include "platform/posix/unix_listener.h"
#include "platform/posix/unix_receiver.h"

namespace orvik::host {

// Who may ask without a token. Every peer must run as the host's own user in
// any case (SO_PEERCRED); "tool" (the default) further asks `orvik-files
// peer`, with the connection as its descriptor 3, whether the peer is the
// genuine signed extension. kSameUser admits any program of the user: for
// development against an extension that is not signed.
enum class PeerCheck { kSameUser, kTool };

struct ServerOptions {
  std::string container;
  PeerCheck peerCheck = PeerCheck::kTool;
  std::string toolPath;  // orvik-files, for PeerCheck::kTool
  int maxConnections = 64;           // requests served at once
  int maxWaiting = 256;              // connections still sending their request
  std::size_t maxRequest = 1 << 20;  // bytes of a request line
  int firstByteSeconds = 5;          // a client silent this long is dropped
  int idleSeconds = 30;              // a request must arrive whole within this;
                                     // each write of the answer may stall this long
};

// Listens on <container>/fp.sock. Holds <container>/fp.lock for its whole
// life, so a second host on the same container refuses to start; replaces a
// socket file only when nothing answers on it; makes the socket owner-only.
//
// One thread receives every request (platform/posix/unix_receiver.h): it
// takes in every connection as soon as it is offered, and reads each one as
// its bytes come, up to the line feed (at most maxRequest bytes). A
// connection that sends nothing within firstByteSeconds (the extension
// writes at once) or whose request is not whole within idleSeconds is
// dropped without an answer, and while more than maxWaiting connections wait
// for their requests, the one that has sent nothing, or least, for longest
// goes: slow, silent or ever-reconnecting clients hold no thread, never fill
// the listen queue, and cannot keep a real request out. A whole request is
// served by a pool of at most maxConnections threads, started as needed, so
// that requests that block (a peer check, a large copy) leave the others
// served: answer one line, close. A too-long request gets an error answer.
// No descriptor reaches a child process except the peer tool's descriptor 3.
class Server {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(RequestHandler& handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, drops the connections still sending, wakes and waits
  // for every request being served. Idempotent.
  void stop();

  [[nodiscard]] const std::string& socketPath() const { return socketPath_; }

 private:
  Server(RequestHandler& handler, ServerOptions options);
  Status listen();
  void receiveLoop();
  void dispatch(Received received);
  void serve(int fd, const std::string& line, bool tooLong);

  RequestHandler& handler_;
  ServerOptions options_;
  std::string socketPath_;
  std::optional<UnixListener> listener_;  // with the container's lock
  Pipe wake_;
  std::thread receiveThread_;
  std::unique_ptr<ThreadPool> workers_;
  std::mutex mutex_;
  std::set<int> active_;   // guarded by mutex_: connections being served
  bool stopping_ = false;  // guarded by mutex_
};

// Runs `tool peer` with fd as its descriptor 3 and gives whether it exited
// with status 0 after printing {"ok":true}. A tool that does not finish
// within timeoutSeconds is killed and counts as a no.
[[nodiscard]] bool runPeerTool(const std::string& tool, int fd, int timeoutSeconds);

}  // namespace orvik::host
