#!/usr/bin/env python3
"""Keeps the folders of the tree layered: no include loop between folders.

A folder is a top folder (base/, json/, host/, ...) or one level below it
(fpd/replica/, host/store/): each is a part with a job, and a part may use
the parts below it, never one that uses it back. A loop between two folders
means neither can be read, built or tested without the other, which is what
the split into folders is for.

Only product code counts: tests (*_test.cpp, a testing/ folder, tests/),
bench/ and fuzz/ use whatever they exercise. A testing/ folder's headers
count as its parent folder's.

Usage:
  folder_graph_check.py SOURCE_ROOT   list each loop with one include per edge; fail on any
  folder_graph_check.py --self-test   show that the check finds a loop
"""

import collections
import pathlib
import re
import sys
import tempfile

SUFFIXES = {".h", ".cpp", ".mm"}
NOT_PRODUCT = {"build", "tests", "bench", "fuzz", "docs"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def folder_of(path: str) -> str:
    parts = path.split("/")[:-1]
    while parts and parts[-1] == "testing":
        parts = parts[:-1]
    return "/".join(parts[:2]) if parts else "."


def product_sources(root: pathlib.Path):
    for path in root.rglob("*"):
        rel = path.relative_to(root)
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        if rel.parts[0] in NOT_PRODUCT or rel.parts[0].startswith(".") or rel.parts[0].startswith("build"):
            continue
        if path.name.endswith("_test.cpp") or "testing" in rel.parts:
            continue
        yield rel


def graph(root: pathlib.Path):
    """folder -> {folder it includes: an example 'file -> header'}"""
    edges = collections.defaultdict(dict)
    for rel in product_sources(root):
        source = folder_of(str(rel))
        for header in INCLUDE.findall((root / rel).read_text(errors="replace")):
            target = folder_of(header)
            if target != source and (root / header).is_file():
                edges[source].setdefault(target, f"{rel} -> {header}")
    return edges


def loops(edges):
    """The strongly connected parts of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for v in list(edges):
        if v not in index:
            visit(v)
    return found


def check(root: pathlib.Path) -> int:
    edges = graph(root)
    found = loops(edges)
    for part in found:
        print("include loop between " + ", ".join(part) + ":")
        for a in part:
            for b, example in sorted(edges[a].items()):
                if b in part:
                    print(f"  {a} -> {b}: {example}")
    if found:
        return 1
    print(f"ok: {len(edges)} folders include each other one way")
    return 0


def self_test() -> int:
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        files = {
            "base/error.h": "",
            "json/json.h": '#include "base/error.h"\n',
            "fpd/fuse/folder.h": '#include "fpd/replica/engine.h"\n',
            "fpd/replica/engine.h": '#include "json/json.h"\n',
            # A test of the engine may use the folder; the engine may not.
            "fpd/replica/engine_test.cpp": '#include "fpd/fuse/folder.h"\n',
            "fpd/replica/testing/fake.h": '#include "fpd/replica/engine.h"\n',
        }
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        if loops(graph(root)):
            print("self-test: a test's include was taken for a loop")
            return 1
        (root / "fpd/replica/engine.cpp").write_text('#include "fpd/fuse/folder.h"\n')
        found = loops(graph(root))
        if found != [["fpd/fuse", "fpd/replica"]]:
            print(f"self-test: the loop of fpd/fuse and fpd/replica was not found: {found}")
            return 1
    print("ok: the check finds a loop and passes over tests")
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(check(pathlib.Path(sys.argv[1])))
