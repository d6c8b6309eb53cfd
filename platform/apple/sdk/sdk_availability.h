// Availability of the declarations in this directory, marked as the
// platform's own headers mark it.
//
// These headers are our own declarations of the Apple APIs that the bridges
// in platform/apple use, written from Apple's public reference pages, so that
// the bridges can be compiled on machines without Apple's SDK. A real build
// on macOS uses the SDK instead and never sees this directory.
//
// Every declaration carries the first macOS version that its reference page
// gives, ORVIK_SDK_MACOS(12.3), and, when the page shows an end to it, the
// version that deprecated it as well, ORVIK_SDK_MACOS_DEPRECATED(11.0, 13.0,
// "..."). Both are clang's availability attribute itself, as the SDK's
// API_AVAILABLE and API_DEPRECATED are, and the compile check compiles for an
// Apple target triple (-target arm64-apple-macos12): so a use of a newer
// declaration outside an `if (@available(macOS 13.0, *))` branch of at least
// its version is -Wunguarded-availability-new, and a use of a deprecated one
// from its deprecating version on is -Wdeprecated-declarations, each an error
// under -Werror, exactly as on a Mac.
//
// A declaration that only the newest SDKs have carries ORVIK_SDK_SDK_ONLY
// as well: a Mac that builds with an older SDK does not know the name at
// all, so no bridge may name it, not even behind @available; compare such a
// value by value instead.
#pragma once

#if !defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__)
#error "Compile for an Apple target, e.g. -target arm64-apple-macos14 (platform/apple/check/apple_target.py)"
#endif

#define ORVIK_SDK_MACOS(version) __attribute__((availability(macos, introduced = version)))
#define ORVIK_SDK_MACOS_DEPRECATED(version, deprecatedIn, text) \
  __attribute__((availability(macos, introduced = version, deprecated = deprecatedIn, message = text)))
#define ORVIK_SDK_SDK_ONLY(sdk) \
  __attribute__((unavailable("only the macOS " #sdk " SDK and later declare it: compare by value")))

// Nullability regions, as the platform's headers have them.
#define ORVIK_SDK_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define ORVIK_SDK_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
