#!/usr/bin/env python3
"""Keeps the core free of what only Linux has.

The extension and the tool are built for macOS from the same core, so the
core's sources may use only what POSIX shares with macOS. What only Linux has
(peer credentials, pidfds, /proc, in-kernel copies and clones, inotify,
epoll, MSG_NOSIGNAL, the *4/*2 system calls with flags, ...) belongs behind a
seam, in platform/linux, platform/posix where POSIX really is shared, or
fpd/ (the Linux file-provider service). A platform #ifdef does not belong in the core either: the build picks
the implementation.

The core is base/, json/, protocol/, extension/, tool/, the seams themselves (the files
directly in platform/) and the macOS bridges (platform/apple/): everything
that goes into the two deliverables. Tests and test fixtures are not
scanned: the suite runs on Linux only. host/ (the reference host), signing/
(the Linux code-signing stand-in), fpd/, tests/, bench/ and fuzz/ are Linux
programs and tools and are not scanned either.

The core must also build with libc++, the standard library of macOS builds,
which lacks some of what libstdc++ has (std::move_only_function, from_chars
of doubles): --libcxx compiles every core C++ source with it.

Usage:
  portability_check.py SOURCE_ROOT    scan; list each finding and fail
  portability_check.py --self-test    show that the scan finds what it must
  portability_check.py --libcxx COMPILER SOURCE_ROOT GENERATED
                                      compile the core's C++ sources with
                                      COMPILER (clang) and libc++
"""

import concurrent.futures
import pathlib
import re
import subprocess
import sys
import tempfile

CORE = ["base", "json", "protocol", "extension", "tool", "platform"]
# Inside platform/, only the seams and the macOS bridges are core.
ALLOWED_UNDER_PLATFORM = ["platform/linux", "platform/posix"]
SUFFIXES = {".h", ".cpp", ".mm", ".cc", ".hpp"}

LINUX_ONLY = [
    (r"\bSO_PEERCRED\b", "SO_PEERCRED (peer credentials)"),
    (r"\bucred\b", "struct ucred (peer credentials)"),
    (r"\bpidfd", "pidfds"),
    (r"\"/proc(/|\")", "/proc"),
    (r"\bcopy_file_range\b", "copy_file_range"),
    (r"\bFICLONE(RANGE)?\b", "FICLONE"),
    (r"\binotify", "inotify"),
    (r"\bepoll", "epoll"),
    (r"\bMSG_NOSIGNAL\b", "MSG_NOSIGNAL"),
    (r"\bsendfile\b", "sendfile"),
    (r"\bsplice\b", "splice"),
    (r"\b(pipe2|accept4|dup3)\b", "a Linux system call with flags"),
    (r"\bSOCK_(CLOEXEC|NONBLOCK)\b", "socket type flags"),
    (r"\bclose_range\b", "close_range"),
    (r"\b(eventfd|signalfd|timerfd_\w+|memfd_create)\b", "a Linux descriptor type"),
    (r"\b(prctl|statx|getrandom|renameat2|fallocate)\b", "a Linux system call"),
    (r"\bO_PATH\b", "O_PATH"),
    (r"#\s*include\s*<(linux/|sys/epoll|sys/inotify|sys/sysmacros|sys/prctl|fuse)", "a Linux header"),
    (r"#\s*include\s*\"(platform/linux/|fpd/)", "a Linux implementation's header"),
    (r"\b(__linux__|__gnu_linux__|__GLIBC__|__APPLE__|__MACH__|_WIN32)\b", "a platform #ifdef"),
]


def strip_comments(text):
    """The text with comments blanked out; strings and characters are kept."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            quote = c
            j = i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            end = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_core(relative):
    parts = relative.parts
    if not parts or parts[0] not in CORE:
        return False
    if relative.name.endswith(("_test.cpp", "_test.mm", "_fixture.h")):
        return False
    if parts[0] == "platform":
        text = relative.as_posix()
        if any(text.startswith(allowed + "/") for allowed in ALLOWED_UNDER_PLATFORM):
            return False
        # The declarations that stand in for Apple's SDK on Linux are not code
        # of ours that runs anywhere.
        if text.startswith("platform/apple/sdk/") or text.startswith("platform/apple/check/"):
            return False
    return relative.suffix in SUFFIXES


def scan(root):
    root = pathlib.Path(root)
    findings = []
    for path in sorted(root.rglob("*")):
        if not path.is_file():
            continue
        relative = path.relative_to(root)
        if relative.parts and relative.parts[0].startswith("build"):
            continue
        if not is_core(relative):
            continue
        code = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
        for number, line in enumerate(code.splitlines(), start=1):
            for pattern, what in LINUX_ONLY:
                if re.search(pattern, line):
                    findings.append(f"{relative}:{number}: {what}: {line.strip()}")
    return findings


def core_sources(root):
    root = pathlib.Path(root)
    for path in sorted(root.rglob("*.cpp")):
        relative = path.relative_to(root)
        if relative.parts and relative.parts[0].startswith("build"):
            continue
        if is_core(relative):
            yield relative


def compile_with_libcxx(compiler, root, generated):
    root = pathlib.Path(root)

    def run(relative):
        command = [compiler, "-std=c++23", "-stdlib=libc++", "-fsyntax-only", "-I", str(root), "-I", generated,
                   str(root / relative)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        return relative, done.returncode, done.stdout + done.stderr

    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for relative, code, diagnostics in pool.map(run, list(core_sources(root))):
            if code != 0:
                failed = True
                print(f"FAIL: {relative} does not build with libc++:\n{diagnostics}")
            else:
                print(f"ok: {relative}")
    return 1 if failed else 0


def self_test():
    cases = {
        "tool/uses_peercred.cpp": ("int f() { return SO_PEERCRED; }\n", True),
        "extension/proc.cpp": ('const char* p = "/proc/self/exe";\n', True),
        "protocol/ifdef.h": ("#ifdef __linux__\n#endif\n", True),
        "extension/includes_linux.cpp": ('#include "platform/linux/xdg.h"\n', True),
        "platform/seam.h": ("int f() { return ::pipe2(nullptr, 0); }\n", True),
        "platform/apple/bridge.mm": ("int f() { return MSG_NOSIGNAL; }\n", True),
        # What is not a finding.
        "tool/comment_only.cpp": ("// SO_PEERCRED is Linux's; /* epoll too */\nint x;\n", False),
        "tool/url_in_string.cpp": ('const char* u = "http://example"; // MSG_NOSIGNAL\n', False),
        "platform/linux/linux_only.cpp": ("int f() { return SO_PEERCRED; }\n", False),
        "platform/posix/shared.cpp": ("#ifdef MSG_NOSIGNAL\n#endif\n", False),
        "fpd/service.cpp": ("int f() { return epoll_create1(0); }\n", False),
        "extension/includes_fpd.cpp": ('#include "fpd/wire/message.h"\n', True),
        "host/server.cpp": ("int f() { return SO_PEERCRED; }\n", False),
        "tool/thing_test.cpp": ("int f() { return ::pipe2(nullptr, 0); }\n", False),
        "tool/getentropy.cpp": ("int f(void* b) { return ::getentropy(b, 16); }\n", False),
    }
    with tempfile.TemporaryDirectory() as temp:
        root = pathlib.Path(temp)
        for name, (text, _) in cases.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        found = {finding.split(":", 1)[0] for finding in scan(root)}
    wrong = []
    for name, (_, expected) in cases.items():
        if (name in found) != expected:
            wrong.append(f"{name}: {'missed' if expected else 'wrongly reported'}")
    for line in wrong:
        print(f"FAIL: {line}")
    if not wrong:
        print(f"ok: the scan tells {len(cases)} cases apart")
    return 1 if wrong else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) == 5 and argv[1] == "--libcxx":
        return compile_with_libcxx(argv[2], argv[3], argv[4])
    if len(argv) != 2:
        print(__doc__)
        return 2
    findings = scan(argv[1])
    for finding in findings:
        print(f"FAIL: {finding}")
    if not findings:
        print("ok: the core uses nothing that only Linux has")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
