#!/usr/bin/env python3
"""Compiles the macOS bridges on a machine without Apple's SDK.

Every Objective-C++ file of platform/apple is compiled to an object file by
clang as Objective-C++ (ARC, blocks, C++23, libc++, the project's warnings as
errors, and the Objective-C warnings a macOS build adds) against
platform/apple/sdk, our declarations of the Apple APIs the bridges use. Each
file is compiled for the deployment target of the deliverable it goes into
with a real Apple target triple, once for each architecture of macOS
(arm64-apple-macos12 and x86_64-apple-macos12 for the tool's files, ...14 for
the extension's; apple_target.py says how the triple is reached here). So
clang checks what a Mac's would: that every selector is declared, that
blocks have the parameters the API gives them, that protocols are
implemented in full and methods match their declarations
(-Wmethod-signatures), ARC's ownership rules, and availability: a newer API
outside an `if (@available(...))` branch and a deprecated one from its
deprecating version on are errors.

One thing clang does not check on its own: an optional protocol method
implemented under a misspelt selector is just one more method. So every
method that a bridge's Objective-C class implements of an optional protocol
method must be declared in the class's own @interface too (a misspelt or
missing implementation is then "method definition not found"), and every
method that the class's @interface declares or its @implementation defines
must be one that an adopted protocol or the superclass declares, or one of
the class's own initialisers (init...). The check reads each class from
clang's syntax tree.

Usage:
  compile_check.py CONFIG            compile every bridge; fail on any error
  compile_check.py CONFIG --faults   put known faults into copies of the
                                     bridges and of the declarations, one at
                                     a time, and fail unless each is rejected
                                     with the expected diagnostic, and unless
                                     each known right use still compiles

CONFIG is the JSON file that the build writes (cmake/MacOS.cmake).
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

import apple_target


def load(config_path):
    with open(config_path, encoding="utf-8") as f:
        return json.load(f)


def compile_arguments(config, source_root, sdk, arch, minimum):
    return apple_target.command(config["compiler"], sdk, arch, minimum, [
        *config["warnings"],
        "-I",
        str(source_root),
        "-I",
        config["generated"],
    ])


def compile_one(config, source_root, sdk, source, minimum, output, arch="arm64"):
    """Runs clang on one file; gives (returncode, diagnostics)."""
    command = compile_arguments(config, source_root, sdk, arch, minimum) + ["-c", str(source), "-o", str(output)]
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


# The declarations the bridges' classes can lean on: every protocol and class
# of platform/apple/sdk with its methods, read once from clang's syntax tree
# of a file that includes all of the headers.
SDK_HEADERS = [
    "Foundation/Foundation.h",
    "AppKit/AppKit.h",
    "FileProvider/FileProvider.h",
    "UniformTypeIdentifiers/UniformTypeIdentifiers.h",
    "Security/Security.h",
    "dispatch/dispatch.h",
]


def method_key(method):
    return ("+" if not method.get("instance", True) else "-") + method["name"]


_TEXTS = {}


def declared_optional(protocol, method):
    """Whether the protocol declares the method under @optional.

    clang's syntax tree does not say; the declaration's text does: the last
    @optional or @required before the method inside the protocol decides.
    """
    begin = protocol.get("range", {}).get("begin", {})
    at = method.get("loc", {})
    begin = begin.get("expansionLoc", begin)
    at = at.get("expansionLoc", at)
    path = at.get("_file")
    if path is None or begin.get("_file") != path:
        return False
    if path not in _TEXTS:
        _TEXTS[path] = pathlib.Path(path).read_bytes().decode("utf-8", "replace")
    text = _TEXTS[path][begin["offset"]:at["offset"]]
    return text.rfind("@optional") > text.rfind("@required")


def objc_containers(documents):
    """Protocols and interfaces of the syntax tree: name -> kind, methods, links."""
    found = {}

    def visit(node):
        kind = node.get("kind")
        if kind in ("ObjCProtocolDecl", "ObjCInterfaceDecl", "ObjCCategoryDecl", "ObjCImplementationDecl"):
            name = node.get("name", "")
            if kind == "ObjCCategoryDecl":
                name = node.get("interface", {}).get("name", "")
            entry = found.setdefault((kind if kind != "ObjCCategoryDecl" else "ObjCInterfaceDecl", name),
                                     {"methods": {}, "optional": set(), "protocols": set(), "super": None,
                                      "loc": node.get("loc", {})})
            for protocol in node.get("protocols", []):
                entry["protocols"].add(protocol["name"])
            if node.get("super", {}).get("name"):
                entry["super"] = node["super"]["name"]
            for child in node.get("inner", []):
                if child.get("kind") == "ObjCMethodDecl":
                    entry["methods"][method_key(child)] = child
                    if kind == "ObjCProtocolDecl" and declared_optional(node, child):
                        entry["optional"].add(method_key(child))
                elif child.get("kind") == "ObjCPropertyDecl":
                    # A property declares its getter (and setter) by name.
                    getter = child.get("getter", {}).get("name", child.get("name"))
                    key = ("+" if child.get("class") else "-") + getter
                    entry["methods"].setdefault(key, {"name": getter, "kind": "ObjCMethodDecl"})
                    if child.get("control") == "optional":
                        entry["optional"].add(key)
                    if not child.get("readonly"):
                        setter = child.get("setter", {}).get("name")
                        if setter is None:
                            setter = "set" + child["name"][0].upper() + child["name"][1:] + ":"
                        skey = ("+" if child.get("class") else "-") + setter
                        entry["methods"].setdefault(skey, {"name": setter, "kind": "ObjCMethodDecl"})
        for child in node.get("inner", []) if kind not in ("ObjCProtocolDecl", "ObjCInterfaceDecl") else []:
            visit(child)

    for document in documents:
        apple_target.resolve_files(document)
        visit(document)
    return found


def sdk_containers(config, root, sdk):
    with tempfile.TemporaryDirectory(prefix="orvik-sdk-") as temp:
        source = pathlib.Path(temp) / "all.mm"
        source.write_text("".join(f"#include <{header}>\n" for header in SDK_HEADERS), encoding="utf-8")
        command = compile_arguments(config, root, sdk, "arm64", "14.0") + [
            "-fsyntax-only", "-Xclang", "-ast-dump=json", str(source)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError(f"the declarations do not compile on their own:\n{done.stderr}")
        return objc_containers(apple_target.ast_documents(done.stdout))


def platform_methods(sdk, name, kind):
    """Every method that the protocol or class `name` declares or inherits."""
    methods = set()
    seen = set()

    def collect(kind, name):
        if (kind, name) in seen:
            return
        seen.add((kind, name))
        entry = sdk.get((kind, name))
        if entry is None:
            return
        methods.update(entry["methods"])
        for protocol in entry["protocols"]:
            collect("ObjCProtocolDecl", protocol)
        if entry["super"]:
            collect("ObjCInterfaceDecl", entry["super"])

    collect(kind, name)
    return methods


def optional_methods(sdk, protocols):
    optional = set()
    for protocol in protocols:
        entry = sdk.get(("ObjCProtocolDecl", protocol))
        if entry is not None:
            optional |= entry["optional"]
            optional |= optional_methods(sdk, entry["protocols"])
    return optional


def class_problems(config, root, sdk_path, sdk, source, minimum):
    """The rule for the bridges' own classes (see the module's comment)."""
    command = compile_arguments(config, root, sdk_path, "arm64", minimum) + [
        "-fsyntax-only", "-Xclang", "-ast-dump=json", "-Xclang", "-ast-dump-filter", "-Xclang", "Orvik",
        str(source)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        return []  # the compile itself reports it
    own = objc_containers(apple_target.ast_documents(done.stdout))
    problems = []
    for (kind, name), interface in sorted(own.items()):
        if kind != "ObjCInterfaceDecl":
            continue
        implementation = own.get(("ObjCImplementationDecl", name), {"methods": {}})
        inherited = set()
        for protocol in interface["protocols"]:
            inherited |= platform_methods(sdk, protocol, "ObjCProtocolDecl")
        if interface["super"]:
            inherited |= platform_methods(sdk, interface["super"], "ObjCInterfaceDecl")
        optional = optional_methods(sdk, interface["protocols"])
        declared = set(interface["methods"])
        for key in sorted(declared):
            if key not in inherited and not key[1:].startswith("init"):
                problems.append(f"{source.name}: {name} declares '{key[1:]}', which no protocol it adopts "
                                f"and not its superclass declares (a misspelt selector?)")
        for key in sorted(implementation["methods"]):
            if key not in inherited and key not in declared:
                problems.append(f"{source.name}: {name} implements '{key[1:]}', which no protocol it adopts, "
                                f"not its superclass and not its own @interface declares (a misspelt selector?)")
            elif key in optional and key not in declared:
                problems.append(f"{source.name}: {name} implements the optional '{key[1:]}' without declaring it "
                                f"in its own @interface, where a misspelt implementation would be an error")
    return problems


def check_all(config):
    root = pathlib.Path(config["source_root"])
    sdk_path = root / "platform" / "apple" / "sdk"
    scratch = pathlib.Path(config["scratch"]) / "objects"
    scratch.mkdir(parents=True, exist_ok=True)
    listed, problems = bridge_sources(config)
    for problem in problems:
        print(f"FAIL: {problem}")
    try:
        sdk = sdk_containers(config, root, sdk_path)
    except (RuntimeError, apple_target.TargetError) as failure:
        print(f"FAIL: {failure}")
        return 1

    def run(item):
        source, group, arch = item
        target = apple_target.triple(arch, group["minimum"])
        output = scratch / f"{pathlib.Path(source).stem}.{arch}.o"
        if output.exists():
            output.unlink()
        code, diagnostics = compile_one(config, root, sdk_path, root / source, group["minimum"], output, arch)
        if code != 0 or not output.is_file() or output.stat().st_size == 0:
            return f"FAIL: {source} ({target}, {group['name']})\n{diagnostics}"
        if arch != config["architectures"][0]:
            return f"ok: {source} ({target}, {group['name']})"
        found = class_problems(config, root, sdk_path, sdk, root / source, group["minimum"])
        if found:
            return "\n".join(f"FAIL: {problem}" for problem in found)
        return f"ok: {source} ({target}, {group['name']})"

    work = [(source, group, arch) for source, group in sorted(listed.items()) for arch in config["architectures"]]
    failed = bool(problems)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for line in pool.map(run, work):
            failed = failed or line.startswith("FAIL")
            print(line)
    return 1 if failed else 0


# Faults put in on purpose. Each names the file it changes (a bridge, or a
# header of the declarations), the text it replaces, exactly once, with what
# (more such changes under "also"), the bridge that is then compiled, the
# deployment target, and what the check must say about it: clang, or the
# rule for the bridges' classes.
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
        "expect": r"cannot initialize a parameter of type 'void \(\^ _Nonnull\)\(NSURL \* _Nonnull __strong, "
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
        "find": "- (void)signalErrorResolved:(NSError*)error\n          completionHandler:(void (^)(NSError* _Nullable error))completionHandler ORVIK_SDK_MACOS(11.0);\n",
        "replace": "",
        "compile": "platform/apple/apple_file_provider_manager.mm",
        "minimum": "12.0",
        "expect": r"declares the selector 'signalErrorResolved:completionHandler:'",
    },
    {
        "why": "a function whose declaration is missing",
        "change": "platform/apple/sdk/Security/Security.h",
        "find": "OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef _Nullable requirement)\n    ORVIK_SDK_MACOS(10.0);\n",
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
        "expect": r"'contentPolicy' is only available on macOS 13\.0 or newer",
    },
    {
        "why": "a code newer than the deployment target, named outside an @available check",
        "change": "platform/apple/apple_error.mm",
        "find": "static_assert(orvik::NSFileProviderErrorDomainDisabled == -2011);",
        "replace": "static_assert(orvik::NSFileProviderErrorDomainDisabled == ::NSFileProviderErrorDomainDisabled);",
        "compile": "platform/apple/apple_error.mm",
        "minimum": "12.0",
        "expect": r"'NSFileProviderErrorDomainDisabled' is only available on macOS 13\.0 or newer",
    },
    {
        "why": "a macOS 13 code behind an @available check of macOS 12.3",
        "change": "platform/apple/apple_error.mm",
        "find": "namespace orvik::apple {\nnamespace {",
        "replace": "bool orvikDomainDisabled(NSError* error) {\n"
                   "  if (@available(macOS 12.3, *)) return error.code == NSFileProviderErrorDomainDisabled;\n"
                   "  return false;\n}\n\nnamespace orvik::apple {\nnamespace {",
        "compile": "platform/apple/apple_error.mm",
        "minimum": "12.0",
        "expect": r"'NSFileProviderErrorDomainDisabled' is only available on macOS 13\.0 or newer",
    },
    {
        "why": "a capability deprecated in macOS 13 named in a file for macOS 14",
        "change": "platform/apple/apple_item.mm",
        "find": "static_assert(orvik::NSFileProviderItemCapabilitiesAllowsEvicting == 1u << 6);",
        "replace": "static_assert(orvik::NSFileProviderItemCapabilitiesAllowsEvicting == "
                   "::NSFileProviderItemCapabilitiesAllowsEvicting);",
        "compile": "platform/apple/apple_item.mm",
        "minimum": "14.0",
        "expect": r"'NSFileProviderItemCapabilitiesAllowsEvicting' is deprecated: first deprecated in macOS 13\.0",
    },
    {
        "why": "a code that only the newest SDKs declare, named even behind @available",
        "change": "platform/apple/apple_error.mm",
        "find": "namespace orvik::apple {\nnamespace {",
        "replace": "bool orvikConflicting(NSError* error) {\n"
                   "  if (@available(macOS 26.0, *)) return error.code == "
                   "NSFileProviderErrorLocalVersionConflictingWithServer;\n"
                   "  return false;\n}\n\nnamespace orvik::apple {\nnamespace {",
        "compile": "platform/apple/apple_error.mm",
        "minimum": "14.0",
        "expect": r"'NSFileProviderErrorLocalVersionConflictingWithServer' is unavailable: only the macOS 26\.0 SDK",
    },
    {
        "why": "an optional protocol method implemented under a misspelt selector",
        "change": "platform/apple/apple_enumeration.mm",
        "find": "- (void)currentSyncAnchorWithCompletionHandler:(void (^)(_Nullable NSFileProviderSyncAnchor "
                "currentAnchor))\n                                                   completionHandler {",
        "replace": "- (void)currentSyncAnchorWithCompletion:(void (^)(_Nullable NSFileProviderSyncAnchor "
                   "currentAnchor))\n                                                   completionHandler {",
        "compile": "platform/apple/apple_enumeration.mm",
        "minimum": "14.0",
        "expect": r"method definition for 'currentSyncAnchorWithCompletionHandler:' not found",
    },
    {
        "why": "an optional protocol method declared and implemented under a misspelt selector",
        "change": "platform/apple/apple_enumeration.mm",
        "find": "- (void)currentSyncAnchorWithCompletionHandler:(void (^)(_Nullable NSFileProviderSyncAnchor "
                "currentAnchor))\n                                                   completionHandler {",
        "replace": "- (void)currentSyncAnchorWithCompletion:(void (^)(_Nullable NSFileProviderSyncAnchor "
                   "currentAnchor))\n                                                   completionHandler {",
        "also": [{
            "find": "- (void)currentSyncAnchorWithCompletionHandler:(void (^)(_Nullable NSFileProviderSyncAnchor "
                    "currentAnchor))\n                                                   completionHandler;",
            "replace": "- (void)currentSyncAnchorWithCompletion:(void (^)(_Nullable NSFileProviderSyncAnchor "
                       "currentAnchor))\n                                                   completionHandler;",
        }],
        "compile": "platform/apple/apple_enumeration.mm",
        "minimum": "14.0",
        "expect": r"OrvikFileProviderEnumerator declares 'currentSyncAnchorWithCompletion:', which no protocol",
    },
    {
        "why": "an optional protocol method implemented without its declaration in the class",
        "change": "platform/apple/apple_enumeration.mm",
        "find": "- (void)currentSyncAnchorWithCompletionHandler:(void (^)(_Nullable NSFileProviderSyncAnchor "
                "currentAnchor))\n                                                   completionHandler;\n",
        "replace": "",
        "compile": "platform/apple/apple_enumeration.mm",
        "minimum": "14.0",
        "expect": r"implements the optional 'currentSyncAnchorWithCompletionHandler:' without declaring it",
    },
    {
        "why": "an optional protocol method implemented with a parameter of the wrong protocol",
        "change": "platform/apple/apple_enumeration.mm",
        "find": "- (void)enumerateChangesForObserver:(id<NSFileProviderChangeObserver>)observer\n"
                "                     fromSyncAnchor:(NSFileProviderSyncAnchor)syncAnchor {",
        "replace": "- (void)enumerateChangesForObserver:(id<NSFileProviderEnumerationObserver>)observer\n"
                   "                     fromSyncAnchor:(NSFileProviderSyncAnchor)syncAnchor {",
        "compile": "platform/apple/apple_enumeration.mm",
        "minimum": "14.0",
        "expect": r"conflicting parameter types in implementation of 'enumerateChangesForObserver:fromSyncAnchor:'",
    },
    {
        "why": "an optional property's getter implemented under a misspelt name",
        "change": "platform/apple/apple_item.mm",
        "find": "- (nullable NSDate*)contentModificationDate {",
        "replace": "- (nullable NSDate*)contentModifiedDate {",
        "compile": "platform/apple/apple_item.mm",
        "minimum": "14.0",
        "expect": r"method definition for 'contentModificationDate' not found",
    },
]

# Right uses that the check must not reject, each put in as a fault is.
ACCEPTED = [
    {
        "why": "a macOS 13 code behind an @available check of macOS 13 in a file for macOS 12",
        "change": "platform/apple/apple_error.mm",
        "find": "namespace orvik::apple {\nnamespace {",
        "replace": "bool orvikDomainDisabled(NSError* error) {\n"
                   "  if (@available(macOS 13.0, *)) return error.code == NSFileProviderErrorDomainDisabled;\n"
                   "  return false;\n}\n\nnamespace orvik::apple {\nnamespace {",
        "compile": "platform/apple/apple_error.mm",
        "minimum": "12.0",
    },
    {
        "why": "a capability deprecated in macOS 13 named in a file for macOS 12",
        "change": "platform/apple/apple_error.mm",
        "find": "namespace orvik::apple {\nnamespace {",
        "replace": "static_assert(::NSFileProviderItemCapabilitiesAllowsEvicting == 1u << 6);\n\n"
                   "namespace orvik::apple {\nnamespace {",
        "compile": "platform/apple/apple_error.mm",
        "minimum": "12.0",
    },
]


def try_change(config, root, sdk, case, temp):
    """Compiles a copy of the tree with the case's changes; gives (problem, rejected, diagnostics)."""
    # A copy of what the compile reads: the bridges and the declarations.
    # The repository's own files stay as they are.
    copy = pathlib.Path(temp) / "tree"
    for folder in ("base", "json", "protocol", "platform"):
        shutil.copytree(root / folder, copy / folder)
    if case["change"] is not None:
        target = copy / case["change"]
        text = target.read_text(encoding="utf-8")
        for change in [case] + case.get("also", []):
            count = text.count(change["find"])
            if count != 1:
                return (f"the text to change occurs {count} times in {case['change']}; update the case to "
                        f"the file as it is now", False, "")
            text = text.replace(change["find"], change["replace"])
        target.write_text(text, encoding="utf-8")
    output = pathlib.Path(temp) / "case.o"
    copy_sdk = copy / "platform" / "apple" / "sdk"
    code, diagnostics = compile_one(config, copy, copy_sdk, copy / case["compile"], case["minimum"], output)
    if code != 0:
        return None, True, diagnostics
    problems = class_problems(config, copy, copy_sdk, sdk, copy / case["compile"], case["minimum"])
    return None, bool(problems), "\n".join(problems)


def check_faults(config):
    root = pathlib.Path(config["source_root"])
    sdk = sdk_containers(config, root, root / "platform" / "apple" / "sdk")

    def run(item):
        case, accepted = item
        with tempfile.TemporaryDirectory(prefix="orvik-fault-") as temp:
            problem, rejected, diagnostics = try_change(config, root, sdk, case, temp)
        if problem:
            return f"FAIL: {case['why']}: {problem}"
        if accepted:
            if rejected:
                return f"FAIL: {case['why']}: rejected, but it is right:\n{diagnostics}"
            return f"ok: {case['why']} compiles"
        if not rejected:
            return f"FAIL: {case['why']}: {case['compile']} still compiled"
        if not re.search(case["expect"], diagnostics):
            return f"FAIL: {case['why']}: rejected, but not with /{case['expect']}/:\n{diagnostics}"
        return f"ok: {case['why']} is rejected"

    failed = False
    cases = [(fault, False) for fault in FAULTS] + [(case, True) for case in ACCEPTED]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for line in pool.map(run, cases):
            failed = failed or line.startswith("FAIL")
            print(line)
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
