# Code signing of the Linux bundles. orvik-codesign (signing/) signs what the
# build makes with the team's Ed25519 key; the peer check of orvik-files
# accepts a signature when the trust store holds the team's public key.
#
# No private key is ever part of the sources. ORVIK_SIGNING_KEY names an
# existing key file (orvik-codesign keygen); left empty, the build makes its
# own key once in the build directory and keeps it. Either way the build
# writes the matching trust store, to be installed with
#   sudo build/signing/orvik-codesign trust build/code-signing/trusted-teams
set(ORVIK_SIGNING_KEY "" CACHE FILEPATH "Signing key file (orvik-codesign keygen); empty: one made in the build directory")

set(ORVIK_SIGNING_DIR ${CMAKE_BINARY_DIR}/code-signing)
if(ORVIK_SIGNING_KEY)
  set(ORVIK_SIGNING_KEY_FILE ${ORVIK_SIGNING_KEY})
  set(_keygen)
else()
  set(ORVIK_SIGNING_KEY_FILE ${ORVIK_SIGNING_DIR}/signing-key)
  set(_keygen COMMAND orvik-codesign keygen --if-missing ${ORVIK_SIGNING_KEY_FILE})
endif()
# The build's public key for ORVIK_TEAM_ID, as a trust store.
set(ORVIK_BUILD_TRUST_STORE ${ORVIK_SIGNING_DIR}/trusted-teams)

# Runs on every build and changes nothing when nothing changed: the key is
# made only when missing, and the store is rewritten only when it differs.
add_custom_target(orvik_signing_key ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVIK_SIGNING_DIR}
  ${_keygen}
  COMMAND orvik-codesign export --key ${ORVIK_SIGNING_KEY_FILE} --team ${ORVIK_TEAM_ID} ${ORVIK_BUILD_TRUST_STORE}
  COMMENT "Signing key and trust store in ${ORVIK_SIGNING_DIR}"
  VERBATIM)
add_dependencies(orvik_signing_key orvik-codesign)

# orvik_sign_bundle(<name> BUNDLE <dir> [IDENTIFIER <id>] [DEPENDS <target>...])
# Adds the target <name>, built by default, that signs the bundle <dir>
# (Name.app or Name.appex, its executable at Contents/MacOS/Name) for
# ORVIK_TEAM_ID after the DEPENDS targets have made it. The identifier is
# IDENTIFIER, or the CFBundleIdentifier of the bundle's Contents/Info.plist.
# Signing runs on every build; an unchanged bundle keeps its signature file.
function(orvik_sign_bundle name)
  cmake_parse_arguments(S "" "BUNDLE;IDENTIFIER" "DEPENDS" ${ARGN})
  if(NOT S_BUNDLE)
    message(FATAL_ERROR "orvik_sign_bundle(${name}) needs BUNDLE")
  endif()
  set(_identifier)
  if(S_IDENTIFIER)
    set(_identifier --identifier ${S_IDENTIFIER})
  endif()
  add_custom_target(${name} ALL
    COMMAND orvik-codesign sign --key ${ORVIK_SIGNING_KEY_FILE} --team ${ORVIK_TEAM_ID} ${_identifier} ${S_BUNDLE}
    COMMENT "Signing ${S_BUNDLE}"
    VERBATIM)
  add_dependencies(${name} orvik-codesign orvik_signing_key ${S_DEPENDS})
endfunction()
