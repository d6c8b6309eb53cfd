// Who is at the other end of a socket, and whether that code is validly signed
// as ours: the platform's code-signing services.
#pragma once

#include <memory>
#include <string_view>

namespace orvik {

// The code-signing services (Security framework SecCode/SecRequirement on
// macOS). The three handle types are opaque: each implementation makes and
// reads only its own. Thread-safe; handles are used by one thread at a time.
//
// Every step fails closed: no token, no code object, a requirement that does
// not compile and a failed check all come back as "nothing" or false, never
// as an error the caller could mistake for success.
class CodeSigning {
 public:
  // The platform's identification of a peer process, fixed at the moment the
  // socket was connected (the 32-byte audit token on macOS; on Linux the
  // peer's credentials with a pidfd, so that a reused pid cannot pass).
  class PeerToken {
   public:
    virtual ~PeerToken() = default;
  };
  // A running program, named by its token (SecCodeRef).
  class Code {
   public:
    virtual ~Code() = default;
  };
  // A compiled requirement (SecRequirementRef).
  class Requirement {
   public:
    virtual ~Requirement() = default;
  };

  virtual ~CodeSigning() = default;

  // The token of the peer of `descriptor`, which must be a connected
  // Unix-domain stream socket (getsockopt LOCAL_PEERTOKEN). Nothing when the
  // descriptor is closed, no socket, a socket of another family or type, or
  // has no peer. The descriptor is neither read, written nor closed.
  virtual std::unique_ptr<PeerToken> peerToken(int descriptor) = 0;

  // The code object of the process that the token names
  // (SecCodeCopyGuestWithAttributes with kSecGuestAttributeAudit), or nothing.
  // REQUIRES: token was made by this object.
  virtual std::unique_ptr<Code> guestWithToken(const PeerToken& token) = 0;

  // Compiles a requirement text of the platform's requirement language
  // (SecRequirementCreateWithString), or nothing when it does not compile.
  virtual std::unique_ptr<Requirement> requirementWithString(std::string_view text) = 0;

  // Whether the running code is validly signed and satisfies the requirement
  // (SecCodeCheckValidity gives 0).
  // REQUIRES: code and requirement were made by this object.
  virtual bool checkValidity(const Code& code, const Requirement& requirement) = 0;
};

}  // namespace orvik
