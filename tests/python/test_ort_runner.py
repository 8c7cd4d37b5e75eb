#!/usr/bin/python3
"""The runner's profile (ort_run --profile, read by ort_runner.profile_model) names the operators
the runtime ran and gives each one's time per run.

    ORT_RUN=/path/to/ort_run /usr/bin/python3 -m unittest tests/python/test_ort_runner.py
"""

import os
import sys
import unittest

import numpy as np
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ort_runner  # noqa: E402


def two_operators():
    """y = sigmoid(a + b) over [1, 8, 64, 64], as two nodes the runtime keeps apart."""
    shape = [1, 8, 64, 64]
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["s"], name="sum"), helper.make_node("Sigmoid", ["s"], ["y"], name="squash")],
        "two_operators",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n in ("a", "b")],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


class ProfileTest(unittest.TestCase):
    def test_names_each_operator_with_its_time_per_run(self):
        rng = np.random.default_rng(3)
        inputs = [rng.uniform(-1, 1, (1, 8, 64, 64)) for _ in range(2)]
        times = ort_runner.profile_model(two_operators(), inputs, runs=5)
        self.assertEqual(sorted(times), [("squash", "Sigmoid"), ("sum", "Add")])
        for key, ms in times.items():
            self.assertGreater(ms, 0.0, key)


if __name__ == "__main__":
    unittest.main()
