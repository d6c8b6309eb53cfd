// Reaching a Unix-domain stream socket by its path: connecting without
// waiting for room in a full listen queue, and socket paths longer than the
// address structure holds.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvik {

// The longest socket path, NUL excluded, that connectUnixSocket and
// bindUnixSocket can reach. On Linux a path longer than sockaddr_un's path
// field is reached through a descriptor of its folder
// (/proc/self/fd/N/<name>), so that only the last component has to fit the
// address (about 80 bytes) and the path itself may be as long as any path;
// elsewhere the address structure is the limit (sizeof sun_path - 1, 103 on
// macOS). Longer paths never connect.
[[nodiscard]] std::size_t maxUnixSocketPath();

// One connection attempt to the stream socket at path, which never waits:
// a listener whose queue is full refuses at once (EAGAIN), as one that is
// not there does (ENOENT, ECONNREFUSED). Gives the connected socket
// (close-on-exec, in blocking mode again for the reads and writes that
// follow), or -1 with errno set; nothing stays open on failure. A path that
// cannot be reached gives ENAMETOOLONG. Thread-safe.
[[nodiscard]] int connectUnixSocket(std::string_view path);

// Binds the Unix-domain socket fd to path (making the socket file there),
// reaching long paths as connectUnixSocket does. 0, or -1 with errno set.
[[nodiscard]] int bindUnixSocket(int fd, std::string_view path);

}  // namespace orvik
