// The Linux stand-in for the peer token and the code-signing services.
#pragma once

#include <sys/types.h>

#include "platform/code_signing.h"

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

// Tokens are real; signatures are not checked yet. Linux programs carry no
// code signature of the platform's kind, and the check that will take its
// place belongs to the Linux file-provider service. Until that exists,
// checkValidity fails closed: no peer passes.
class LinuxCodeSigning final : public CodeSigning {
 public:
  std::unique_ptr<PeerToken> peerToken(int descriptor) override;
  std::unique_ptr<Code> guestWithToken(const PeerToken& token) override;
  std::unique_ptr<Requirement> requirementWithString(std::string_view text) override;
  bool checkValidity(const Code& code, const Requirement& requirement) override;
};

}  // namespace orvik
