// The Linux stand-in for the peer token and the code-signing services.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/code_signing.h"
#include "base/error.h"
#include "platform/linux/linux_code_signature.h"

namespace orvik {

// The peer of a Unix-domain stream socket as the kernel recorded it when the
// socket was connected: its credentials (SO_PEERCRED) and, where the kernel
// has SO_PEERPIDFD, a pidfd that keeps naming that very process even after
// its pid has been reused.
class LinuxPeerToken final : public CodeSigning::PeerToken {
 public:
  LinuxPeerToken(pid_t pid, uid_t uid, gid_t gid, int pidfd) : pid_(pid), uid_(uid), gid_(gid), pidfd_(pidfd) {}
  ~LinuxPeerToken() override;
  LinuxPeerToken(const LinuxPeerToken&) = delete;
  LinuxPeerToken& operator=(const LinuxPeerToken&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] gid_t gid() const { return gid_; }
  // The owned pidfd, or -1 on kernels without SO_PEERPIDFD.
  [[nodiscard]] int pidfd() const { return pidfd_; }

 private:
  pid_t pid_;
  uid_t uid_;
  gid_t gid_;
  int pidfd_;
};

// Signatures are this system's own (see linux_code_signature.h): the build
// signs each bundle's executable with the team's Ed25519 key, and the trust
// store at kTrustStorePath holds the public keys of the teams that count.
//
// The peer is named by its pidfd from the socket to the check: the
// executable is opened through /proc/<pid>/exe with the pid that the pidfd
// names, and the pidfd must still name a live process after that, so a pid
// that was reused in between cannot pass. Without a pidfd (a kernel before
// 6.5) there is no safe way to name the peer, and no peer passes.
//
// What this proves is the program image the peer runs. A process of the same
// user can still drive a genuine executable (ptrace, LD_PRELOAD), which Linux
// without a security module does not prevent.
class LinuxCodeSigning final : public CodeSigning {
 public:
  // The real tool uses kTrustStorePath; tests hand in a store of their own.
  explicit LinuxCodeSigning(std::string trustStorePath = std::string(kTrustStorePath))
      : trustStorePath_(std::move(trustStorePath)) {}

  std::unique_ptr<PeerToken> peerToken(int descriptor) override;
  // The running program: its executable opened through the pidfd's pid.
  // Nothing without a pidfd, or when the process has gone.
  std::unique_ptr<Code> guestWithToken(const PeerToken& token) override;
  // Only the one form the tool builds compiles:
  //   anchor apple generic and identifier "<id>" and certificate leaf[subject.OU] = "<team>"
  std::unique_ptr<Requirement> requirementWithString(std::string_view text) override;
  bool checkValidity(const Code& code, const Requirement& requirement) override;

  // What checkValidity decides, with the signature that satisfied the
  // requirement or the reason it failed.
  [[nodiscard]] Result<CodeSignature> validate(const Code& code, const Requirement& requirement);

 private:
  std::string trustStorePath_;
};

// The identifier and team of a requirement in the one form the tool builds,
// or nothing for any other text.
struct ParsedRequirement {
  std::string identifier;
  std::string teamId;
  friend bool operator==(const ParsedRequirement&, const ParsedRequirement&) = default;
};
[[nodiscard]] std::optional<ParsedRequirement> parseRequirement(std::string_view text);

}  // namespace orvik
