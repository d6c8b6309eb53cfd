// The reference host's socket: fp.sock in the group container, one request
// per connection, many connections at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include "host/service.h"
#include "platform/error.h"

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
  int maxConnections = 64;
  std::size_t maxRequest = 1 << 20;  // bytes of a request line
  int idleSeconds = 30;              // a client silent this long is dropped,
                                     // and one whose request takes 4 times as long
};

// Listens on <container>/fp.sock. Holds <container>/fp.lock for its whole
// life, so a second host on the same container refuses to start; replaces a
// socket file only when nothing answers on it; makes the socket owner-only.
//
// Each connection is served on a thread of its own, at most maxConnections
// at once (further connections wait in the backlog): read up to the line
// feed (at most maxRequest bytes, each read bounded by idleSeconds), answer
// one line, close. A too-long request gets an error answer; a silent or
// vanished client is dropped without one. No descriptor reaches a child
// process except the peer tool's descriptor 3.
class Server {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(Service& service, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, wakes and joins every connection. Idempotent.
  void stop();

  [[nodiscard]] const std::string& socketPath() const { return socketPath_; }

 private:
  Server(Service& service, ServerOptions options);
  Status listen();
  void acceptLoop();
  void serve(int fd);

  Service& service_;
  ServerOptions options_;
  std::string socketPath_;
  int lockFd_ = -1;
  int listener_ = -1;
  bool bound_ = false;  // the socket file at socketPath_ is ours
  int wake_[2] = {-1, -1};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> active_;                 // guarded by mutex_
  std::map<int, std::thread> threads_;   // guarded by mutex_: running, by descriptor
  std::vector<std::thread> done_;        // guarded by mutex_: finished, to be joined
  bool stopping_ = false;  // guarded by mutex_
};

// Runs `tool peer` with fd as its descriptor 3 and gives whether it exited
// with status 0 after printing {"ok":true}. A tool that does not finish
// within timeoutSeconds is killed and counts as a no.
[[nodiscard]] bool runPeerTool(const std::string& tool, int fd, int timeoutSeconds);

}  // namespace orvik::host
