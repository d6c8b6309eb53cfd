#!/usr/bin/env python3
"""Configures the macOS build on a machine that is not a Mac.

The build's APPLE branch (cmake/MacOS.cmake, cmake/Bundle.cmake,
platform/CMakeLists.txt) is otherwise read only by a Mac. This check runs
CMake on it with a toolchain file that names Darwin and clang 19 for an Apple
target, with stand-ins of the Apple tools that CMake looks for (they are
never run: nothing is built), and reads the Ninja file it generates: the
configure must succeed, and the commands must be what a release needs:

  - both bundles signed by codesign under their identifiers, with their
    entitlements, the hardened runtime and a secure timestamp, or
    --timestamp=none with ORVIK_CODESIGN_TIMESTAMP=OFF;
  - the tool linked with the Security framework and CoreFoundation, the
    extension with FileProvider, AppKit and UniformTypeIdentifiers;
  - the Objective-C++ bridges compiled with the Objective-C warnings the
    compile check uses, and the extension's for macOS 14.

Usage: configure_check.py CONFIG (the JSON file that cmake/MacOS.cmake writes)
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

TOOLS = ["install_name_tool", "otool", "lipo", "codesign"]


def configure(config, build, timestamp):
    stubs = build / "stand-ins"
    stubs.mkdir(parents=True, exist_ok=True)
    for tool in TOOLS:
        path = stubs / tool
        path.write_text("#!/bin/sh\nexit 0\n", encoding="utf-8")
        path.chmod(0o755)
    toolchain = build / "darwin.cmake"
    toolchain.write_text(
        "set(CMAKE_SYSTEM_NAME Darwin)\n"
        f"set(CMAKE_CXX_COMPILER {config['compiler']})\n"
        f"set(CMAKE_OBJCXX_COMPILER {config['compiler']})\n"
        "set(CMAKE_CXX_COMPILER_TARGET arm64-apple-macos12)\n"
        "set(CMAKE_OBJCXX_COMPILER_TARGET arm64-apple-macos12)\n"
        # Nothing is compiled or linked here, so the compilers are not tried.
        "set(CMAKE_CXX_COMPILER_WORKS 1)\n"
        "set(CMAKE_OBJCXX_COMPILER_WORKS 1)\n",
        encoding="utf-8")
    command = [
        config["cmake"], "-S", config["source_root"], "-B", str(build / "tree"), "-G", "Ninja",
        f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
        f"-DCMAKE_INSTALL_NAME_TOOL={stubs / 'install_name_tool'}",
        f"-Dsimdjson_DIR={config['simdjson_dir']}",
        # Threads on Darwin are in the C library; the probe would have to link.
        "-DCMAKE_HAVE_LIBC_PTHREAD=1",
        "-DORVIK_TEAM_ID=ABCDE12345",
        "-DORVIK_CODESIGN_IDENTITY=Developer ID Application: Check (ABCDE12345)",
        f"-DORVIK_CODESIGN_TIMESTAMP={'ON' if timestamp else 'OFF'}",
    ]
    environment = dict(os.environ, PATH=f"{stubs}{os.pathsep}{os.environ.get('PATH', '')}")
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, env=environment)
    return done.returncode, done.stdout + done.stderr, build / "tree" / "build.ninja"


def link_line(ninja, binary):
    """The libraries of the link step that makes binary, from the Ninja file."""
    block = re.search(r"^build \S*" + re.escape(binary) + r": \S*LINKER.*?(?=^build |\Z)", ninja, re.M | re.S)
    if block is None:
        return "(no link step)"
    libraries = re.search(r"^\s+LINK_LIBRARIES = (.*)$", block.group(0), re.M)
    return libraries.group(1) if libraries else ""


def check(config):
    scratch = pathlib.Path(config["scratch"]) / "macos-configure"
    failures = []
    for timestamp in (True, False):
        build = scratch / ("timestamp" if timestamp else "no-timestamp")
        shutil.rmtree(build, ignore_errors=True)
        code, said, ninja = configure(config, build, timestamp)
        if code != 0 or not ninja.is_file():
            failures.append(f"the macOS build does not configure (timestamp {timestamp}):\n{said}")
            continue
        text = ninja.read_text(encoding="utf-8")
        stamp = "--timestamp" if timestamp else "--timestamp=none"
        for identifier, entitlements, signed in (
                ("com.zolvane.orvik.fileprovider", "OrvikFileProvider.entitlements", "OrvikFileProvider.appex"),
                ("com.zolvane.orvik.files", "orvik-files.entitlements", "MacOS/orvik-files")):
            pattern = (r"codesign --force --sign \S.*? --options=runtime " + re.escape(stamp) +
                       r" --identifier " + re.escape(identifier) + r" --entitlements \S*" +
                       re.escape(entitlements) + r" \S*" + re.escape(signed))
            if not re.search(pattern, text):
                failures.append(f"{identifier} is not signed with {stamp} as a release needs (/{pattern}/)")
        if not timestamp:
            continue
        for binary, frameworks in (("MacOS/orvik-files", ("Foundation", "Security", "CoreFoundation")),
                                   ("OrvikFileProvider.appex/Contents/MacOS/OrvikFileProvider",
                                    ("Foundation", "FileProvider", "AppKit", "UniformTypeIdentifiers"))):
            line = link_line(text, binary)
            for framework in frameworks:
                if f"-framework {framework}" not in line:
                    failures.append(f"{binary} is not linked with the {framework} framework: {line}")
        for warning in config["objc_warnings"]:
            if warning not in text:
                failures.append(f"the bridges are not compiled with {warning}")
        if "-mmacosx-version-min=14.0" not in text:
            failures.append("nothing is compiled for the extension's macOS 14")
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print("ok: the macOS build configures, signs with and without a timestamp, and links what it calls")
    return 1 if failures else 0


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        return check(json.load(f))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
