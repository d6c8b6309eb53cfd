// A listening Unix-domain socket that one process at a time serves, kept by
// a lock file beside it, and the check of who is at the other end of a
// connection.
//
// The lock file decides who serves: it is held (flock) for as long as the
// listener lives and goes with the process however that ends, so a second
// server refuses to start instead of taking the socket over. A socket file
// left behind by a server that died is replaced, but only when nothing
// answers on it any more; anything else in its place is left alone and
// refuses the start. The socket file is owner-only (0600) from the moment
// it exists, and only processes of this process's own user are accepted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/posix/descriptor.h"

namespace orvik {

// The user of the process at the other end of a connected Unix-domain
// socket, as the kernel recorded it when the connection was made; nothing
// when it cannot be told.
[[nodiscard]] std::optional<uid_t> peerUser(int fd);

// Whether that user is this process's own (its effective user, the one
// that owns what it makes).
[[nodiscard]] bool peerIsOwnUser(int fd);

// Whether something accepts connections on the socket at path. A listener
// whose queue is full is there all the same.
[[nodiscard]] bool socketAnswers(std::string_view path);

struct UnixListenerOptions {
  std::string socketPath;
  std::string lockPath;
  int backlog = 128;
  // How long to wait for a lock that another process holds (one on its way
  // out); none by default.
  std::chrono::milliseconds lockWait{0};
};

// Not thread-safe, apart from fd(), which any thread may poll.
class UnixListener {
 public:
  // Takes the lock (the file made 0600 when missing; it names this
  // process's pid), replaces a stale socket file, binds (reaching long paths
  // as connectUnixSocket does) and listens. The listening socket never
  // blocks: accept gives EAGAIN when nobody waits. Errors are of
  // NSPOSIXErrorDomain: EWOULDBLOCK when another process holds the lock,
  // ENOTSOCK when something else than a socket is at socketPath, EADDRINUSE
  // when something answers there; otherwise the failing call's errno.
  [[nodiscard]] static Result<UnixListener> open(UnixListenerOptions options);
  // Serves a listening socket someone else made and bound to socketPath (a
  // service manager's, handed over at start): takes the lock as open does,
  // checks that the socket is bound to that file (EADDRNOTAVAIL otherwise),
  // makes it non-blocking and the file owner-only. The file is the maker's:
  // this listener never removes it. Takes fd over, also on failure.
  [[nodiscard]] static Result<UnixListener> adopt(int fd, UnixListenerOptions options);

  UnixListener(UnixListener&& other) noexcept;
  UnixListener& operator=(UnixListener&& other) noexcept;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  // Closes the socket and removes its file, then lets the lock go.
  ~UnixListener();

  // The listening socket, to wait on; -1 once closed.
  [[nodiscard]] int fd() const { return socket_.get(); }
  [[nodiscard]] const std::string& socketPath() const { return options_.socketPath; }
  // Whether the file at socketPath is still the one this listener served
  // from the start; another may have taken its place since.
  [[nodiscard]] bool socketFileIsOurs() const;

  // One waiting connection of this user, close-on-exec and, when asked,
  // non-blocking; those of other users are closed on the way. An invalid
  // Descriptor with errno set when none is left (EAGAIN) or accept failed.
  [[nodiscard]] Descriptor accept(bool nonblocking);

  // Removes the socket file: new clients find nobody here, while those
  // already queued can still be accepted. The file is removed only while
  // it is still the one this listener made.
  void removeSocketFile();

  // Removes the socket file and closes the socket; the lock stays held
  // until the listener goes. Idempotent.
  void close();

 private:
  explicit UnixListener(UnixListenerOptions options) : options_(std::move(options)) {}
  Status lock();
  Status lockAndListen();

  UnixListenerOptions options_;
  Descriptor lock_;
  Descriptor socket_;
  // The socket file's identity, so that removing it never removes a file
  // someone else put in its place.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool bound_ = false;
};

}  // namespace orvik
