# The two macOS deliverables: their identities, the files of their bundles,
# and, on macOS, the bundles themselves with their signatures.
#
# On every platform the property lists and entitlements are written into
# ${ORVIK_APPLE_BUNDLE_FILES}, so that the Linux suite checks exactly the
# files a macOS build puts into the bundles.
#
# Settings for a macOS build:
#   ORVIK_TEAM_ID           the signing team (10 characters); the application
#                           group is ORVIK_TEAM_ID.com.zolvane.orvik
#   ORVIK_CODESIGN_IDENTITY the identity codesign signs with, for example
#                           "Developer ID Application: ... (TEAMID)"; empty: not
#                           signed, which the platform will not run
#   ORVIK_CODESIGN_FLAGS    further codesign options (the hardened runtime by
#                           default)

set(ORVIK_EXTENSION_IDENTIFIER com.zolvane.orvik.fileprovider)
set(ORVIK_TOOL_IDENTIFIER com.zolvane.orvik.files)
set(ORVIK_EXTENSION_MACOS_MINIMUM 14.0)
set(ORVIK_TOOL_MACOS_MINIMUM 12.0)
set(ORVIK_APPLICATION_GROUP ${ORVIK_TEAM_ID}.com.zolvane.orvik)
set(ORVIK_BUNDLE_VERSION "1.0" CACHE STRING "The extension bundle's version (CFBundleVersion)")

set(ORVIK_APPLE_BUNDLE_FILES ${CMAKE_BINARY_DIR}/apple-bundle)
set(ORVIK_EXTENSION_INFO_PLIST ${ORVIK_APPLE_BUNDLE_FILES}/OrvikFileProvider-Info.plist)
set(ORVIK_EXTENSION_ENTITLEMENTS ${ORVIK_APPLE_BUNDLE_FILES}/OrvikFileProvider.entitlements)
set(ORVIK_TOOL_ENTITLEMENTS ${ORVIK_APPLE_BUNDLE_FILES}/orvik-files.entitlements)
set(_bundle_sources ${PROJECT_SOURCE_DIR}/platform/apple/bundle)
configure_file(${_bundle_sources}/OrvikFileProvider-Info.plist.in ${ORVIK_EXTENSION_INFO_PLIST} @ONLY)
configure_file(${_bundle_sources}/OrvikFileProvider.entitlements.in ${ORVIK_EXTENSION_ENTITLEMENTS} @ONLY)
configure_file(${_bundle_sources}/orvik-files.entitlements.in ${ORVIK_TOOL_ENTITLEMENTS} @ONLY)

# A list as a JSON array of strings (the values hold no quotes or backslashes).
function(_orvik_json_array out)
  set(_items ${ARGN})
  list(TRANSFORM _items PREPEND "\"")
  list(TRANSFORM _items APPEND "\"")
  list(JOIN _items ", " _joined)
  set(${out} "[${_joined}]" PARENT_SCOPE)
endfunction()

# orvik_apple_checks(SHARED <sources> EXTENSION <sources> TOOL <sources>)
# Registers the suite's checks of the macOS side (not on macOS): every bridge
# compiled with clang as Objective-C++ for its deployment target against the
# declarations in platform/apple/sdk, with faults put in on purpose to show
# that the compile check catches them, and the bundle's property lists.
function(orvik_apple_checks)
  cmake_parse_arguments(A "" "" "SHARED;EXTENSION;TOOL" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(ORVIK_OBJCXX_COMPILER NAMES clang++-19 REQUIRED)
  set(_apple ${PROJECT_SOURCE_DIR}/platform/apple)
  list(TRANSFORM A_SHARED PREPEND "platform/")
  list(TRANSFORM A_EXTENSION PREPEND "platform/")
  list(TRANSFORM A_TOOL PREPEND "platform/")
  _orvik_json_array(_shared ${A_SHARED})
  _orvik_json_array(_extension ${A_EXTENSION})
  _orvik_json_array(_tool ${A_TOOL})
  set(_flags ${ORVIK_WARNINGS} -Werror)
  list(REMOVE_DUPLICATES _flags)
  _orvik_json_array(_warnings ${_flags})
  set(_config ${CMAKE_BINARY_DIR}/apple-check/config.json)
  file(WRITE ${_config} "{
  \"compiler\": \"${ORVIK_OBJCXX_COMPILER}\",
  \"source_root\": \"${PROJECT_SOURCE_DIR}\",
  \"generated\": \"${CMAKE_BINARY_DIR}/generated\",
  \"scratch\": \"${CMAKE_BINARY_DIR}/apple-check\",
  \"warnings\": ${_warnings},
  \"groups\": [
    {\"name\": \"both deliverables\", \"minimum\": \"${ORVIK_TOOL_MACOS_MINIMUM}\", \"sources\": ${_shared}},
    {\"name\": \"extension\", \"minimum\": \"${ORVIK_EXTENSION_MACOS_MINIMUM}\", \"sources\": ${_extension}},
    {\"name\": \"tool\", \"minimum\": \"${ORVIK_TOOL_MACOS_MINIMUM}\", \"sources\": ${_tool}}
  ],
  \"team_id\": \"${ORVIK_TEAM_ID}\",
  \"extension_identifier\": \"${ORVIK_EXTENSION_IDENTIFIER}\",
  \"tool_identifier\": \"${ORVIK_TOOL_IDENTIFIER}\",
  \"extension_minimum\": \"${ORVIK_EXTENSION_MACOS_MINIMUM}\",
  \"tool_minimum\": \"${ORVIK_TOOL_MACOS_MINIMUM}\",
  \"extension_info_plist\": \"${ORVIK_EXTENSION_INFO_PLIST}\",
  \"extension_entitlements\": \"${ORVIK_EXTENSION_ENTITLEMENTS}\",
  \"tool_entitlements\": \"${ORVIK_TOOL_ENTITLEMENTS}\"
}
")
  add_test(NAME apple.bridges_compile_as_objective_cxx
    COMMAND Python3::Interpreter ${_apple}/check/compile_check.py ${_config})
  add_test(NAME apple.compile_check_catches_faults
    COMMAND Python3::Interpreter ${_apple}/check/compile_check.py ${_config} --faults)
  add_test(NAME apple.bundle_property_lists
    COMMAND Python3::Interpreter ${_apple}/check/plist_check.py ${_config})
  set_tests_properties(apple.bridges_compile_as_objective_cxx apple.compile_check_catches_faults
    PROPERTIES TIMEOUT 600)
endfunction()

if(NOT APPLE)
  return()
endif()

set(ORVIK_CODESIGN_IDENTITY "" CACHE STRING "codesign identity for the bundles; empty: not signed")
set(ORVIK_CODESIGN_FLAGS "--options=runtime" CACHE STRING "Further codesign options")
if(ORVIK_TEAM_ID STREQUAL "ORVIKTEAM0" AND ORVIK_CODESIGN_IDENTITY)
  message(WARNING "ORVIK_TEAM_ID is the placeholder ORVIKTEAM0; set it to the team of ${ORVIK_CODESIGN_IDENTITY}")
endif()

# Everything is compiled for the tool's deployment target, the lower one;
# what only the extension uses is compiled, and the extension linked, for
# its own (the last -mmacosx-version-min given counts).
add_compile_options(-mmacosx-version-min=${ORVIK_TOOL_MACOS_MINIMUM})
add_link_options(-mmacosx-version-min=${ORVIK_TOOL_MACOS_MINIMUM})
add_compile_options($<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc>)

function(orvik_macos_minimum target version)
  target_compile_options(${target} PRIVATE -mmacosx-version-min=${version})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -mmacosx-version-min=${version})
  endif()
endfunction()

# The host application's bundle as the two deliverables need it, in the build
# directory:
#   Orvik.app/Contents/PlugIns/OrvikFileProvider.appex  the extension
#   Orvik.app/Contents/MacOS/orvik-files                 the tool, beside the host
# `cmake --install <build> --prefix <the host's .app>` copies both into the
# host application, which is signed after that, as the outermost bundle.
function(orvik_apple_bundles)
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
    add_custom_command(TARGET OrvikFileProvider POST_BUILD
      COMMAND codesign --force --sign ${ORVIK_CODESIGN_IDENTITY} ${_flags}
              --identifier ${ORVIK_EXTENSION_IDENTIFIER} --entitlements ${ORVIK_EXTENSION_ENTITLEMENTS}
              $<TARGET_BUNDLE_DIR:OrvikFileProvider>
      COMMENT "Signing OrvikFileProvider.appex as ${ORVIK_EXTENSION_IDENTIFIER}"
      VERBATIM)
    add_custom_command(TARGET orvik-files POST_BUILD
      COMMAND codesign --force --sign ${ORVIK_CODESIGN_IDENTITY} ${_flags}
              --identifier ${ORVIK_TOOL_IDENTIFIER} --entitlements ${ORVIK_TOOL_ENTITLEMENTS}
              $<TARGET_FILE:orvik-files>
      COMMENT "Signing orvik-files as ${ORVIK_TOOL_IDENTIFIER}"
      VERBATIM)
  else()
    message(WARNING "ORVIK_CODESIGN_IDENTITY is empty: the extension and the tool are built unsigned")
  endif()

  install(DIRECTORY ${_contents}/PlugIns/OrvikFileProvider.appex DESTINATION Contents/PlugIns
    USE_SOURCE_PERMISSIONS)
  install(PROGRAMS $<TARGET_FILE:orvik-files> DESTINATION Contents/MacOS)
endfunction()
