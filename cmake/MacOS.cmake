# What building for macOS takes (each deliverable compiled and linked for its
# own deployment target, ARC for the Objective-C++ bridges), and the suite's
# checks of the macOS side, which run on Linux. The deployment targets and
# the bundles' identities come from cmake/Bundle.cmake.

# What the Objective-C++ bridges are compiled with beyond the project's
# warnings, on a Mac and in the compile check alike: a method that differs
# from its declaration in a parameter's class (-Wmethod-signatures), a
# @selector that nothing declares, and, as clang does by default, a newer API
# outside an @available check and a deprecated one.
set(ORVIK_OBJC_WARNINGS -Wmethod-signatures -Wundeclared-selector -Wunguarded-availability-new
    -Wdeprecated-declarations)

# The architectures of macOS, which the compile check compiles every bridge
# for, as a universal build does.
set(ORVIK_MACOS_ARCHITECTURES arm64 x86_64)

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
  set(_flags ${ORVIK_WARNINGS} ${ORVIK_OBJC_WARNINGS} -Werror)
  list(REMOVE_DUPLICATES _flags)
  _orvik_json_array(_warnings ${_flags})
  _orvik_json_array(_architectures ${ORVIK_MACOS_ARCHITECTURES})
  _orvik_json_array(_objc_warnings ${ORVIK_OBJC_WARNINGS})
  set(_config ${CMAKE_BINARY_DIR}/apple-check/config.json)
  file(WRITE ${_config} "{
  \"compiler\": \"${ORVIK_OBJCXX_COMPILER}\",
  \"source_root\": \"${PROJECT_SOURCE_DIR}\",
  \"generated\": \"${CMAKE_BINARY_DIR}/generated\",
  \"scratch\": \"${CMAKE_BINARY_DIR}/apple-check\",
  \"warnings\": ${_warnings},
  \"architectures\": ${_architectures},
  \"objc_warnings\": ${_objc_warnings},
  \"cmake\": \"${CMAKE_COMMAND}\",
  \"simdjson_dir\": \"${simdjson_DIR}\",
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
  # The APPLE branch of the build itself, configured for Darwin with
  # stand-ins of Apple's tools: signing, linking and flags.
  add_test(NAME apple.macos_build_configures
    COMMAND Python3::Interpreter ${_apple}/check/configure_check.py ${_config})
  set_tests_properties(apple.macos_build_configures PROPERTIES TIMEOUT 300)
  # Our declarations against metadata of Apple's SDK, a pinned npm package
  # installed into the build tree when missing; skipped (77) outside CI when
  # the registry cannot be reached. The two share the installed package.
  add_test(NAME apple.declarations_match_sdk_metadata
    COMMAND Python3::Interpreter ${_apple}/check/sdk_oracle.py ${_config})
  add_test(NAME apple.sdk_metadata_check_catches_faults
    COMMAND Python3::Interpreter ${_apple}/check/sdk_oracle.py ${_config} --faults)
  set_tests_properties(apple.declarations_match_sdk_metadata apple.sdk_metadata_check_catches_faults
    PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK orvik_sdk_metadata)
endfunction()

if(NOT APPLE)
  return()
endif()

# Everything is compiled for the tool's deployment target, the lower one;
# what only the extension uses is compiled, and the extension linked, for
# its own (the last -mmacosx-version-min given counts).
add_compile_options(-mmacosx-version-min=${ORVIK_TOOL_MACOS_MINIMUM})
add_link_options(-mmacosx-version-min=${ORVIK_TOOL_MACOS_MINIMUM})
add_compile_options($<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc>)
foreach(_warning IN LISTS ORVIK_OBJC_WARNINGS)
  add_compile_options($<$<COMPILE_LANGUAGE:OBJCXX>:${_warning}>)
endforeach()

function(orvik_macos_minimum target version)
  target_compile_options(${target} PRIVATE -mmacosx-version-min=${version})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -mmacosx-version-min=${version})
  endif()
endfunction()
