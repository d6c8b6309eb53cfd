# The bundles: their identities, their property lists, their assembly in the
# host application's layout and their signatures, on Linux and on macOS.
#
# On Linux, orvik_linux_bundle() assembles build/Orvik.app as on macOS, so
# that the extension's launch of the hidden host (three components up from
# the extension bundle, then Contents/MacOS/<Name>) works for real here:
#   Orvik.app/Contents/Info.plist
#   Orvik.app/Contents/MacOS/Orvik          the reference host
#   Orvik.app/Contents/MacOS/orvik-files    the control tool, beside the host
#   Orvik.app/Contents/PlugIns/OrvikFileProvider.appex/Contents/Info.plist
#   Orvik.app/Contents/PlugIns/OrvikFileProvider.appex/Contents/MacOS/OrvikFileProvider
# and signs the extension and the host application for ORVIK_TEAM_ID with
# orvik-codesign (signing/). The peer check of orvik-files accepts a
# signature when the trust store holds the team's public key.
#
# On macOS, orvik_apple_bundles() makes the two deliverables in the host
# application's layout, signed by codesign:
#   Orvik.app/Contents/PlugIns/OrvikFileProvider.appex  the extension
#   Orvik.app/Contents/MacOS/orvik-files                 the tool, beside the host
# `cmake --install <build> --prefix <the host's .app>` copies both into the
# host application, which is signed after that, as the outermost bundle.
#
# On every platform the macOS property lists and entitlements are written
# into ${ORVIK_APPLE_BUNDLE_FILES}, so that the Linux suite checks exactly the
# files a macOS build puts into the bundles.
#
# Settings:
#   ORVIK_TEAM_ID           the signing team (10 characters); the application
#                           group is ORVIK_TEAM_ID.com.zolvane.orvik
#   ORVIK_BUNDLE_VERSION    the extension bundle's version (CFBundleVersion)
#   ORVIK_SIGNING_KEY       Linux: an existing key file (orvik-codesign keygen);
#                           empty: the build makes its own key once in the
#                           build directory and keeps it. No private key is
#                           ever part of the sources. Either way the build
#                           writes the matching trust store, to be installed
#                           with sudo build/signing/orvik-codesign trust
#                           build/code-signing/trusted-teams
#   ORVIK_CODESIGN_IDENTITY macOS: the identity codesign signs with, for example
#                           "Developer ID Application: ... (TEAMID)"; empty:
#                           not signed, which the platform will not run
#   ORVIK_CODESIGN_FLAGS    macOS: further codesign options (the hardened
#                           runtime by default)
#   ORVIK_CODESIGN_TIMESTAMP macOS: ON (the default) signs with a secure
#                           timestamp from Apple's service, which notarization
#                           requires; OFF signs without one (--timestamp=none),
#                           for local builds that need no network

set(ORVIK_HOST_IDENTIFIER com.zolvane.orvik)
set(ORVIK_EXTENSION_IDENTIFIER com.zolvane.orvik.fileprovider)
set(ORVIK_TOOL_IDENTIFIER com.zolvane.orvik.files)
set(ORVIK_EXTENSION_MACOS_MINIMUM 14.0)
set(ORVIK_TOOL_MACOS_MINIMUM 12.0)
set(ORVIK_APPLICATION_GROUP ${ORVIK_TEAM_ID}.com.zolvane.orvik)
set(ORVIK_BUNDLE_VERSION "1.0" CACHE STRING "The extension bundle's version (CFBundleVersion)")

# The macOS bundles' files, written on every platform.
set(ORVIK_APPLE_BUNDLE_FILES ${CMAKE_BINARY_DIR}/apple-bundle)
set(ORVIK_EXTENSION_INFO_PLIST ${ORVIK_APPLE_BUNDLE_FILES}/OrvikFileProvider-Info.plist)
set(ORVIK_EXTENSION_ENTITLEMENTS ${ORVIK_APPLE_BUNDLE_FILES}/OrvikFileProvider.entitlements)
set(ORVIK_TOOL_ENTITLEMENTS ${ORVIK_APPLE_BUNDLE_FILES}/orvik-files.entitlements)
set(_apple_bundle_sources ${PROJECT_SOURCE_DIR}/platform/apple/bundle)
configure_file(${_apple_bundle_sources}/OrvikFileProvider-Info.plist.in ${ORVIK_EXTENSION_INFO_PLIST} @ONLY)
configure_file(${_apple_bundle_sources}/OrvikFileProvider.entitlements.in ${ORVIK_EXTENSION_ENTITLEMENTS} @ONLY)
configure_file(${_apple_bundle_sources}/orvik-files.entitlements.in ${ORVIK_TOOL_ENTITLEMENTS} @ONLY)

if(NOT APPLE)
  # Where the Linux bundle is assembled, and the key and trust store it is
  # signed and checked with; the tests find them here.
  set(ORVIK_APP_DIR ${CMAKE_BINARY_DIR}/Orvik.app)
  set(ORVIK_APPEX_DIR ${ORVIK_APP_DIR}/Contents/PlugIns/OrvikFileProvider.appex)
  set(ORVIK_SIGNING_KEY "" CACHE FILEPATH "Signing key file (orvik-codesign keygen); empty: one made in the build directory")
  set(ORVIK_SIGNING_DIR ${CMAKE_BINARY_DIR}/code-signing)
  if(ORVIK_SIGNING_KEY)
    set(ORVIK_SIGNING_KEY_FILE ${ORVIK_SIGNING_KEY})
  else()
    set(ORVIK_SIGNING_KEY_FILE ${ORVIK_SIGNING_DIR}/signing-key)
  endif()
  # The build's public key for ORVIK_TEAM_ID, as a trust store.
  set(ORVIK_BUILD_TRUST_STORE ${ORVIK_SIGNING_DIR}/trusted-teams)
endif()

# _orvik_sign_bundle(<name> BUNDLE <dir> IDENTIFIER <id> DEPENDS <target>...)
# Adds the target <name>, built by default, that signs the bundle <dir>
# (Name.app or Name.appex, its executable at Contents/MacOS/Name) for
# ORVIK_TEAM_ID under <id> after the DEPENDS targets have made it, and the
# test that the signature passes against the build's own trust store.
# Signing runs on every build; an unchanged bundle keeps its signature file.
function(_orvik_sign_bundle name)
  cmake_parse_arguments(S "" "BUNDLE;IDENTIFIER" "DEPENDS" ${ARGN})
  add_custom_target(${name} ALL
    COMMAND orvik-codesign sign --key ${ORVIK_SIGNING_KEY_FILE} --team ${ORVIK_TEAM_ID} --identifier ${S_IDENTIFIER}
            ${S_BUNDLE}
    COMMENT "Signing ${S_BUNDLE}"
    VERBATIM)
  add_dependencies(${name} orvik-codesign orvik_signing_key ${S_DEPENDS})
endfunction()

# orvik_linux_bundle(): the targets orvik_signing_key (the key and the trust
# store), orvik_app (the assembled bundle), orvik_sign_extension and
# orvik_sign_host, and the tests that what the build signed passes.
function(orvik_linux_bundle)
  # Runs on every build and changes nothing when nothing changed: the key is
  # made only when missing, and the store is rewritten only when it differs.
  set(_keygen)
  if(NOT ORVIK_SIGNING_KEY)
    set(_keygen COMMAND orvik-codesign keygen --if-missing ${ORVIK_SIGNING_KEY_FILE})
  endif()
  add_custom_target(orvik_signing_key ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVIK_SIGNING_DIR}
    ${_keygen}
    COMMAND orvik-codesign export --key ${ORVIK_SIGNING_KEY_FILE} --team ${ORVIK_TEAM_ID} ${ORVIK_BUILD_TRUST_STORE}
    COMMENT "Signing key and trust store in ${ORVIK_SIGNING_DIR}"
    VERBATIM)
  add_dependencies(orvik_signing_key orvik-codesign)

  set(_contents ${ORVIK_APP_DIR}/Contents)
  set(_appex ${ORVIK_APPEX_DIR}/Contents)
  set(_linux_bundle_sources ${PROJECT_SOURCE_DIR}/platform/linux/bundle)
  configure_file(${_linux_bundle_sources}/Orvik-Info.plist.in ${_contents}/Info.plist @ONLY)
  configure_file(${_linux_bundle_sources}/OrvikFileProvider-Info.plist.in ${_appex}/Info.plist @ONLY)
  add_custom_target(orvik_app ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_contents}/MacOS ${_appex}/MacOS
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:orvik-host> ${_contents}/MacOS/Orvik
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:orvik-files> ${_contents}/MacOS/orvik-files
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:OrvikFileProvider>
            ${_appex}/MacOS/OrvikFileProvider
    DEPENDS orvik-host orvik-files OrvikFileProvider
    VERBATIM)

  # Each bundle under the identifier its Info.plist declares, the extension
  # first: the host's signature covers its own executable and property list.
  _orvik_sign_bundle(orvik_sign_extension BUNDLE ${ORVIK_APPEX_DIR} IDENTIFIER ${ORVIK_EXTENSION_IDENTIFIER}
    DEPENDS orvik_app)
  _orvik_sign_bundle(orvik_sign_host BUNDLE ${ORVIK_APP_DIR} IDENTIFIER ${ORVIK_HOST_IDENTIFIER} DEPENDS orvik_app)
  add_test(NAME signing.extension_bundle_is_signed
    COMMAND orvik-codesign verify --trust-store ${ORVIK_BUILD_TRUST_STORE}
            --identifier ${ORVIK_EXTENSION_IDENTIFIER} --team ${ORVIK_TEAM_ID} ${ORVIK_APPEX_DIR})
  add_test(NAME signing.host_bundle_is_signed
    COMMAND orvik-codesign verify --trust-store ${ORVIK_BUILD_TRUST_STORE}
            --identifier ${ORVIK_HOST_IDENTIFIER} --team ${ORVIK_TEAM_ID} ${ORVIK_APP_DIR})
endfunction()

# orvik_apple_bundles(): the extension's .appex and the tool, in the host
# application's layout, each signed as its identifier, and their install.
function(orvik_apple_bundles)
  set(ORVIK_CODESIGN_IDENTITY "" CACHE STRING "codesign identity for the bundles; empty: not signed")
  set(ORVIK_CODESIGN_FLAGS "--options=runtime" CACHE STRING "Further codesign options")
  option(ORVIK_CODESIGN_TIMESTAMP "Sign with a secure timestamp (notarization needs it); OFF for local builds" ON)
  if(ORVIK_TEAM_ID STREQUAL "ORVIKTEAM0" AND ORVIK_CODESIGN_IDENTITY)
    message(WARNING "ORVIK_TEAM_ID is the placeholder ORVIKTEAM0; set it to the team of ${ORVIK_CODESIGN_IDENTITY}")
  endif()

  set(_contents ${CMAKE_BINARY_DIR}/Orvik.app/Contents)
  set_target_properties(OrvikFileProvider PROPERTIES
    MACOSX_BUNDLE TRUE
    BUNDLE_EXTENSION appex
    MACOSX_BUNDLE_INFO_PLIST ${ORVIK_EXTENSION_INFO_PLIST}
    RUNTIME_OUTPUT_DIRECTORY ${_contents}/PlugIns)
  orvik_macos_minimum(OrvikFileProvider ${ORVIK_EXTENSION_MACOS_MINIMUM})
  set_target_properties(orvik-files PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_contents}/MacOS)
  orvik_macos_minimum(orvik-files ${ORVIK_TOOL_MACOS_MINIMUM})

  if(ORVIK_CODESIGN_IDENTITY)
    separate_arguments(_flags UNIX_COMMAND "${ORVIK_CODESIGN_FLAGS}")
    if(ORVIK_CODESIGN_TIMESTAMP)
      list(APPEND _flags --timestamp)
    else()
      list(APPEND _flags --timestamp=none)
    endif()
    # Each is signed by a command of this directory that runs again whenever
    # its binary or entitlements change: a POST_BUILD step would have to sit
    # in the directory that makes the target (extension/entry, tool/).
    set(_stamps ${CMAKE_BINARY_DIR}/codesign)
    add_custom_command(OUTPUT ${_stamps}/OrvikFileProvider.signed
      COMMAND codesign --force --sign ${ORVIK_CODESIGN_IDENTITY} ${_flags}
              --identifier ${ORVIK_EXTENSION_IDENTIFIER} --entitlements ${ORVIK_EXTENSION_ENTITLEMENTS}
              $<TARGET_BUNDLE_DIR:OrvikFileProvider>
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_stamps}
      COMMAND ${CMAKE_COMMAND} -E touch ${_stamps}/OrvikFileProvider.signed
      DEPENDS OrvikFileProvider ${ORVIK_EXTENSION_ENTITLEMENTS}
      COMMENT "Signing OrvikFileProvider.appex as ${ORVIK_EXTENSION_IDENTIFIER}"
      VERBATIM)
    add_custom_command(OUTPUT ${_stamps}/orvik-files.signed
      COMMAND codesign --force --sign ${ORVIK_CODESIGN_IDENTITY} ${_flags}
              --identifier ${ORVIK_TOOL_IDENTIFIER} --entitlements ${ORVIK_TOOL_ENTITLEMENTS}
              $<TARGET_FILE:orvik-files>
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_stamps}
      COMMAND ${CMAKE_COMMAND} -E touch ${_stamps}/orvik-files.signed
      DEPENDS orvik-files ${ORVIK_TOOL_ENTITLEMENTS}
      COMMENT "Signing orvik-files as ${ORVIK_TOOL_IDENTIFIER}"
      VERBATIM)
    add_custom_target(orvik_codesign ALL DEPENDS ${_stamps}/OrvikFileProvider.signed ${_stamps}/orvik-files.signed)
  else()
    message(WARNING "ORVIK_CODESIGN_IDENTITY is empty: the extension and the tool are built unsigned")
  endif()

  install(DIRECTORY ${_contents}/PlugIns/OrvikFileProvider.appex DESTINATION Contents/PlugIns
    USE_SOURCE_PERMISSIONS)
  install(PROGRAMS $<TARGET_FILE:orvik-files> DESTINATION Contents/MacOS)
endfunction()
