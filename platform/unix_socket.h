// Unix-domain stream sockets, the only transport between extension and host.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace orvik {

// The outcome of one read or write on a socket: bytes moved, or an errno.
struct IoResult {
  std::ptrdiff_t bytes = 0;  // >= 0 on success; 0 on read means end of stream
  int error = 0;             // errno when the call failed, else 0

  [[nodiscard]] bool failed() const { return error != 0; }
};

// One connected Unix-domain stream socket. The object owns its descriptor and
// closes it exactly once, when it is destroyed.
//
// A socket is used by one thread at a time. Reads and writes block, bounded by
// the time-outs of setTimeouts. Writes to a peer that has gone away fail with
// EPIPE; they never raise SIGPIPE. A call interrupted by a signal is repeated
// inside the implementation, so EINTR is never returned.
class UnixSocket {
 public:
  virtual ~UnixSocket() = default;

  // Sets the receive and the send time-out, whole seconds each (a value of 0
  // means no time-out, as for the socket options themselves). Failures are
  // ignored: the socket then keeps its previous time-outs.
  virtual void setTimeouts(int receiveSeconds, int sendSeconds) = 0;

  // One write(2)-like call: at most data.size() bytes, possibly fewer.
  virtual IoResult write(std::span<const std::byte> data) = 0;

  // One read(2)-like call into buffer: at most buffer.size() bytes.
  virtual IoResult read(std::span<std::byte> buffer) = 0;
};

// Makes connections. Thread-safe.
class UnixSockets {
 public:
  virtual ~UnixSockets() = default;

  // The longest socket path that can be connected, NUL excluded. On macOS
  // that is what fits the address structure, sizeof(sockaddr_un::sun_path)
  // - 1 (103); Linux reaches longer paths through a descriptor of their
  // folder, so there only the last component must fit the address.
  [[nodiscard]] virtual std::size_t maxPathLength() const = 0;

  // One connection attempt: creates a stream socket and connects it to path.
  // Never waits: a listener whose queue is full refuses at once, as one that
  // is not there does. Gives nothing when the socket cannot be made, the path
  // does not fit or the connection is refused; whatever was made on the way
  // is closed again.
  virtual std::unique_ptr<UnixSocket> connect(std::string_view path) = 0;
};

}  // namespace orvik
