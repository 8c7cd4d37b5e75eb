#!/usr/bin/python3
"""Checks of tools/src_layout.py, the check of the source folders' layers, on small trees made
for each case: every kind of include that runs upwards is named and fails the check, and the
includes a layered tree is made of pass.

    /usr/bin/python3 -m unittest tests/python/test_src_layout.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "tools", "src_layout.py")

# A tree that keeps to the layers: each file's quoted includes.
LAYERED = {
    "base/plugin-support.h": [],
    "base/plugin-support.c.in": ["base/plugin-support.h"],
    "host/color-space.h": [],
    "host/color-space.cpp": ["host/color-space.h", "base/plugin-support.h"],
    "inference/FilterData.h": ["host/color-space.h"],
    "inference/models/Model.h": [],
    "inference/models/ModelRVM.h": ["inference/models/Model.h"],
    "filter/obs-utils.h": ["inference/FilterData.h"],
    "segmentation/mask-pipeline.h": [],
    "segmentation/background-filter.cpp": ["filter/obs-utils.h", "segmentation/mask-pipeline.h"],
    "enhancement/enhance-filter.cpp": ["filter/obs-utils.h", "inference/models/ModelRVM.h"],
    "plugin-main.cpp": ["segmentation/mask-pipeline.h", "base/plugin-support.h"],
}


def run(tree):
    with tempfile.TemporaryDirectory() as src:
        for path, includes in tree.items():
            os.makedirs(os.path.join(src, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                f.write("#pragma once\n\n#include <obs-module.h>\n")
                f.writelines(f'#include "{target}"\n' for target in includes)
        return subprocess.run([sys.executable, TOOL, src], capture_output=True, text=True)


class SrcLayoutTest(unittest.TestCase):
    def test_layered_tree_passes(self):
        result = run(LAYERED)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("files: 12", result.stdout)
        self.assertIn("includes running upwards: 0", result.stdout)

    def test_each_upward_include_fails(self):
        cases = [
            # (name, file, added include, what the line says)
            ("lower folder includes a higher one", "host/color-space.cpp",
             "inference/FilterData.h", "host/color-space.cpp -> inference/FilterData (a folder"),
            ("a folder includes the top", "base/plugin-support.c.in", "plugin-main.cpp",
             "base/plugin-support.c.in -> plugin-main (a folder"),
            ("one filter includes the other", "enhancement/enhance-filter.cpp",
             "segmentation/mask-pipeline.h",
             "enhancement/enhance-filter.cpp -> segmentation/mask-pipeline (a folder"),
            ("cycle inside a folder", "inference/models/Model.h", "inference/models/ModelRVM.h",
             "inference/models/Model.h -> inference/models/ModelRVM (cycle)"),
        ]
        for name, path, include, line in cases:
            with self.subTest(name):
                tree = {p: list(i) for p, i in LAYERED.items()}
                tree[path].append(include)
                result = run(tree)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(line, result.stdout)
                self.assertNotIn("includes running upwards: 0", result.stdout)

    def test_folder_outside_the_layers_fails(self):
        tree = dict(LAYERED)
        tree["gadgets/gadget.cpp"] = ["base/plugin-support.h"]
        result = run(tree)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("gadgets/gadget.cpp -> base/plugin-support (folder 'gadgets' is in no layer)",
                      result.stdout)


if __name__ == "__main__":
    unittest.main()
