#include "platform/linux/linux_code_signing.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Whether the pidfd still names a process that has not been reaped (signal 0
// only checks). Once this holds, the pid it had cannot have been reused.
bool stillRunning(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0U) == 0;
}

// The pid that a pidfd names, from its "Pid:" line; -1 once the process has
// been reaped, 0 when it lies outside our pid namespace.
pid_t pidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (!line.starts_with("Pid:")) continue;
    std::string_view number(line);
    number.remove_prefix(4);
    while (!number.empty() && (number.front() == '\t' || number.front() == ' ')) number.remove_prefix(1);
    pid_t pid = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pid);
    if (error != std::errc() || end != number.data() + number.size()) return 0;
    return pid;
  }
  return 0;
}

std::optional<std::string> linkTarget(const std::string& link) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The running program a token named: its own copy of the pidfd, and the
// executable file it runs, open, with the path that file lies at.
class LinuxCode final : public CodeSigning::Code {
 public:
  LinuxCode(int pidfd, int executable, std::string path)
      : pidfd_(pidfd), executable_(executable), path_(std::move(path)) {}
  ~LinuxCode() override {
    ::close(pidfd_);
    ::close(executable_);
  }
  LinuxCode(const LinuxCode&) = delete;
  LinuxCode& operator=(const LinuxCode&) = delete;

  [[nodiscard]] int pidfd() const { return pidfd_; }
  [[nodiscard]] int executable() const { return executable_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int pidfd_;
  int executable_;
  std::string path_;
};

class LinuxRequirement final : public CodeSigning::Requirement {
 public:
  explicit LinuxRequirement(ParsedRequirement parsed) : parsed_(std::move(parsed)) {}
  [[nodiscard]] const ParsedRequirement& parsed() const { return parsed_; }

 private:
  ParsedRequirement parsed_;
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
  if (peer.pidfd() < 0) return nullptr;
  int pidfd = ::fcntl(peer.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (pidfd < 0) return nullptr;
  // The pidfd names the process, the pid only finds its /proc entry. Open
  // first, then make sure the process is still the one the pidfd names: if it
  // exited in between, its pid may have been given to another program.
  pid_t pid = pidOfPidfd(pidfd);
  int executable = -1;
  if (pid > 0 && pid == peer.pid()) {
    executable = ::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  struct stat info{};
  std::optional<std::string> path;
  if (executable >= 0 && ::fstat(executable, &info) == 0 && S_ISREG(info.st_mode)) {
    // The path of the file we hold, not of whatever /proc/<pid>/exe names by
    // now: the bundle is looked for around the very file that is hashed.
    path = linkTarget("/proc/self/fd/" + std::to_string(executable));
  }
  if (!path || !stillRunning(pidfd)) {
    if (executable >= 0) ::close(executable);
    ::close(pidfd);
    return nullptr;
  }
  return std::make_unique<LinuxCode>(pidfd, executable, std::move(*path));
}

std::unique_ptr<CodeSigning::Requirement> LinuxCodeSigning::requirementWithString(std::string_view text) {
  auto parsed = parseRequirement(text);
  if (!parsed) return nullptr;
  return std::make_unique<LinuxRequirement>(std::move(*parsed));
}

Result<CodeSignature> LinuxCodeSigning::validate(const Code& code, const Requirement& requirement) {
  const auto& peer = static_cast<const LinuxCode&>(code);
  const ParsedRequirement& wanted = static_cast<const LinuxRequirement&>(requirement).parsed();
  auto trusted = readTrustStore(trustStorePath_);
  if (!trusted) return std::unexpected(trusted.error());
  auto signature = verifyExecutable(peer.executable(), peer.path(), *trusted);
  if (!signature) return signature;
  // "anchor apple generic" is met by verifyExecutable: on Linux it stands for
  // a signature made by a key that the trust store holds for the signing
  // team. What remains are the identifier and the team.
  if (signature->identifier != wanted.identifier || signature->teamId != wanted.teamId) {
    return std::unexpected(codeSigningError(
        errSecCSReqFailed, "signed as " + signature->identifier + " by " + signature->teamId + ", required " +
                               wanted.identifier + " by " + wanted.teamId));
  }
  // A program that has gone is no longer at the other end of the socket.
  if (!stillRunning(peer.pidfd())) return std::unexpected(codeSigningError(errSecCSNoSuchCode, "the peer has exited"));
  return signature;
}

bool LinuxCodeSigning::checkValidity(const Code& code, const Requirement& requirement) {
  return validate(code, requirement).has_value();
}

std::optional<ParsedRequirement> parseRequirement(std::string_view text) {
  constexpr std::string_view kHead = "anchor apple generic and identifier \"";
  constexpr std::string_view kMiddle = "\" and certificate leaf[subject.OU] = \"";
  if (!text.starts_with(kHead) || !text.ends_with('"')) return std::nullopt;
  text.remove_prefix(kHead.size());
  text.remove_suffix(1);
  auto middle = text.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  std::string_view identifier = text.substr(0, middle);
  std::string_view team = text.substr(middle + kMiddle.size());
  // Neither may hold a quote, a space or anything else of the language.
  if (!isValidSigningIdentifier(identifier) || !isValidTeamId(team)) return std::nullopt;
  return ParsedRequirement{std::string(identifier), std::string(team)};
}

}  // namespace orvik
