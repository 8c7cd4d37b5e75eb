#!/usr/bin/python3
"""The layout of a source tree in figures (files, lines, the largest file's share of the lines)
and the check of its layers: exit status 1 when an include runs upwards.

A unit is a file's path without its extension (src/a/b.h and src/a/b.cpp are the unit "a/b").
A unit's folder is the first folder of its path ("" for a file at the top). The folders stand in
the order of LAYERS, from the bottom up; the folders of one layer know nothing of each other. An
include runs upwards when it names a unit of a folder that is not below the including unit's
own (a later layer, the same layer's other folder, a folder not in LAYERS), or when it closes
a cycle between units, also inside one folder (the unit included reaches the including unit
through includes of its own).

Includes name paths relative to the source tree's top (src/), as the build's include directory
does; one that names no file there is not the plug-in's and is left out.

    tools/src_layout.py [SRC_DIR]    (default: src)
"""

import os
import re
import sys

# From the bottom up; see docs/architecture.md for what each folder holds.
LAYERS = [
    ["base"],  # log function and identity, shared texts and their helpers
    ["host"],  # libobs glue that knows no filter record
    ["net"],  # the HTTP client, the update check, the hub download
    ["inference"],  # the record, sessions and runs, adapters, the worker thread
    ["filter"],  # what both filters share above the record
    ["segmentation", "enhancement"],  # the two filters
    [""],  # the module's entry points
]
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".c.in")
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def unit_of(path):
    for suffix in (".c.in", ".cpp", ".h", ".c"):
        if path.endswith(suffix):
            return path[: -len(suffix)]
    return path


def folder_of(unit):
    return unit.split("/", 1)[0] if "/" in unit else ""


def layer_of(folder):
    for level, folders in enumerate(LAYERS):
        if folder in folders:
            return level
    return None


def read_tree(root):
    """The files' line counts and each unit's includes: unit -> {(included unit, file)}."""
    files = []
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                files.append(os.path.relpath(os.path.join(folder, name), root))
    files.sort()
    lines, includes = {}, {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read().splitlines()
        lines[path] = len(text)
        unit = unit_of(path)
        for line in text:
            m = INCLUDE.match(line)
            if m and os.path.isfile(os.path.join(root, m.group(1))):
                included = unit_of(m.group(1))
                if included != unit:
                    includes.setdefault(unit, set()).add((included, path))
    return lines, includes


def upward_includes(includes):
    """(file, included unit, why) of every include that runs upwards."""

    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            u = todo.pop()
            if u == goal:
                return True
            if u not in seen:
                seen.add(u)
                todo.extend(t for t, _ in includes.get(u, ()))
        return False

    upward = []
    for unit, targets in sorted(includes.items()):
        own = layer_of(folder_of(unit))
        for target, path in sorted(targets):
            theirs = layer_of(folder_of(target))
            if own is None:
                upward.append((path, target, f"folder '{folder_of(unit)}' is in no layer"))
            elif theirs is None:
                upward.append((path, target, f"folder '{folder_of(target)}' is in no layer"))
            elif folder_of(target) != folder_of(unit) and theirs >= own:
                upward.append((path, target, "a folder that is not below"))
            elif reaches(target, unit):
                upward.append((path, target, "cycle"))
    return upward


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "src"
    lines, includes = read_tree(root)
    if not lines:
        print(f"no sources under {root}")
        return 1
    upward = upward_includes(includes)
    total = sum(lines.values())
    largest = max(lines, key=lines.get)
    print(f"files: {len(lines)}")
    print(f"lines: {total}")
    print(f"largest: {largest} {lines[largest]} lines, {100.0 * lines[largest] / total:.1f} %")
    order = " < ".join(", ".join(folder or "(top)" for folder in layer) for layer in LAYERS)
    print(f"layers, from the bottom up: {order}")
    print(f"includes running upwards: {len(upward)}")
    for path, target, why in upward:
        print(f"  {path} -> {target} ({why})")
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main())
