/*
 * Takes over a listening socket that a service manager opened before starting this process.
 * takeHandover() lifts the variables out of the environment, and handedOverListener() checks that
 * they are meant for this process, picks one descriptor and closes the others. No handover gives
 * an empty optional, a broken one an error.
 */
#include "fpd/daemon/socket_activation.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orvik::fpd {
namespace {

constexpr const char* kPidVariable = "LISTEN_PID";
constexpr const char* kCountVariable = "LISTEN_FDS";
constexpr const char* kNamesVariable = "LISTEN_FDNAMES";
// More than any unit of ours hands over; a count beyond it is garbage.
constexpr long kMaxHandedOver = 1024;

// Copied before unsetenv(), which may invalidate the pointer from getenv(). Removing the variable
// keeps child processes from seeing it, and means that a second call finds nothing. Changing the
// environment is not thread-safe, so this belongs before other threads start.
std::optional<std::string> take(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  std::string copy(value);
  ::unsetenv(variable);
  return copy;
}

// A decimal number and nothing else.
std::optional<long> number(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Error handoverError(const std::string& what) {
  return posixError(EBADF, "the sockets handed over by the service manager: " + what);
}

// A failed query gives -1, which matches none of the wanted values, so a closed descriptor or a
// plain file is refused as well.
bool listeningUnixStream(int fd) {
  auto option = [fd](int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &size) == 0 ? value : -1;
  };
  return option(SO_DOMAIN) == AF_UNIX && option(SO_TYPE) == SOCK_STREAM && option(SO_ACCEPTCONN) == 1;
}

}  // namespace

Handover takeHandover() { return Handover{take(kPidVariable), take(kCountVariable), take(kNamesVariable)}; }

Result<std::optional<int>> handedOverListener(const Handover& handover, pid_t self, std::string_view name, int first) {
  if (!handover.pid || !handover.count) return std::optional<int>();
  // Variables that a service manager set for another process (our parent,
  // which passed its environment on) hand nothing to this one.
  if (number(*handover.pid) != static_cast<long>(self)) return std::optional<int>();
  auto count = number(*handover.count);
  if (!count || *count < 0 || *count > kMaxHandedOver) {
    return std::unexpected(handoverError("LISTEN_FDS is \"" + *handover.count + "\""));
  }
  if (*count == 0) return std::optional<int>();
  // Descriptors passed across exec arrive without this flag; with it, programs started later do
  // not inherit them.
  for (long i = 0; i < *count; ++i) (void)::fcntl(first + static_cast<int>(i), F_SETFD, FD_CLOEXEC);

  long chosen = -1;
  if (handover.names) {
    std::vector<std::string_view> names;
    std::string_view rest(*handover.names);
    for (;;) {
      auto colon = rest.find(':');
      names.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // With "a:fpd:b", a count of 3, `first` 3 and the name "fpd", `chosen` is 1: descriptors 3 and
    // 5 are closed and 4 is returned. Names beyond the count are ignored, and of two equal names
    // the later wins.
    for (long i = 0; i < *count && i < static_cast<long>(names.size()); ++i) {
      if (names[static_cast<std::size_t>(i)] == name) chosen = i;
    }
  } else if (*count == 1) {
    chosen = 0;
  }
  // Runs before the error below, so when nothing was chosen every descriptor is closed and none
  // leaks.
  for (long i = 0; i < *count; ++i) {
    if (i != chosen) ::close(first + static_cast<int>(i));
  }
  if (chosen < 0) return std::unexpected(handoverError("none is named \"" + std::string(name) + "\""));
  int fd = first + static_cast<int>(chosen);
  if (!listeningUnixStream(fd)) {
    ::close(fd);
    return std::unexpected(handoverError("descriptor " + std::to_string(fd) + " is not a listening Unix stream socket"));
  }
  return std::optional<int>(fd);
}

}  // namespace orvik::fpd
