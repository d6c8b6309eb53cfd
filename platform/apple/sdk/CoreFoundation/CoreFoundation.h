// CoreFoundation (and MacTypes), as far as the bridges use them: the opaque
// reference types that the Security framework takes and gives, and their
// release.
//
// Declarations written from Apple's reference pages (CoreFoundation:
// CFTypeRef, CFStringRef, CFDictionaryRef, CFRelease; Kernel/MacTypes:
// OSStatus), not copied from any header.
// Each declaration names the reference page it comes from in the comment
// above it (a member without one is read from its class's page), and
// carries the first macOS version that page gives.
#pragma once

#include <stdint.h>

#include <sdk_availability.h>

@class NSString;
@class NSDictionary;

// A reference to any CoreFoundation object. macOS 10.0.
// https://developer.apple.com/documentation/corefoundation/cftyperef
typedef const void* CFTypeRef;

// Immutable strings and dictionaries, toll-free bridged to NSString and
// NSDictionary. macOS 10.0.
// https://developer.apple.com/documentation/corefoundation/cfstring
typedef const struct __attribute__((objc_bridge(NSString))) __CFString* CFStringRef;
// https://developer.apple.com/documentation/corefoundation/cfdictionary
typedef const struct __attribute__((objc_bridge(NSDictionary))) __CFDictionary* CFDictionaryRef;

// A result code: 0 for success. MacTypes, macOS 10.0.
// https://developer.apple.com/documentation/kernel/osstatus
typedef int32_t OSStatus;

extern "C" {

// Releases a CoreFoundation object the caller owns. macOS 10.0.
// https://developer.apple.com/documentation/corefoundation/cfrelease
void CFRelease(CFTypeRef cf) ORVIK_SDK_MACOS(10.0);

}
