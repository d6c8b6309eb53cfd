// The Security framework's code-signing services, as far as the peer check
// uses them: the code object of a running guest named by its attributes, a
// requirement compiled from text, and the dynamic validity check.
//
// Written from Apple's reference pages for Security
// (SecCodeCopyGuestWithAttributes(_:_:_:_:), kSecGuestAttributeAudit,
// SecRequirementCreateWithString(_:_:_:), SecCodeCheckValidity(_:_:_:),
// SecCSFlags), each with the first macOS version its page gives, not copied
// from any header.
// Each declaration names the reference page it comes from in the comment
// above it (a member without one is read from its class's page), and
// carries the first macOS version that page gives.
#pragma once

#include <stdint.h>

#include <CoreFoundation/CoreFoundation.h>
#include <sdk_availability.h>

ORVIK_SDK_ASSUME_NONNULL_BEGIN

// A running program, and a compiled code requirement: CoreFoundation
// objects that the caller releases with CFRelease. macOS 10.0.
// https://developer.apple.com/documentation/security/seccode
typedef struct __SecCode* SecCodeRef;
// https://developer.apple.com/documentation/security/secrequirement
typedef struct __SecRequirement* SecRequirementRef;

// Flags of the code-signing calls. macOS 10.0.
// https://developer.apple.com/documentation/security/seccsflags
typedef uint32_t SecCSFlags;
enum : SecCSFlags {
  // https://developer.apple.com/documentation/security/seccsflags/kseccsdefaultflags
  kSecCSDefaultFlags ORVIK_SDK_MACOS(10.0) = 0,
};

// The result of success. macOS 10.0.
enum : OSStatus {
  // https://developer.apple.com/documentation/security/errsecsuccess
  errSecSuccess ORVIK_SDK_MACOS(10.0) = 0,
};

extern "C" {

// The guest attribute whose value is a process's audit token, as bytes.
// macOS 10.0.
// https://developer.apple.com/documentation/security/ksecguestattributeaudit
extern const CFStringRef kSecGuestAttributeAudit ORVIK_SDK_MACOS(10.0);

// The code object of the guest of host (NULL: the system kernel) that the
// attributes name. macOS 10.0.
// https://developer.apple.com/documentation/security/seccodecopyguestwithattributes(_:_:_:_:)
OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef _Nullable host, CFDictionaryRef _Nullable attributes,
                                        SecCSFlags flags, SecCodeRef _Nullable* _Nonnull guest)
    ORVIK_SDK_MACOS(10.0);

// Compiles requirement text of the code-signing requirement language.
// macOS 10.0.
// https://developer.apple.com/documentation/security/secrequirementcreatewithstring(_:_:_:)
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef _Nullable* _Nonnull requirement) ORVIK_SDK_MACOS(10.0);

// Whether the running code is validly signed and satisfies requirement.
// macOS 10.0.
// https://developer.apple.com/documentation/security/seccodecheckvalidity(_:_:_:)
OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef _Nullable requirement)
    ORVIK_SDK_MACOS(10.0);

}

ORVIK_SDK_ASSUME_NONNULL_END
