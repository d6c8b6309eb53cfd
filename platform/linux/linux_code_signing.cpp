#include "platform/linux/linux_code_signing.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Linux 6.5 added SO_PEERPIDFD; older C library headers do not name it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace orvik {
namespace {

bool intOption(int descriptor, int option, int& value) {
  socklen_t length = sizeof value;
  return ::getsockopt(descriptor, SOL_SOCKET, option, &value, &length) == 0 && length == sizeof value;
}

// The running program a token named, with its own copy of the pidfd.
class LinuxCode final : public CodeSigning::Code {
 public:
  LinuxCode(pid_t pid, uid_t uid, int pidfd) : pid_(pid), uid_(uid), pidfd_(pidfd) {}
  ~LinuxCode() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  LinuxCode(const LinuxCode&) = delete;
  LinuxCode& operator=(const LinuxCode&) = delete;

 private:
  [[maybe_unused]] pid_t pid_;
  [[maybe_unused]] uid_t uid_;
  int pidfd_;
};

class LinuxRequirement final : public CodeSigning::Requirement {
 public:
  explicit LinuxRequirement(std::string_view text) : text_(text) {}

 private:
  [[maybe_unused]] std::string text_;
};

}  // namespace

LinuxPeerToken::~LinuxPeerToken() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::unique_ptr<CodeSigning::PeerToken> LinuxCodeSigning::peerToken(int descriptor) {
  // SO_PEERCRED answers for sockets of every family (with pid 0 where there
  // is no Unix peer), so the family and the type are checked first.
  int family = 0;
  int type = 0;
  if (!intOption(descriptor, SO_DOMAIN, family) || family != AF_UNIX) return nullptr;
  if (!intOption(descriptor, SO_TYPE, type) || type != SOCK_STREAM) return nullptr;

  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0) {
    return nullptr;
  }

  int pidfd = -1;
  if (!intOption(descriptor, SO_PEERPIDFD, pidfd)) {
    // Only a kernel that does not know the option may go on without a pidfd;
    // any other failure (the peer is gone, for one) fails closed.
    if (errno != ENOPROTOOPT) return nullptr;
    pidfd = -1;
  }
  return std::make_unique<LinuxPeerToken>(credentials.pid, credentials.uid, credentials.gid, pidfd);
}

std::unique_ptr<CodeSigning::Code> LinuxCodeSigning::guestWithToken(const PeerToken& token) {
  const auto& peer = static_cast<const LinuxPeerToken&>(token);
  int pidfd = -1;
  if (peer.pidfd() >= 0) {
    pidfd = ::fcntl(peer.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (pidfd < 0) return nullptr;
  }
  return std::make_unique<LinuxCode>(peer.pid(), peer.uid(), pidfd);
}

std::unique_ptr<CodeSigning::Requirement> LinuxCodeSigning::requirementWithString(std::string_view text) {
  if (text.empty()) return nullptr;
  return std::make_unique<LinuxRequirement>(text);
}

bool LinuxCodeSigning::checkValidity(const Code&, const Requirement&) { return false; }

}  // namespace orvik
