// Unix-domain stream sockets on POSIX systems.
#pragma once

#include "platform/unix_socket.h"

namespace orvik {

class PosixUnixSockets final : public UnixSockets {
 public:
  [[nodiscard]] std::size_t maxPathLength() const override;
  std::unique_ptr<UnixSocket> connect(std::string_view path) override;
};

// Wraps an already connected descriptor (which the object then owns), for
// servers that accepted a connection and for tests.
std::unique_ptr<UnixSocket> adoptSocket(int fd);

}  // namespace orvik
