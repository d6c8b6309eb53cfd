// The peer check's code-signing services on macOS: the peer's audit token and
// the Security framework's dynamic code validation.
#pragma once

#include "platform/code_signing.h"

namespace orvik::apple {

// getsockopt(descriptor, SOL_LOCAL, LOCAL_PEERTOKEN) into 32 bytes,
// SecCodeCopyGuestWithAttributes(NULL, {kSecGuestAttributeAudit: the 32
// bytes}, kSecCSDefaultFlags), SecRequirementCreateWithString(text,
// kSecCSDefaultFlags) and SecCodeCheckValidity(code, kSecCSDefaultFlags,
// requirement). Each step fails closed: a non-zero result or status, or no
// object, gives nothing or false. Handles of another implementation are
// refused the same way.
class SecurityCodeSigning final : public CodeSigning {
 public:
  std::unique_ptr<PeerToken> peerToken(int descriptor) override;
  std::unique_ptr<Code> guestWithToken(const PeerToken& token) override;
  std::unique_ptr<Requirement> requirementWithString(std::string_view text) override;
  bool checkValidity(const Code& code, const Requirement& requirement) override;
};

}  // namespace orvik::apple
