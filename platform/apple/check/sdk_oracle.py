#!/usr/bin/env python3
"""Holds our declarations of the Apple APIs against metadata of Apple's SDK.

platform/apple/sdk is written by hand from Apple's reference pages, which
show Swift first and the Objective-C selector, not the headers. The
NativeScript project publishes TypeScript declarations generated from the
headers of Apple's iOS SDK (the npm package @nativescript/types-ios), and
FileProvider, Foundation, UniformTypeIdentifiers, Dispatch and CoreFoundation
are the same frameworks on iOS and macOS. So this test installs that package
at a pinned version into the build tree (never into the sources: nothing of
it is kept, copied or committed) and compares every declaration of ours that
iOS also has:

  - classes and protocols: their superclass and adopted protocols, and each
    method and property: the selector (as the metadata spells it: the
    selector's parts joined, each after the first capitalised), class or
    instance, optional or required in a protocol, the number of arguments,
    and the types of the arguments and, for blocks, of each block's
    parameters (a class, a protocol, a string, a number, a boolean, a
    pointer, a block, and whether it may be nil), and a property's type and
    whether it is read-only;
  - enumerations and option sets: each constant's value;
  - constants and functions: the name, the type, the arguments.

A declaration found in the metadata with anything different fails the test.
So does a declaration found neither there nor in MACOS_ONLY below, the
declarations that only macOS has (the AppKit workspace, NSTask, the Security
framework's code-signing services, the Darwin additions to <sys/un.h>, and
the file-provider calls iOS lacks), each with its reference page, which must
be the page that the declaration itself names. Every declaration of ours
must name its reference page in the comment above it (or say that no page
exists and why).

Where the registry cannot be reached the test fails when it runs in CI
(CI=true) and is skipped elsewhere, saying why.

Usage:
  sdk_oracle.py CONFIG            compare; fail on any difference
  sdk_oracle.py CONFIG --faults   put known mistakes into a copy of the
                                  declarations, one at a time, and fail
                                  unless the comparison finds each

CONFIG is the JSON file that the build writes (cmake/MacOS.cmake).
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import apple_target
import compile_check

PACKAGE = "@nativescript/types-ios"
VERSION = "9.1.2"
# What ctest reads as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77

# Declarations that only macOS has, with their reference pages. A member is
# named as Class.selector (or Protocol.selector).
MACOS_ONLY = {
    # AppKit: the workspace and its configurable launch of an application.
    "NSRunningApplication": "https://developer.apple.com/documentation/appkit/nsrunningapplication",
    "NSWorkspaceOpenConfiguration": "https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration",
    "NSWorkspaceOpenConfiguration.configuration":
        "https://developer.apple.com/documentation/appkit/nsworkspaceopenconfiguration/configuration",
    "NSWorkspaceOpenConfiguration.activates":
        "https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/activates",
    "NSWorkspaceOpenConfiguration.hides":
        "https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/hides",
    "NSWorkspaceOpenConfiguration.addsToRecentItems":
        "https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/addstorecentitems",
    "NSWorkspaceOpenConfiguration.arguments":
        "https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/arguments",
    "NSWorkspace": "https://developer.apple.com/documentation/appkit/nsworkspace",
    "NSWorkspace.sharedWorkspace": "https://developer.apple.com/documentation/appkit/nsworkspace/shared",
    "NSWorkspace.openApplicationAtURL:configuration:completionHandler:":
        "https://developer.apple.com/documentation/appkit/nsworkspace/openapplication(at:configuration:completionhandler:)",
    # Foundation's child processes (Process in Swift).
    "NSTask": "https://developer.apple.com/documentation/foundation/process",
    "NSTask.init": "https://developer.apple.com/documentation/foundation/process/init()",
    "NSTask.executableURL": "https://developer.apple.com/documentation/foundation/process/executableurl",
    "NSTask.arguments": "https://developer.apple.com/documentation/foundation/process/arguments",
    "NSTask.standardInput": "https://developer.apple.com/documentation/foundation/process/standardinput",
    "NSTask.standardOutput": "https://developer.apple.com/documentation/foundation/process/standardoutput",
    "NSTask.standardError": "https://developer.apple.com/documentation/foundation/process/standarderror",
    "NSTask.launchAndReturnError:": "https://developer.apple.com/documentation/foundation/process/run()",
    "NSTask.waitUntilExit": "https://developer.apple.com/documentation/foundation/process/waituntilexit()",
    # The Darwin additions to <sys/un.h>, which no reference page documents.
    "SOL_LOCAL": "none",
    "LOCAL_PEERTOKEN": "none",
    # The Security framework's code-signing services.
    "SecCodeRef": "https://developer.apple.com/documentation/security/seccode",
    "SecRequirementRef": "https://developer.apple.com/documentation/security/secrequirement",
    "SecCSFlags": "https://developer.apple.com/documentation/security/seccsflags",
    "kSecCSDefaultFlags": "https://developer.apple.com/documentation/security/seccsflags/kseccsdefaultflags",
    "kSecGuestAttributeAudit": "https://developer.apple.com/documentation/security/ksecguestattributeaudit",
    "SecCodeCopyGuestWithAttributes":
        "https://developer.apple.com/documentation/security/seccodecopyguestwithattributes(_:_:_:_:)",
    "SecRequirementCreateWithString":
        "https://developer.apple.com/documentation/security/secrequirementcreatewithstring(_:_:_:)",
    "SecCodeCheckValidity": "https://developer.apple.com/documentation/security/seccodecheckvalidity(_:_:_:)",
}

# Macros of ours that are the language's or the compiler's spelling (the
# Boolean literals, nil, nullability regions, initialiser marks) or a
# constant of a C header that the metadata leaves out: it has no place for
# either, so they are only listed, each with its page above it.
MACROS = {"YES", "NO", "nil", "NS_ASSUME_NONNULL_BEGIN", "NS_ASSUME_NONNULL_END", "NS_DESIGNATED_INITIALIZER",
          "NS_UNAVAILABLE", "DISPATCH_TIME_NOW"}

# Type names of ours that the metadata spells out as what they stand for
# (a typedef of NSString is `string` there, one of NSData `NSData`), so that
# it has no declaration of its own to compare: each use of one is compared
# where a method, a property or a constant names it.
SPELT_OUT = {
    "BOOL", "NSInteger", "NSUInteger", "NSTimeInterval", "NSErrorDomain", "NSErrorUserInfoKey",
    "NSFileAttributeKey", "NSStringEncoding", "NSFileProviderItemIdentifier", "NSFileProviderDomainIdentifier",
    "NSFileProviderPage", "NSFileProviderSyncAnchor", "CFTypeRef", "CFStringRef", "CFDictionaryRef", "OSStatus",
    "dispatch_queue_t", "dispatch_queue_global_t", "dispatch_semaphore_t", "dispatch_block_t", "dispatch_time_t",
    "NSFileProviderItemCapabilities", "NSFileProviderItemFields", "NSFileProviderCreateItemOptions",
    "NSFileProviderModifyItemOptions", "NSFileProviderDeleteItemOptions", "NSISO8601DateFormatOptions",
}

# Names the metadata gives a declaration of ours under another name.
RENAMED = {
    "NSObject": "NSObjectProtocol",  # the protocol; the class keeps its name
}

PAGE = re.compile(r"https://developer\.apple\.com/documentation/\S+")
NO_PAGE = re.compile(r"No reference page\b")


class Unreachable(Exception):
    """The package could not be installed."""


def install(cache):
    """The package's declaration folder, installed into cache when missing."""
    folder = cache / "node_modules" / "@nativescript" / "types-ios"
    manifest = folder / "package.json"
    if manifest.is_file():
        try:
            if json.loads(manifest.read_text(encoding="utf-8")).get("version") == VERSION:
                return folder / "lib" / "ios" / "objc-x86_64"
        except ValueError:
            pass
    npm = shutil.which("npm")
    if npm is None:
        raise Unreachable("npm is not installed (Debian's npm package; scripts/setup installs it)")
    cache.mkdir(parents=True, exist_ok=True)
    command = [npm, "install", "--prefix", str(cache), "--no-save", "--no-package-lock", "--ignore-scripts",
               "--no-audit", "--no-fund", "--loglevel=error", f"{PACKAGE}@{VERSION}"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=180)
    except subprocess.TimeoutExpired:
        raise Unreachable(f"npm install {PACKAGE}@{VERSION} did not finish within 180 s")
    if done.returncode != 0 or not manifest.is_file():
        raise Unreachable(f"npm install {PACKAGE}@{VERSION} failed:\n{done.stdout}{done.stderr}")
    return folder / "lib" / "ios" / "objc-x86_64"


# --- The metadata -----------------------------------------------------------


def split_top(text, separator=","):
    """Splits at separators outside brackets."""
    parts = []
    depth = 0
    current = ""
    for c in text:
        if c in "(<{[":
            depth += 1
        elif c in ")>}]":
            depth -= 1
        if c == separator and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def ts_parameters(text):
    """`a: T, b?: U` -> [(name, type, optional)]."""
    found = []
    for part in split_top(text):
        name, _, kind = part.partition(":")
        found.append((name.strip().rstrip("?"), kind.strip(), name.strip().endswith("?")))
    return found


MEMBER_METHOD = re.compile(r"^\t(static )?([A-Za-z_$][\w$]*)(\?)?(<[^(]*>)?\((.*)\): (.+);(\s*//.*)?$")
MEMBER_PROPERTY = re.compile(r"^\t(static )?(readonly )?([A-Za-z_$][\w$]*)(\?)?: (.+);(\s*//.*)?$")
CLASS = re.compile(r"^declare class (\w+)(<[^>]*>)?(?: extends (\w+)(?:<[^{]*?>)?)?(?: implements ([\w, ]+))? \{")
INTERFACE = re.compile(r"^interface (\w+)(?: extends ([\w, ]+))? \{")
ENUM = re.compile(r"^declare const enum (\w+) \{")
ENUM_MEMBER = re.compile(r"^\t(\w+) = (-?\d+)")
VAR = re.compile(r"^declare (?:var|const) (\w+): (.+);$")
FUNCTION = re.compile(r"^declare function (\w+)(<[^(]*>)?\((.*)\): (.+);$")


def read_metadata(folder):
    types = {}      # name -> {"kind", "super", "protocols", "members": {(static, name): [member]}}
    enums = {}      # name -> {member: value}
    variables = {}  # name -> type
    functions = {}  # name -> (parameters, result)
    for path in sorted(folder.glob("*.d.ts")):
        lines = path.read_text(encoding="utf-8").splitlines()
        current = None
        for line in lines:
            if current is not None:
                if line.startswith("}"):
                    current = None
                    continue
                if current["kind"] == "enum":
                    match = ENUM_MEMBER.match(line)
                    if match:
                        current["members"][match.group(1)] = int(match.group(2))
                    continue
                match = MEMBER_METHOD.match(line)
                if match:
                    static, name, optional, _, parameters, result, _ = match.groups()
                    current["members"].setdefault((bool(static), name), []).append(
                        {"kind": "method", "parameters": ts_parameters(parameters), "result": result,
                         "optional": bool(optional)})
                    continue
                match = MEMBER_PROPERTY.match(line)
                if match:
                    static, readonly, name, optional, kind, _ = match.groups()
                    current["members"].setdefault((bool(static), name), []).append(
                        {"kind": "property", "type": kind, "readonly": bool(readonly), "optional": bool(optional)})
                continue
            match = CLASS.match(line)
            if match:
                current = {"kind": "class", "super": match.group(3),
                           "protocols": [p.strip() for p in (match.group(4) or "").split(",") if p.strip()],
                           "members": {}}
                types.setdefault(match.group(1), current)
                continue
            match = INTERFACE.match(line)
            if match:
                current = {"kind": "protocol", "super": None,
                           "protocols": [p.strip() for p in (match.group(2) or "").split(",") if p.strip()],
                           "members": {}}
                types.setdefault(match.group(1), current)
                continue
            match = ENUM.match(line)
            if match:
                current = {"kind": "enum", "members": {}}
                enums[match.group(1)] = current["members"]
                continue
            match = FUNCTION.match(line)
            if match:
                functions[match.group(1)] = (ts_parameters(match.group(3)), match.group(4))
                continue
            match = VAR.match(line)
            if match and not match.group(2).startswith("{"):
                variables[match.group(1)] = match.group(2)
    return {"types": types, "enums": enums, "variables": variables, "functions": functions}


# --- Our declarations --------------------------------------------------------


def read_ours(config, root, sdk):
    """Every declaration of platform/apple/sdk, from clang's syntax tree."""
    with tempfile.TemporaryDirectory(prefix="orvik-oracle-") as temp:
        source = pathlib.Path(temp) / "all.mm"
        source.write_text("".join(f"#include <{h}>\n" for h in compile_check.SDK_HEADERS) + "#include <sys/un.h>\n",
                          encoding="utf-8")
        command = compile_check.compile_arguments(config, root, sdk, "arm64", "14.0") + [
            "-fsyntax-only", "-Xclang", "-ast-dump=json", str(source)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError(f"the declarations do not compile on their own:\n{done.stderr}")
    [unit] = apple_target.ast_documents(done.stdout)
    apple_target.resolve_files(unit)
    sdk_prefix = str(sdk.resolve()) + os.sep
    texts = {}

    def where(node):
        begin = node.get("range", {}).get("begin", {})
        begin = begin.get("expansionLoc", begin)
        loc = node.get("loc", {})
        loc = loc.get("expansionLoc", loc)
        path = begin.get("_file") or loc.get("_file")
        return path, begin.get("offset", loc.get("offset"))

    def page_of(node):
        """The page that the comment right above the declaration names."""
        path, offset = where(node)
        if path not in texts:
            texts[path] = pathlib.Path(path).read_text(encoding="utf-8")
        text = texts[path]
        lines = text[:offset].split("\n")
        # The declaration's own line up to it, then the lines above: skip
        # lines of availability marks, and read the comment block above.
        lines = lines[:-1]
        while lines and re.fullmatch(r"\s*(ORVIK_SDK_\w+\([^)]*\)\s*)+|\s*__attribute__\(\(.*\)\)\s*", lines[-1]):
            lines.pop()
        block = []
        while lines and lines[-1].strip().startswith("//"):
            block.append(lines.pop())
        comment = "\n".join(reversed(block))
        match = PAGE.search(comment)
        if match:
            page = match.group(0).rstrip(".,;")
            while page.endswith(")") and page.count(")") > page.count("("):
                page = page[:-1]
            return page
        if NO_PAGE.search(comment):
            return "none"
        return None

    ours = []
    pages = {}

    def add(kind, name, node, **details):
        page = page_of(node)
        own = page is not None
        if page is None and details.get("container"):
            # A member without a page of its own is read from its class's
            # or protocol's page, which lists it.
            page = pages.get(details["container"])
        if kind in ("class", "protocol"):
            pages[name] = page
        ours.append({"kind": kind, "name": name, "page": page, "own_page": own, "node": node, **details})

    def in_sdk(node):
        path, _ = where(node)
        return path is not None and str(pathlib.Path(path).resolve()).startswith(sdk_prefix)

    for node in unit.get("inner", []):
        kind = node.get("kind")
        if node.get("isImplicit") or not in_sdk(node):
            continue
        if kind in ("ObjCInterfaceDecl", "ObjCProtocolDecl"):
            if kind == "ObjCInterfaceDecl" and is_forward(node, texts, where):
                continue  # a forward @class, declared for real elsewhere
            container = node["name"]
            add("class" if kind == "ObjCInterfaceDecl" else "protocol", container, node,
                super=node.get("super", {}).get("name"),
                protocols=[p["name"] for p in node.get("protocols", [])])
            for child in node.get("inner", []):
                if child.get("isImplicit"):
                    continue
                if child.get("kind") == "ObjCMethodDecl":
                    add("method", f"{container}.{child['name']}", child, container=container,
                        in_protocol=kind == "ObjCProtocolDecl",
                        static=not child.get("instance", False), selector=child["name"],
                        result=child.get("returnType", {}),
                        parameters=[p.get("type", {}) for p in child.get("inner", [])
                                    if p.get("kind") == "ParmVarDecl"],
                        optional=kind == "ObjCProtocolDecl" and compile_check.declared_optional(node, child))
                elif child.get("kind") == "ObjCPropertyDecl":
                    if child.get("nullability") and property_nullable(child, texts, where):
                        child = dict(child, type=dict(child.get("type", {}),
                                                      qualType=child.get("type", {}).get("qualType", "") + " _Nullable"))
                    add("property", f"{container}.{child['name']}", child, container=container,
                        in_protocol=kind == "ObjCProtocolDecl",
                        getter=child.get("getter", {}).get("name", child["name"]),
                        static=bool(child.get("class")), selector=child["name"], type=child.get("type", {}),
                        readonly=bool(child.get("readonly")), optional=child.get("control") == "optional")
        elif kind == "EnumDecl":
            enum = node.get("name") or node.get("fixedUnderlyingType", {}).get("qualType", "")
            for child in node.get("inner", []):
                if child.get("kind") == "EnumConstantDecl":
                    add("constant", child["name"], child, enum=enum, value=enum_value(child))
        elif kind == "VarDecl":
            add("variable", node["name"], node, type=node.get("type", {}))
        elif kind == "FunctionDecl":
            add("function", node["name"], node, result=node.get("type", {}),
                parameters=[p.get("type", {}) for p in node.get("inner", []) if p.get("kind") == "ParmVarDecl"])
        elif kind == "TypedefDecl":
            add("typedef", node["name"], node, type=node.get("type", {}))
        elif kind == "LinkageSpecDecl":
            for child in node.get("inner", []):
                if child.get("kind") == "VarDecl":
                    add("variable", child["name"], child, type=child.get("type", {}))
                elif child.get("kind") == "FunctionDecl":
                    add("function", child["name"], child, result=child.get("type", {}),
                        parameters=[p.get("type", {}) for p in child.get("inner", [])
                                    if p.get("kind") == "ParmVarDecl"])
    # Object-like macros, which the syntax tree does not hold.
    for header in sorted(sdk.rglob("*.h")):
        lines = header.read_text(encoding="utf-8").split("\n")
        for number, line in enumerate(lines):
            match = re.match(r"#define (\w+)(?:\s|$)", line)
            if not match or match.group(1).startswith("ORVIK_"):
                continue
            above = lines[:number]
            while above and re.match(r"#\s*if", above[-1]):
                above.pop()
            block = []
            while above and above[-1].strip().startswith("//"):
                block.append(above.pop())
            comment = "\n".join(reversed(block))
            found = PAGE.search(comment)
            page = found.group(0).rstrip(".,;") if found else ("none" if NO_PAGE.search(comment) else None)
            ours.append({"kind": "macro", "name": match.group(1), "page": page, "own_page": page is not None,
                         "node": None})
    return ours, unit


def is_forward(node, texts, where):
    path, offset = where(node)
    if path not in texts:
        texts[path] = pathlib.Path(path).read_text(encoding="utf-8")
    return texts[path].startswith("@class", offset)


def property_nullable(node, texts, where):
    """Whether a property with a nullability attribute says `nullable`.

    clang's syntax tree says that a property has one, not which.
    """
    path, offset = where(node)
    loc = node.get("loc", {})
    loc = loc.get("expansionLoc", loc)
    if path not in texts:
        texts[path] = pathlib.Path(path).read_text(encoding="utf-8")
    declaration = texts[path][offset:loc.get("offset", offset)]
    return re.search(r"\bnullable\b|_Nullable", declaration) is not None


def enum_value(constant):
    for child in constant.get("inner", []):
        if "value" in child:
            return int(child["value"])
    return None


# --- Types, as both sides can say them -----------------------------------------


def ts_shape(text):
    """A metadata type as (shape, nullable); a block's shape lists its parameters."""
    text = text.strip()
    nullable = False
    parts = split_top(text, "|")
    if "null" in parts:
        nullable = True
        parts = [p for p in parts if p != "null"]
    parts = [p for p in parts if not p.endswith("[]")]  # an array literal may stand for an NSArray
    text = " | ".join(parts)
    if text.startswith("interop."):
        return "pointer", nullable
    if text.startswith("(") and "=>" in text:
        # (p1: A, p2: B) => R
        params = ""
        depth = 0
        for i, c in enumerate(text):
            if c in "(<{[":
                depth += 1
            elif c in ")>}]":
                depth -= 1
                if depth == 0:
                    params = text[1:i]
                    break
        return ("block", tuple(ts_shape(kind) for _, kind, _ in ts_parameters(params))), nullable
    if " & " in text:
        text = text.split(" & ")[-1].strip()
    text = re.sub(r"<.*>$", "", text)
    if text == "typeof NSObject":
        return "Class", nullable
    return text, nullable


INTEGERS = {"char", "signed char", "unsigned char", "short", "unsigned short", "int", "unsigned int", "long",
            "unsigned long", "long long", "unsigned long long", "double", "float", "NSInteger", "NSUInteger",
            "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "intptr_t",
            "uintptr_t", "size_t", "NSTimeInterval", "OSStatus", "dispatch_time_t", "unsigned"}

# Classes that the metadata gives as JavaScript's own values.
AS_JAVASCRIPT = {"NSString": "string", "NSNumber": "number", "NSDate": "Date"}


def outside_brackets(text):
    """The text without what stands inside (), <> and []."""
    out = ""
    depth = 0
    for c in text:
        if c in "(<[":
            depth += 1
        elif c in ")>]":
            depth -= 1
        elif depth == 0:
            out += c
    return out


def clean(text):
    text = re.sub(r"ORVIK_SDK_\w+\([^)]*\)", "", text)
    for word in ("_Nullable", "_Nonnull", "_Null_unspecified", "__strong", "__unsafe_unretained", "__autoreleasing",
                 "const", "__kindof", "struct", "enum", "__covariant"):
        text = re.sub(r"\b" + word + r"\b", "", text)
    return " ".join(text.split())


def objc_shape(kind, known):
    """One of our types as (shape, nullable), in the metadata's terms.

    known holds the metadata's enumerations and types and our typedefs.
    """
    written = kind.get("qualType", "")
    desugared = kind.get("desugaredQualType", written)
    if "(^" in written or "(^" in desugared:
        block = written if "(^" in written else desugared
        nullable = re.search(r"\(\^\s*_Nullable", block) is not None
        inside = block[block.index(")(") + 2:block.rindex(")")]
        params = [] if inside.strip() in ("", "void") else split_top(inside)
        return ("block", tuple(objc_shape({"qualType": p}, known) for p in params)), nullable
    nullable = "_Nullable" in outside_brackets(written)
    bare = clean(written)
    name = bare.rstrip(" *").strip()
    # Names that stand for themselves in the metadata.
    if name in known["enums"]:
        return name, nullable
    if bare == "BOOL" or bare == "bool":
        return "boolean", nullable
    if bare in ("SEL",):
        return "string", nullable
    if bare == "Class":
        return "Class", nullable
    if bare in ("id", "ObjectType", "KeyType", "instancetype"):
        return ("instancetype" if bare == "instancetype" else "any"), nullable
    if bare in known["typedefs"] and bare not in known["types"]:
        resolved = objc_shape(known["typedefs"][bare], known)
        return resolved[0], nullable or resolved[1]
    if written == desugared or "desugaredQualType" not in kind:
        text = bare
    else:
        text = clean(desugared)
    if text.endswith("]") or outside_brackets(text).count("*") > 1:
        return "pointer", nullable
    match = re.fullmatch(r"id<(\w+)(, \w+)*>", text)
    if match:
        return RENAMED.get(match.group(1), match.group(1)), nullable
    match = re.fullmatch(r"NSObject<(\w+)> \*", text)
    if match:
        return match.group(1), nullable
    match = re.fullmatch(r"(\w+)(<.*>)? \*", text)
    if match and match.group(1) in known["types"]:
        return AS_JAVASCRIPT.get(match.group(1), match.group(1)), nullable
    if text.endswith("*"):
        return "pointer", nullable
    if text in INTEGERS or bare in INTEGERS:
        return "number", nullable
    if text == "void":
        return "void", nullable
    return text, nullable


def js_name(selector):
    parts = [p for p in selector.split(":") if p]
    return parts[0] + "".join(p[0].upper() + p[1:] for p in parts[1:])


def same_shape(ours, theirs, compare_nullability=True):
    (shape_a, null_a), (shape_b, null_b) = ours, theirs
    if isinstance(shape_a, tuple) or isinstance(shape_b, tuple):
        if not (isinstance(shape_a, tuple) and isinstance(shape_b, tuple)):
            return False
        if len(shape_a[1]) != len(shape_b[1]):
            return False
        return all(same_shape(a, b) for a, b in zip(shape_a[1], shape_b[1])) and \
            (not compare_nullability or null_a == null_b)
    if shape_b == "any":
        # The metadata's `any` takes any object, nil too.
        return shape_a not in ("number", "boolean")
    if shape_a == "instancetype" and shape_b == "this":
        return True
    if shape_a != shape_b:
        return False
    # The metadata lets every pointer be null.
    return not compare_nullability or shape_a == "pointer" or null_a == null_b


def describe(shape):
    kind, nullable = shape
    if isinstance(kind, tuple):
        text = "block(" + ", ".join(describe(p) for p in kind[1]) + ")"
    else:
        text = kind
    return text + (" | null" if nullable else "")


# --- The comparison ------------------------------------------------------------


def compare(ours, metadata):
    """Gives (compared, problems)."""
    types, enums = metadata["types"], metadata["enums"]
    problems = []
    compared = 0
    spelt_out = []
    known = {"enums": set(enums), "types": set(types),
             "typedefs": {d["name"]: d["type"] for d in ours if d["kind"] == "typedef"}}

    def shape_of(kind):
        return objc_shape(kind, known)

    def members_of(name, static, key):
        """The metadata's members under key in the type and in every type it inherits."""
        seen = set()
        queue = [name]
        while queue:
            current = queue.pop(0)
            if current in seen or current not in types:
                continue
            seen.add(current)
            entry = types[current]
            if (static, key) in entry["members"]:
                return entry["members"][(static, key)]
            queue += [entry["super"]] if entry["super"] else []
            queue += entry["protocols"]
        return None

    def in_metadata(decl):
        kind = decl["kind"]
        if kind in ("class", "protocol"):
            return RENAMED.get(decl["name"], decl["name"]) in types
        if kind in ("method", "property"):
            container = RENAMED.get(decl["container"], decl["container"]) if decl["in_protocol"] \
                else decl["container"]
            key = js_name(decl["selector"]) if kind == "method" else decl["selector"]
            return members_of(container, decl["static"], key) is not None
        if kind == "constant":
            return decl["name"] in metadata["variables"] or any(
                decl["name"].endswith(m) for m in enums.get(decl["enum"], {}))
        if kind == "variable":
            return decl["name"] in metadata["variables"]
        if kind == "function":
            return decl["name"] in metadata["functions"]
        if kind == "macro":
            return decl["name"] in metadata["variables"]
        return decl["name"] in types or decl["name"] in enums

    for decl in ours:
        name = decl["name"]
        if decl["page"] is None:
            problems.append(f"{name}: the comment above it names no reference page")
        if name in MACOS_ONLY:
            if decl["page"] != MACOS_ONLY[name]:
                problems.append(f"{name}: macOS only, with the page {MACOS_ONLY[name]}, but its declaration "
                                f"names {decl['page']}")
            if in_metadata(decl):
                problems.append(f"{name}: listed as macOS only, but the metadata has it: compare it instead")
            continue
        kind = decl["kind"]
        if kind in ("class", "protocol"):
            theirs = types.get(RENAMED.get(name, name) if kind == "protocol" else name)
            if theirs is None or theirs["kind"] != kind:
                problems.append(f"{name}: no {kind} of that name in the metadata, and not macOS only")
                continue
            compared += 1
            if kind == "class" and decl["super"] != theirs["super"]:
                problems.append(f"{name}: superclass {decl['super']}, the metadata's {theirs['super']}")
            for protocol in decl["protocols"]:
                if RENAMED.get(protocol, protocol) not in theirs["protocols"]:
                    problems.append(f"{name}: adopts {protocol}, which the metadata's {name} does not")
        elif kind in ("method", "property"):
            container = decl["container"]
            lookup = RENAMED.get(container, container) if decl["in_protocol"] else container
            key = js_name(decl["selector"]) if kind == "method" else decl["selector"]
            found = members_of(lookup, decl["static"], key)
            if found is None and kind == "property" and decl["getter"] != decl["selector"] and \
                    members_of(lookup, decl["static"], decl["getter"]) is not None:
                problems.append(f"{name}: the metadata names this property {decl['getter']}, after its getter")
                continue
            if found is None:
                problems.append(f"{name}: no {'class ' if decl['static'] else ''}member '{key}' of {lookup} in "
                                f"the metadata, and not macOS only (a misspelt selector?)")
                continue
            compared += 1
            problems += compare_member(decl, found, shape_of)
        elif kind == "constant":
            enum = decl["enum"]
            members = enums.get(enum)
            if members is not None:
                match = [m for m in members if name.endswith(m) and name != m or name == m]
                match.sort(key=len, reverse=True)
                if not match:
                    problems.append(f"{name}: not a constant of {enum} in the metadata, and not macOS only "
                                    f"(a misspelt name?)")
                    continue
                compared += 1
                if members[match[0]] != decl["value"]:
                    problems.append(f"{name}: {decl['value']}, the metadata's {enum}.{match[0]} is "
                                    f"{members[match[0]]}")
            elif name in metadata["variables"]:
                compared += 1  # a constant the metadata gives without its value
            else:
                problems.append(f"{name}: no such constant in the metadata (its type {enum} neither), and not "
                                f"macOS only (a misspelt name?)")
        elif kind == "variable":
            theirs = metadata["variables"].get(name)
            if theirs is None:
                problems.append(f"{name}: no such constant in the metadata, and not macOS only (a misspelt name?)")
                continue
            compared += 1
            if not same_shape(shape_of(decl["type"]), ts_shape(theirs), compare_nullability=False):
                problems.append(f"{name}: of type {describe(shape_of(decl['type']))}, the metadata's {theirs}")
        elif kind == "function":
            theirs = metadata["functions"].get(name)
            if theirs is None:
                problems.append(f"{name}: no such function in the metadata, and not macOS only (a misspelt name?)")
                continue
            compared += 1
            parameters, _ = theirs
            if len(parameters) != len(decl["parameters"]):
                problems.append(f"{name}: {len(decl['parameters'])} arguments, the metadata's {len(parameters)}")
                continue
            for index, (ours_kind, (pname, theirs_kind, _)) in enumerate(zip(decl["parameters"], parameters)):
                if not same_shape(shape_of(ours_kind), ts_shape(theirs_kind), compare_nullability=False):
                    problems.append(f"{name}: argument {index + 1} is {describe(shape_of(ours_kind))}, the "
                                    f"metadata's {pname}: {theirs_kind}")
        elif kind == "macro":
            if name in metadata["variables"]:
                compared += 1
            elif name not in MACROS:
                problems.append(f"{name}: a macro that the metadata does not have, that is not macOS only and not "
                                f"one of the language's (a misspelt name?)")
        elif kind == "typedef":
            if name in types or name in enums:
                compared += 1
            elif name in SPELT_OUT:
                spelt_out.append(name)
            else:
                problems.append(f"{name}: no type of that name in the metadata, not one it spells out, and not "
                                f"macOS only")
    return compared, problems, len(spelt_out)


def compare_member(decl, found, shape_of):
    problems = []
    name = decl["name"]
    if decl["kind"] == "property":
        properties = [m for m in found if m["kind"] == "property"]
        if not properties:
            # The metadata may give a property of ours as its getter.
            methods = [m for m in found if m["kind"] == "method" and not m["parameters"]]
            if not methods:
                return [f"{name}: a property, but the metadata's is a method with arguments"]
            theirs = methods[0]
            kind = theirs["result"]
        else:
            theirs = properties[0]
            kind = theirs["type"]
            # The metadata marks no property of a protocol read-only.
            if not decl["in_protocol"] and theirs["readonly"] != decl["readonly"]:
                problems.append(f"{name}: {'read-only' if decl['readonly'] else 'writable'}, the metadata's "
                                f"{'read-only' if theirs['readonly'] else 'writable'}")
        if decl["container"] and theirs.get("optional") != decl["optional"] and decl["optional"] is not None:
            if decl.get("optional") or theirs.get("optional"):
                problems.append(f"{name}: {'optional' if decl['optional'] else 'required'}, the metadata's "
                                f"{'optional' if theirs['optional'] else 'required'}")
        if not same_shape(shape_of(decl["type"]), ts_shape(kind)):
            problems.append(f"{name}: of type {describe(shape_of(decl['type']))}, the metadata's {kind}")
        return problems
    methods = [m for m in found if m["kind"] == "method"]
    if not methods:
        # A method of ours without arguments may be a property there.
        if not decl["parameters"] and any(m["kind"] == "property" for m in found):
            return problems
        return [f"{name}: a method, but the metadata's is a property"]
    candidates = [m for m in methods if len(m["parameters"]) == len(decl["parameters"])]
    if not candidates:
        return [f"{name}: {len(decl['parameters'])} arguments, the metadata's {len(methods[0]['parameters'])}"]
    best = None
    for theirs in candidates:
        mismatches = []
        for index, (ours_kind, (pname, theirs_kind, optional)) in enumerate(zip(decl["parameters"],
                                                                                 theirs["parameters"])):
            mine = shape_of(ours_kind)
            other = ts_shape(theirs_kind)
            if optional:
                other = (other[0], True)
            if not same_shape(mine, other):
                mismatches.append(f"{name}: argument {index + 1} is {describe(mine)}, the metadata's "
                                  f"{pname}: {theirs_kind}{' (may be left out)' if optional else ''}")
        if best is None or len(mismatches) < len(best[1]):
            best = (theirs, mismatches)
    theirs, mismatches = best
    problems += mismatches
    if decl["container"] and decl.get("optional") is not None and decl["optional"] != theirs["optional"] \
            and not decl["selector"].startswith("init"):
        problems.append(f"{name}: {'optional' if decl['optional'] else 'required'}, the metadata's "
                        f"{'optional' if theirs['optional'] else 'required'}")
    return problems


def oracle(config, root, folder):
    sdk = root / "platform" / "apple" / "sdk"
    ours, _ = read_ours(config, root, sdk)
    metadata = read_metadata(folder)
    return ours, compare(ours, metadata)


# Mistakes put in on purpose: each changes our declarations (a header of
# platform/apple/sdk) and what the comparison must then say.
FAULTS = [
    {
        "why": "a misspelt extern constant",
        "change": "FileProvider/FileProvider.h",
        "find": "NSFileProviderItemIdentifier const NSFileProviderWorkingSetContainerItemIdentifier",
        "replace": "NSFileProviderItemIdentifier const NSFileProviderWorkingSetContainerItemIdentifer",
        "expect": r"NSFileProviderWorkingSetContainerItemIdentifer: no such constant in the metadata",
    },
    {
        "why": "a misspelt selector of an optional protocol method",
        "change": "FileProvider/FileProvider.h",
        "find": "- (void)currentSyncAnchorWithCompletionHandler:",
        "replace": "- (void)currentSyncAnchorWithCompletion:",
        "expect": r"no member 'currentSyncAnchorWithCompletion' of NSFileProviderEnumerator",
    },
    {
        "why": "a completion block with a parameter too few",
        "change": "FileProvider/FileProvider.h",
        "find": "completionHandler:(void (^)(NSURL* preservedUserDataURL, NSError* _Nullable error))",
        "replace": "completionHandler:(void (^)(NSError* _Nullable error))",
        "expect": r"removeDomain:mode:completionHandler:: argument 3 is block\(",
    },
    {
        "why": "a block parameter of the wrong class",
        "change": "FileProvider/FileProvider.h",
        "find": "completionHandler:(void (^)(NSURL* _Nullable userVisibleFile,",
        "replace": "completionHandler:(void (^)(NSString* _Nullable userVisibleFile,",
        "expect": r"getUserVisibleURLForItemIdentifier:completionHandler:: argument 2 is block\(string",
    },
    {
        "why": "a wrong value of an error code",
        "change": "FileProvider/FileProvider.h",
        "find": "= -1006,",
        "replace": "= -1060,",
        "expect": r"NSFileProviderErrorDeletionRejected: -1060, the metadata's NSFileProviderErrorCode.DeletionRejected "
                  r"is -1006",
    },
    {
        "why": "a wrong bit of an option set",
        "change": "FileProvider/FileProvider.h",
        "find": "NSFileProviderItemFilename ORVIK_SDK_MACOS(11.0) = 1UL << 1,",
        "replace": "NSFileProviderItemFilename ORVIK_SDK_MACOS(11.0) = 1UL << 2,",
        "expect": r"NSFileProviderItemFilename: 4, the metadata's NSFileProviderItemFields.Filename is 2",
    },
    {
        "why": "a method with an argument too many",
        "change": "Foundation/Foundation.h",
        "find": "- (BOOL)isEqualToString:(NSString*)aString",
        "replace": "- (BOOL)isEqualToString:(NSString*)aString options:(NSUInteger)options",
        "expect": r"NSString.isEqualToString:options:: no member 'isEqualToStringOptions'",
    },
    {
        "why": "an optional protocol method declared as required",
        "change": "FileProvider/FileProvider.h",
        "find": "@optional\n// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerator/"
                "enumeratechanges(for:from:)\n",
        "replace": "// https://developer.apple.com/documentation/fileprovider/nsfileproviderenumerator/"
                   "enumeratechanges(for:from:)\n",
        "expect": r"enumerateChangesForObserver:fromSyncAnchor:: required, the metadata's optional",
    },
    {
        "why": "a declaration without its reference page",
        "change": "UniformTypeIdentifiers/UniformTypeIdentifiers.h",
        "find": "https://developer.apple.com/documentation/uniformtypeidentifiers/uttypedata",
        "replace": "the base type of all file contents",
        "expect": r"UTTypeData: the comment above it names no reference page",
    },
    {
        "why": "a macOS-only declaration whose page differs from the list's",
        "change": "AppKit/AppKit.h",
        "find": "https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/hides",
        "replace": "https://developer.apple.com/documentation/appkit/nsworkspace/openconfiguration/activates",
        "expect": r"NSWorkspaceOpenConfiguration.hides: macOS only, with the page",
    },
]


def check_faults(config, root, folder):
    metadata = read_metadata(folder)
    failed = False
    for fault in FAULTS:
        with tempfile.TemporaryDirectory(prefix="orvik-oracle-fault-") as temp:
            copy = pathlib.Path(temp) / "tree"
            shutil.copytree(root / "platform" / "apple" / "sdk", copy / "platform" / "apple" / "sdk")
            target = copy / "platform" / "apple" / "sdk" / fault["change"]
            text = target.read_text(encoding="utf-8")
            count = text.count(fault["find"])
            if count != 1:
                failed = True
                print(f"FAIL: {fault['why']}: the text to change occurs {count} times in {fault['change']}")
                continue
            target.write_text(text.replace(fault["find"], fault["replace"]), encoding="utf-8")
            try:
                ours, _ = read_ours(config, copy, copy / "platform" / "apple" / "sdk")
            except RuntimeError as failure:
                failed = True
                print(f"FAIL: {fault['why']}: {failure}")
                continue
            _, problems, _ = compare(ours, metadata)
            said = "\n".join(problems)
            if not problems:
                failed = True
                print(f"FAIL: {fault['why']}: the comparison found nothing")
            elif not re.search(fault["expect"], said):
                failed = True
                print(f"FAIL: {fault['why']}: found, but not /{fault['expect']}/:\n{said}")
            else:
                print(f"ok: {fault['why']} is found")
    return 1 if failed else 0


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != "--faults"):
        print(__doc__)
        return 2
    config = compile_check.load(argv[1])
    root = pathlib.Path(config["source_root"])
    try:
        folder = install(pathlib.Path(config["scratch"]) / "sdk-metadata")
    except Unreachable as failure:
        if os.environ.get("CI") == "true":
            print(f"FAIL: the SDK metadata ({PACKAGE}@{VERSION}) could not be had, and CI must compare: {failure}")
            return 1
        print(f"SKIPPED: the SDK metadata ({PACKAGE}@{VERSION}) could not be had, so nothing was compared "
              f"(CI fails here): {failure}")
        return SKIPPED
    if len(argv) == 3:
        return check_faults(config, root, folder)
    ours, (compared, problems, spelt) = oracle(config, root, folder)
    for problem in problems:
        print(f"FAIL: {problem}")
    only = sum(1 for d in ours if d["name"] in MACOS_ONLY)
    listed = sum(1 for d in ours if d["kind"] == "macro" and d["name"] in MACROS)
    own = sum(1 for d in ours if d["own_page"])
    print(f"{len(ours)} declarations: {compared} compared with {PACKAGE} {VERSION}, {only} macOS only, "
          f"{spelt} type names it spells out, {listed} of the language's macros; "
          f"{own} name their own reference page, {len(ours) - own} their class's or protocol's; "
          f"{len(problems)} differences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
