#include "platform/apple/apple_code_signing.h"

#include <Foundation/Foundation.h>
#include <Security/Security.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstdint>

#include "platform/apple/bridge_values.h"
#include "platform/apple/foundation_values.h"

namespace orvik::apple {
namespace {

using AuditTokenBytes = std::array<std::uint8_t, kAuditTokenSize>;

class AuditToken final : public CodeSigning::PeerToken {
 public:
  explicit AuditToken(const AuditTokenBytes& bytes) : bytes_(bytes) {}
  [[nodiscard]] const AuditTokenBytes& bytes() const { return bytes_; }

 private:
  AuditTokenBytes bytes_;
};

// Owns one reference to a CoreFoundation object of the Security framework.
template <class Base, class Ref>
class Owned final : public Base {
 public:
  explicit Owned(Ref ref) : ref_(ref) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() override { CFRelease(ref_); }
  [[nodiscard]] Ref get() const { return ref_; }

 private:
  Ref ref_;
};

using OwnedCode = Owned<CodeSigning::Code, SecCodeRef>;
using OwnedRequirement = Owned<CodeSigning::Requirement, SecRequirementRef>;

}  // namespace

std::unique_ptr<CodeSigning::PeerToken> SecurityCodeSigning::peerToken(int descriptor) {
  AuditTokenBytes bytes{};
  socklen_t length = static_cast<socklen_t>(bytes.size());
  if (::getsockopt(descriptor, SOL_LOCAL, LOCAL_PEERTOKEN, bytes.data(), &length) != 0) return nullptr;
  // All of the buffer is the token, whatever length the call reported.
  return std::make_unique<AuditToken>(bytes);
}

std::unique_ptr<CodeSigning::Code> SecurityCodeSigning::guestWithToken(const PeerToken& token) {
  const auto* audit = dynamic_cast<const AuditToken*>(&token);
  if (audit == nullptr) return nullptr;
  NSDictionary* attributes = @{
    (__bridge NSString*)kSecGuestAttributeAudit : [NSData dataWithBytes:audit->bytes().data()
                                                                  length:audit->bytes().size()],
  };
  SecCodeRef code = nullptr;
  const OSStatus status =
      SecCodeCopyGuestWithAttributes(nullptr, (__bridge CFDictionaryRef)attributes, kSecCSDefaultFlags, &code);
  if (status != errSecSuccess || code == nullptr) {
    if (code != nullptr) CFRelease(code);
    return nullptr;
  }
  return std::make_unique<OwnedCode>(code);
}

std::unique_ptr<CodeSigning::Requirement> SecurityCodeSigning::requirementWithString(std::string_view text) {
  SecRequirementRef requirement = nullptr;
  const OSStatus status =
      SecRequirementCreateWithString((__bridge CFStringRef)platformString(text), kSecCSDefaultFlags, &requirement);
  if (status != errSecSuccess || requirement == nullptr) {
    if (requirement != nullptr) CFRelease(requirement);
    return nullptr;
  }
  return std::make_unique<OwnedRequirement>(requirement);
}

bool SecurityCodeSigning::checkValidity(const Code& code, const Requirement& requirement) {
  const auto* owned = dynamic_cast<const OwnedCode*>(&code);
  const auto* compiled = dynamic_cast<const OwnedRequirement*>(&requirement);
  if (owned == nullptr || compiled == nullptr) return false;
  return SecCodeCheckValidity(owned->get(), kSecCSDefaultFlags, compiled->get()) == errSecSuccess;
}

}  // namespace orvik::apple
