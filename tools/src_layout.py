#!/usr/bin/python3
"""The layout of a source tree in figures: files, lines, the largest file's share of the lines,
and the includes that run upwards.

A unit is a file's path without its extension (src/a.h and src/a.cpp are the unit "a"). An
include runs upwards when it closes a cycle between units (the unit included reaches the
including unit through includes of its own), or when a unit of a sub-folder (the libraries:
models/, ort-utils/, obs-utils/, ...) includes a unit of the top level other than the base units
that the sub-folders are built on: the log function and identity (plugin-support), the shared
texts and their helpers (consts, text-utils, host-text), none of which includes another unit of
the plug-in, and the record the inference core works on (FilterData).

    tools/src_layout.py [SRC_DIR]    (default: src)
"""

import os
import re
import sys

BASE_TOP = {"plugin-support", "consts", "text-utils", "host-text", "FilterData"}
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".c.in")


def unit_of(path):
    for suffix in (".c.in", ".cpp", ".h", ".c"):
        if path.endswith(suffix):
            return path[: -len(suffix)]
    return path


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                files.append(os.path.relpath(os.path.join(folder, name), root))
    files.sort()
    lines = {}
    includes = {}  # unit -> set of (included unit, including file)
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read().splitlines()
        lines[path] = len(text)
        unit = unit_of(path)
        folder = os.path.dirname(path)
        for line in text:
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            target = m.group(1)
            # Includes name paths from src/ or, failing that, from the including file's folder.
            if not os.path.exists(os.path.join(root, target)):
                target = os.path.normpath(os.path.join(folder, target))
            if not os.path.exists(os.path.join(root, target)):
                continue
            included = unit_of(target)
            if included != unit:
                includes.setdefault(unit, set()).add((included, path))

    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            u = todo.pop()
            if u == goal:
                return True
            if u in seen:
                continue
            seen.add(u)
            todo.extend(t for t, _ in includes.get(u, ()))
        return False

    upward = []
    for unit, targets in sorted(includes.items()):
        for target, path in sorted(targets):
            lower = os.path.dirname(unit) != ""
            top_target = os.path.dirname(target) == ""
            if reaches(target, unit):
                upward.append((path, target, "cycle"))
            elif lower and top_target and target not in BASE_TOP:
                upward.append((path, target, "library includes a top-level unit"))

    total = sum(lines.values())
    largest = max(lines, key=lines.get)
    print(f"files: {len(files)}")
    print(f"lines: {total}")
    print(f"largest: {largest} {lines[largest]} lines, {100.0 * lines[largest] / total:.1f} %")
    print(f"includes running upwards: {len(upward)}")
    for path, target, why in upward:
        print(f"  {path} -> {target} ({why})")


if __name__ == "__main__":
    main()
