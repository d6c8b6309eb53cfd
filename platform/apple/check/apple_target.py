"""Compiling for an Apple target on a Linux machine, for the macOS checks.

The bridges are compiled by clang for a real Apple target triple
(`-target arm64-apple-macos12`, `x86_64-apple-macos14`, ...), so that clang
treats availability, deprecation and `@available` exactly as on a Mac: a
declaration of platform/apple/sdk introduced after the deployment target and
used outside an `if (@available(...))` branch of at least its version is
-Wunguarded-availability-new, one deprecated at or before the deployment
target is -Wdeprecated-declarations, and the project's -Werror makes both
errors; `BOOL`, the Objective-C runtime's ABI and the object format are the
Apple target's too.

Only the C and C++ library headers are not Apple's: these machines have no
Darwin C library and we never copy Apple's headers, so the bridges see
Debian's glibc and libc++ headers of the same architecture (the multiarch
headers of the machine, or Debian's cross headers, libc6-dev-arm64-cross, for
the other architecture). Those headers are written for Linux's predefined
macros, so the compile gives them those: an Apple triple makes clang define
`__APPLE__` and `__MACH__` (libc++ then wants Darwin's <xlocale.h>) and
`__nonnull` and `__nullable` as the nullability keywords (which breaks
glibc's function-like `__nonnull(...)`), and leaves out `__linux__`,
`__unix__` and the `_GNU_SOURCE` that glibc's C++ headers need. Neither the
bridges nor our declarations look at any of these macros (the portability
check keeps platform #ifdefs out of them), so what they are compiled as is
the Apple target's alone.
"""

import json
import os
import pathlib
import subprocess

# The architectures of macOS, each with its Debian name (for the cross
# headers' package) and the name of its Linux triple.
ARCHITECTURES = {
    "arm64": {"debian": "arm64", "linux": "aarch64-linux-gnu"},
    "x86_64": {"debian": "amd64", "linux": "x86_64-linux-gnu"},
}

# The predefined macros of the Linux target that Debian's C and C++ library
# headers are written for (see above).
LIBRARY_MACROS = [
    "-U__APPLE__",
    "-U__MACH__",
    "-U__nonnull",
    "-U__nullable",
    "-D__linux__",
    "-D__unix__",
    "-D_GNU_SOURCE",
]


class TargetError(Exception):
    """The machine lacks what compiling for an Apple target needs."""


def triple(arch, minimum):
    return f"{arch}-apple-macos{minimum}"


def _libcxx_and_resource(compiler):
    """libc++'s headers and clang's own, as clang finds them for Linux."""
    done = subprocess.run([compiler, "-stdlib=libc++", "-E", "-v", "-x", "c++", os.devnull, "-o", os.devnull],
                          capture_output=True, text=True, timeout=60)
    libcxx = None
    for line in done.stderr.splitlines():
        path = line.strip()
        if path.endswith("/c++/v1") and pathlib.Path(path).is_dir():
            libcxx = str(pathlib.Path(path).resolve())
            break
    resource = subprocess.run([compiler, "-print-resource-dir"], capture_output=True, text=True,
                              timeout=60).stdout.strip()
    if libcxx is None:
        raise TargetError(f"{compiler} finds no libc++ headers (Debian's libc++-19-dev)")
    return libcxx, str(pathlib.Path(resource) / "include")


def _c_library(arch):
    """Debian's glibc headers for the architecture."""
    linux = ARCHITECTURES[arch]["linux"]
    multiarch = pathlib.Path("/usr/include") / linux
    if (multiarch / "bits" / "libc-header-start.h").is_file():
        return [str(multiarch), "/usr/include"]
    cross = pathlib.Path("/usr") / linux / "include"
    if (cross / "bits" / "libc-header-start.h").is_file():
        return [str(cross)]
    raise TargetError(f"no glibc headers for {arch}: install Debian's "
                      f"libc6-dev-{ARCHITECTURES[arch]['debian']}-cross")


_LIBRARIES = {}


def library_includes(compiler, arch):
    """The search path of the C and C++ library headers, in clang's order."""
    key = (compiler, arch)
    if key not in _LIBRARIES:
        libcxx, resource = _libcxx_and_resource(compiler)
        _LIBRARIES[key] = [libcxx, resource, *_c_library(arch)]
    return _LIBRARIES[key]


def command(compiler, sdk, arch, minimum, extra):
    """clang as Objective-C++ for the Apple target, before its own arguments.

    The declarations come first on the search path: our <sys/un.h> adds to
    the C library's with #include_next.
    """
    includes = ["-isystem", str(sdk)]
    for directory in library_includes(compiler, arch):
        includes += ["-isystem", directory]
    return [
        compiler,
        "-target",
        triple(arch, minimum),
        "-nostdinc",
        *includes,
        *LIBRARY_MACROS,
        "-std=c++23",
        "-stdlib=libc++",
        "-x",
        "objective-c++",
        "-fobjc-arc",
        "-fblocks",
        *extra,
    ]


def ast_documents(text):
    """The JSON documents of clang's -ast-dump=json output, in order.

    With -ast-dump-filter, clang writes a line naming each match before its
    document; those lines are skipped.
    """
    decoder = json.JSONDecoder()
    documents = []
    position = 0
    while True:
        start = text.find("{", position)
        if start < 0:
            return documents
        line_start = text.rfind("\n", 0, start) + 1
        if text[line_start:start].strip():
            position = text.find("\n", start)
            if position < 0:
                return documents
            continue
        document, position = decoder.raw_decode(text, start)
        documents.append(document)


def resolve_files(node, current=None):
    """Writes the file of every location of a syntax tree into it, as "_file".

    clang names a location's file only where it differs from the location it
    wrote before, in the order of its output, which is the order of the JSON
    objects' keys; so a walk in that order knows each location's file.
    """
    if isinstance(node, dict):
        if "offset" in node:
            current = node.get("file", current)
            node["_file"] = current
        for key, value in node.items():
            if key != "includedFrom":
                current = resolve_files(value, current)
    elif isinstance(node, list):
        for value in node:
            current = resolve_files(value, current)
    return current
