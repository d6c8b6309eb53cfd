// Availability of the declarations in this directory, checked against the
// deployment target that a file is compiled for.
//
// These headers are our own declarations of the Apple APIs that the bridges
// in platform/apple use, written from Apple's public reference pages, so that
// the bridges can be compiled on machines without Apple's SDK. A real build
// on macOS uses the SDK instead and never sees this directory.
//
// Every declaration carries ORVIK_SDK_MACOS(major, minor), the macOS version
// that the reference page gives as its first. The compile check defines
// ORVIK_SDK_MACOS_MIN as the deployment target of the deliverable the file
// goes into (major * 10000 + minor * 100, as 120000 for macOS 12.0): a
// declaration introduced after that is marked unavailable, so that using it
// is an error, as an unguarded use on the real SDK would be a warning.
#pragma once

#ifndef ORVIK_SDK_MACOS_MIN
#error "Define ORVIK_SDK_MACOS_MIN as the deployment target, e.g. 140000 for macOS 14.0"
#endif

#define ORVIK_SDK_MACOS(major, minor) ORVIK_SDK_MACOS_##major##_##minor

#define ORVIK_SDK_INTRODUCED(version) __attribute__((availability(macos, introduced = version)))
#define ORVIK_SDK_TOO_NEW(version) \
  __attribute__((availability(macos, introduced = version))) \
  __attribute__((unavailable("introduced in macOS " #version ", after the deployment target")))

#define ORVIK_SDK_MACOS_10_0 ORVIK_SDK_INTRODUCED(10.0)

#if ORVIK_SDK_MACOS_MIN >= 100400
#define ORVIK_SDK_MACOS_10_4 ORVIK_SDK_INTRODUCED(10.4)
#else
#define ORVIK_SDK_MACOS_10_4 ORVIK_SDK_TOO_NEW(10.4)
#endif

#if ORVIK_SDK_MACOS_MIN >= 100500
#define ORVIK_SDK_MACOS_10_5 ORVIK_SDK_INTRODUCED(10.5)
#else
#define ORVIK_SDK_MACOS_10_5 ORVIK_SDK_TOO_NEW(10.5)
#endif

#if ORVIK_SDK_MACOS_MIN >= 100600
#define ORVIK_SDK_MACOS_10_6 ORVIK_SDK_INTRODUCED(10.6)
#else
#define ORVIK_SDK_MACOS_10_6 ORVIK_SDK_TOO_NEW(10.6)
#endif

#if ORVIK_SDK_MACOS_MIN >= 100700
#define ORVIK_SDK_MACOS_10_7 ORVIK_SDK_INTRODUCED(10.7)
#else
#define ORVIK_SDK_MACOS_10_7 ORVIK_SDK_TOO_NEW(10.7)
#endif

#if ORVIK_SDK_MACOS_MIN >= 100800
#define ORVIK_SDK_MACOS_10_8 ORVIK_SDK_INTRODUCED(10.8)
#else
#define ORVIK_SDK_MACOS_10_8 ORVIK_SDK_TOO_NEW(10.8)
#endif

#if ORVIK_SDK_MACOS_MIN >= 100900
#define ORVIK_SDK_MACOS_10_9 ORVIK_SDK_INTRODUCED(10.9)
#else
#define ORVIK_SDK_MACOS_10_9 ORVIK_SDK_TOO_NEW(10.9)
#endif

#if ORVIK_SDK_MACOS_MIN >= 101000
#define ORVIK_SDK_MACOS_10_10 ORVIK_SDK_INTRODUCED(10.10)
#else
#define ORVIK_SDK_MACOS_10_10 ORVIK_SDK_TOO_NEW(10.10)
#endif

#if ORVIK_SDK_MACOS_MIN >= 101200
#define ORVIK_SDK_MACOS_10_12 ORVIK_SDK_INTRODUCED(10.12)
#else
#define ORVIK_SDK_MACOS_10_12 ORVIK_SDK_TOO_NEW(10.12)
#endif

#if ORVIK_SDK_MACOS_MIN >= 101300
#define ORVIK_SDK_MACOS_10_13 ORVIK_SDK_INTRODUCED(10.13)
#else
#define ORVIK_SDK_MACOS_10_13 ORVIK_SDK_TOO_NEW(10.13)
#endif

#if ORVIK_SDK_MACOS_MIN >= 101500
#define ORVIK_SDK_MACOS_10_15 ORVIK_SDK_INTRODUCED(10.15)
#else
#define ORVIK_SDK_MACOS_10_15 ORVIK_SDK_TOO_NEW(10.15)
#endif

#if ORVIK_SDK_MACOS_MIN >= 110000
#define ORVIK_SDK_MACOS_11_0 ORVIK_SDK_INTRODUCED(11.0)
#else
#define ORVIK_SDK_MACOS_11_0 ORVIK_SDK_TOO_NEW(11.0)
#endif

#if ORVIK_SDK_MACOS_MIN >= 120000
#define ORVIK_SDK_MACOS_12_0 ORVIK_SDK_INTRODUCED(12.0)
#else
#define ORVIK_SDK_MACOS_12_0 ORVIK_SDK_TOO_NEW(12.0)
#endif

#if ORVIK_SDK_MACOS_MIN >= 130000
#define ORVIK_SDK_MACOS_13_0 ORVIK_SDK_INTRODUCED(13.0)
#else
#define ORVIK_SDK_MACOS_13_0 ORVIK_SDK_TOO_NEW(13.0)
#endif

#if ORVIK_SDK_MACOS_MIN >= 140000
#define ORVIK_SDK_MACOS_14_0 ORVIK_SDK_INTRODUCED(14.0)
#else
#define ORVIK_SDK_MACOS_14_0 ORVIK_SDK_TOO_NEW(14.0)
#endif

// Nullability regions, as the platform's headers have them.
#define ORVIK_SDK_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define ORVIK_SDK_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
