#!/usr/bin/env python3
"""Compiles the macOS bridges on a machine without Apple's SDK.

Every Objective-C++ file of platform/apple is compiled to an object file with
clang as Objective-C++ (ARC, blocks, the Apple runtime's ABI, C++23, the
project's warnings as errors, and libc++, the standard library of macOS) against platform/apple/sdk, our declarations of
the Apple APIs the bridges use. Each file is compiled for the deployment
target of the deliverable it goes into, so that an API newer than that target
is an error too. Clang then checks what a Mac would: that every selector is
declared, that blocks have the parameters the API gives them, that
protocols are implemented in full, and ARC's ownership rules.

Usage:
  compile_check.py CONFIG            compile every bridge; fail on any error
  compile_check.py CONFIG --faults   put known faults into copies of the
                                     bridges and of the declarations, one at
                                     a time, and fail unless clang rejects
                                     each one with the expected diagnostic

CONFIG is the JSON file that the build writes (cmake/AppleBundle.cmake).
"""

import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile


def load(config_path):
    with open(config_path, encoding="utf-8") as f:
        return json.load(f)


def minimum_define(version):
    major, minor = (version.split(".") + ["0"])[:2]
    return int(major) * 10000 + int(minor) * 100


def compile_one(config, source_root, sdk, source, minimum, output):
    """Runs clang on one file; gives (returncode, diagnostics)."""
    command = [
        config["compiler"],
        "-std=c++23",
        # The standard library of macOS builds.
        "-stdlib=libc++",
        "-x",
        "objective-c++",
        "-fobjc-arc",
        "-fblocks",
        "-fobjc-runtime=macosx-14.0",
        *config["warnings"],
        f"-DORVIK_SDK_MACOS_MIN={minimum_define(minimum)}",
        "-isystem",
        str(sdk),
        "-I",
        str(source_root),
        "-I",
        config["generated"],
        "-c",
        str(source),
        "-o",
        str(output),
    ]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    return done.returncode, done.stdout + done.stderr


def bridge_sources(config):
    """The bridges by group, after checking that every .mm is in exactly one."""
    root = pathlib.Path(config["source_root"])
    listed = {}
    problems = []
    for group in config["groups"]:
        for source in group["sources"]:
            if source in listed:
                problems.append(f"{source} is listed for both {listed[source]['name']} and {group['name']}")
            listed[source] = group
            if not (root / source).is_file():
                problems.append(f"{source} is listed but does not exist")
    on_disk = sorted(str(p.relative_to(root)) for p in (root / "platform" / "apple").glob("*.mm"))
    for source in on_disk:
        if source not in listed:
            problems.append(f"{source} is in no list of platform/CMakeLists.txt, so no build compiles it")
    return listed, problems


def check_all(config):
    root = pathlib.Path(config["source_root"])
    sdk = root / "platform" / "apple" / "sdk"
    scratch = pathlib.Path(config["scratch"]) / "objects"
    scratch.mkdir(parents=True, exist_ok=True)
    listed, problems = bridge_sources(config)
    for problem in problems:
        print(f"FAIL: {problem}")

    def run(item):
        source, group = item
        output = scratch / (pathlib.Path(source).stem + ".o")
        if output.exists():
            output.unlink()
        code, diagnostics = compile_one(config, root, sdk, root / source, group["minimum"], output)
        return source, group, code, diagnostics, output

    failed = bool(problems)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for source, group, code, diagnostics, output in pool.map(run, sorted(listed.items())):
            if code != 0 or not output.is_file() or output.stat().st_size == 0:
                failed = True
                print(f"FAIL: {source} (macOS {group['minimum']}, {group['name']})\n{diagnostics}")
            else:
                print(f"ok: {source} (macOS {group['minimum']}, {group['name']})")
    return 1 if failed else 0


# Faults put in on purpose. Each names the file it changes (a bridge, or a
# header of the declarations), the text it replaces, exactly once, with what,
# the bridge that is then compiled, the deployment target, and what clang must
# say about it.
FAULTS = [
    {
        "why": "a misspelt selector",
        "change": "platform/apple/apple_applications.mm",
        "find": "[configuration setAddsToRecentItems:NO];",
        "replace": "[configuration setAddToRecentItems:NO];",
        "compile": "platform/apple/apple_applications.mm",
        "minimum": "12.0",
        "expect": r"declares the selector 'setAddToRecentItems:'",
    },
    {
        "why": "a misspelt selector of a multi-part message",
        "change": "platform/apple/apple_file_provider_manager.mm",
        "find": "[manager_ signalErrorResolved:platformError(error)\n                completionHandler:",
        "replace": "[manager_ signalErrorResolved:platformError(error)\n                completion:",
        "compile": "platform/apple/apple_file_provider_manager.mm",
        "minimum": "12.0",
        "expect": r"selector 'signalErrorResolved:completion:'",
    },
    {
        "why": "a completion block whose parameters are swapped",
        "change": "platform/apple/apple_file_provider_manager.mm",
        "find": "^(NSURL* _Nullable preservedUserDataURL, NSError* _Nullable failure) {",
        "replace": "^(NSError* _Nullable failure, NSURL* _Nullable preservedUserDataURL) {",
        "compile": "platform/apple/apple_file_provider_manager.mm",
        "minimum": "12.0",
        "expect": r"cannot initialize a parameter of type 'void \(\^ _Nonnull\)\(NSURL \* _Nullable __strong, "
                  r"NSError \* _Nullable __strong\)' with an rvalue of type 'void \(\^\)\(NSError",
    },
    {
        "why": "a completion block with a parameter too many",
        "change": "platform/apple/apple_enumeration.mm",
        "find": "_enumerator->currentSyncAnchor([completionHandler](std::optional<orvik::FileProviderSyncAnchor> anchor) {\n    completionHandler(anchor ? orvik::apple::platformData(*anchor) : nil);",
        "replace": "_enumerator->currentSyncAnchor([completionHandler](std::optional<orvik::FileProviderSyncAnchor> anchor) {\n    completionHandler(anchor ? orvik::apple::platformData(*anchor) : nil, YES);",
        "compile": "platform/apple/apple_enumeration.mm",
        "minimum": "14.0",
        "expect": r"too many arguments to block call",
    },
    {
        "why": "a protocol method implemented with the wrong block type",
        "change": "platform/apple/apple_extension_main.mm",
        "find": "                      completionHandler:(void (^)(NSError* _Nullable error))completionHandler {",
        "replace": "                      completionHandler:(void (^)(NSError* _Nullable error, BOOL done))completionHandler {",
        "compile": "platform/apple/apple_extension_main.mm",
        "minimum": "14.0",
        "expect": r"conflicting parameter types in implementation of 'deleteItemWithIdentifier",
    },
    {
        "why": "a required protocol method left out",
        "change": "platform/apple/apple_extension_main.mm",
        "find": "- (void)invalidate {\n  _extension->invalidate();\n}\n",
        "replace": "",
        "compile": "platform/apple/apple_extension_main.mm",
        "minimum": "14.0",
        "expect": r"method 'invalidate' in protocol 'NSFileProviderReplicatedExtension' not implemented",
    },
    {
        "why": "a method whose declaration is missing",
        "change": "platform/apple/sdk/FileProvider/FileProvider.h",
        "find": "- (void)signalErrorResolved:(NSError*)error\n          completionHandler:(void (^)(NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11, 0);\n",
        "replace": "",
        "compile": "platform/apple/apple_file_provider_manager.mm",
        "minimum": "12.0",
        "expect": r"declares the selector 'signalErrorResolved:completionHandler:'",
    },
    {
        "why": "a function whose declaration is missing",
        "change": "platform/apple/sdk/Security/Security.h",
        "find": "OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef _Nullable requirement)\n    ORVIK_SDK_MACOS(10, 0);\n",
        "replace": "",
        "compile": "platform/apple/apple_code_signing.mm",
        "minimum": "12.0",
        "expect": r"undeclared identifier 'SecCodeCheckValidity'",
    },
    {
        "why": "an argument of the wrong class",
        "change": "platform/apple/apple_group_container.mm",
        "find": "containerURLForSecurityApplicationGroupIdentifier:platformString(group)]",
        "replace": "containerURLForSecurityApplicationGroupIdentifier:platformFileURL(group)]",
        "compile": "platform/apple/apple_group_container.mm",
        "minimum": "14.0",
        "expect": r"cannot initialize a parameter of type 'NSString \* _Nonnull' with an rvalue of type 'NSURL \*",
    },
    {
        "why": "an object handed to CoreFoundation without a bridged cast",
        "change": "platform/apple/apple_code_signing.mm",
        "find": "(__bridge CFDictionaryRef)attributes",
        "replace": "(CFDictionaryRef)attributes",
        "compile": "platform/apple/apple_code_signing.mm",
        "minimum": "12.0",
        "expect": r"requires a bridged cast",
    },
    {
        "why": "a macOS 13 API in a file compiled for the tool's macOS 12",
        "change": None,
        "compile": "platform/apple/apple_item.mm",
        "minimum": "12.0",
        "expect": r"'contentPolicy' is unavailable: introduced in macOS 13\.0",
    },
]


def check_faults(config):
    root = pathlib.Path(config["source_root"])
    failed = False
    for fault in FAULTS:
        with tempfile.TemporaryDirectory(prefix="orvik-fault-") as temp:
            # A copy of what the compile reads: the bridges and the
            # declarations. The repository's own files stay as they are.
            copy = pathlib.Path(temp) / "tree"
            shutil.copytree(root / "platform", copy / "platform")
            shutil.copytree(root / "protocol", copy / "protocol")
            if fault["change"] is not None:
                target = copy / fault["change"]
                text = target.read_text(encoding="utf-8")
                count = text.count(fault["find"])
                if count != 1:
                    failed = True
                    print(f"FAIL: {fault['why']}: the text to change occurs {count} times in "
                          f"{fault['change']}; update the fault to the file as it is now")
                    continue
                target.write_text(text.replace(fault["find"], fault["replace"]), encoding="utf-8")
            output = pathlib.Path(temp) / "fault.o"
            code, diagnostics = compile_one(config, copy, copy / "platform" / "apple" / "sdk",
                                            copy / fault["compile"], fault["minimum"], output)
            if code == 0:
                failed = True
                print(f"FAIL: {fault['why']}: {fault['compile']} still compiled")
            elif not re.search(fault["expect"], diagnostics):
                failed = True
                print(f"FAIL: {fault['why']}: rejected, but not with /{fault['expect']}/:\n{diagnostics}")
            else:
                print(f"ok: {fault['why']} is rejected")
    return 1 if failed else 0


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != "--faults"):
        print(__doc__)
        return 2
    config = load(argv[1])
    if len(argv) == 3:
        return check_faults(config)
    return check_all(config)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
