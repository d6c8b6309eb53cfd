#include "fpd/daemon/daemon_support.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fpd/wire/framing.h"
#include "platform/posix/descriptor_io.h"
#include "platform/posix/directories.h"
#include "platform/posix/posix_clock.h"

namespace orvik::fpd {

Error described(std::int64_t code, std::string description) {
  Error error = fileProviderError(code);
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), std::move(description));
  return error;
}

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool isEmptyDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_empty(path, error) && !error;
}

Status ownFolder(const std::string& path) {
  if (auto made = makeDirectories(path, 0700); !made)
    return std::unexpected(posixError(static_cast<int>(made.error().code), "mkdir " + path));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(posixError(errno, "lstat " + path));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(posixError(EPERM, path + " is not a folder of this user"));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(posixError(errno, "chmod " + path));
  }
  return {};
}

WaitingClient::WaitingClient(int fd, std::optional<std::int64_t> deadline) : fd_(fd) {
  if (deadline && sharesMonotonicClock(fd)) {
    deadline_ = Clock::TimePoint(std::chrono::milliseconds(*deadline));
  }
}

bool WaitingClient::gone() const {
  if (deadline_ && realClock().now() >= *deadline_) return true;
  // A peer that closed its end shows as a hang-up, even while its request
  // is still unread: Linux reports POLLHUP on a Unix stream socket once
  // both directions are shut, and a client's close shuts both.
  pollfd peer{fd_, 0, 0};
  return pollFor({&peer, 1}, 0) > 0 && (peer.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool WaitingClient::beginChange() {
  if (gone()) return false;
  // A client without a deadline waits for as long as the change takes, and
  // is told nothing before the answer.
  if (!deadline_ || begun_) return true;
  if (*deadline_ - realClock().now() < kChangeReserve) return false;
  // Written without waiting, since the request may hold the registry's
  // locks: the socket's buffer has room for it, nothing having been
  // written yet.
  std::string frame = wire::framed(R"({"begun":true})");
  begun_ = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  return begun_;
}

bool WaitingClient::report(const std::string& message) const { return wire::writeMessage(fd_, message).has_value(); }

Error WaitingClient::notBegunError() {
  Error error{std::string(NSCocoaErrorDomain), 4099, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey),
                         "The file-provider service could not begin the change in time; nothing was changed.");
  return error;
}

bool sharesMonotonicClock(int fd) {
  struct stat own {};
  if (::stat("/proc/self/ns/time", &own) != 0) {
    // A kernel without time namespaces has one monotonic clock; without
    // /proc nothing can be told.
    struct stat namespaces {};
    return errno == ENOENT && ::stat("/proc/self/ns", &namespaces) == 0;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer || peer.pid <= 0) {
    return false;
  }
  // The pid is the one the peer had when it connected; should it be gone
  // and its number reused, this compares another process's namespace,
  // which at worst leaves the deadline unused.
  struct stat theirs {};
  std::string link = "/proc/" + std::to_string(peer.pid) + "/ns/time";
  return ::stat(link.c_str(), &theirs) == 0 && theirs.st_dev == own.st_dev && theirs.st_ino == own.st_ino;
}

void setMemoryPolicy() {
  constexpr int kThreshold = 128 << 10;
  (void)::mallopt(M_MMAP_THRESHOLD, kThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace orvik::fpd
