#include "linux/replica/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvik::replica {

Status copyFileContents(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(posixError(errno, "open " + from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    return std::unexpected(posixError(saved, "create " + to));
  }
  Status status;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // A file system without in-kernel copies: plain reads and writes.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      status = std::unexpected(posixError(errno, "copy " + from));
      break;
    }
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = std::unexpected(posixError(errno, "read " + from));
        break;
      }
      if (got == 0) break;
      for (ssize_t done = 0; done < got;) {
        ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          status = std::unexpected(posixError(errno, "write " + to));
          break;
        }
        done += put;
      }
      if (!status) break;
    }
    break;
  }
  ::close(in);
  if (::close(out) != 0 && status) status = std::unexpected(posixError(errno, "close " + to));
  return status;
}

}  // namespace orvik::replica
