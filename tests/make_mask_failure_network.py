#!/usr/bin/python3
"""A MediaPipe-layout test network whose run fails on demand.

Usage: make_mask_failure_network.py OUTFILE

in: input_rgb [1, 24, 40, 3] channel-last; out: segment [1, 24, 40, 2] channel-last.
Function: as the MediaPipe test network of tools/make_test_networks.py (channel 1 = R / 255,
channel 0 = 1 - R / 255, so the mask through the adapter is R), except that the output is
tiled along the height by 1 + floor(R / 255) of the top-left pixel: a frame whose top-left
pixel has R = 255 gives a [1, 48, 40, 2] result, which does not fit the pre-allocated output
tensor, and ONNX Runtime fails that run with an exception. Any other frame runs normally.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from make_test_networks import GraphBuilder  # noqa: E402


def build():
    g = GraphBuilder("mediapipe_failing")
    x = g.input("input_rgb", [1, 24, 40, 3])
    red = g.channel(x, 3, 0)
    back = g.op("Sub", [g.const(1.0), red])
    planes = g.op("Concat", [back, red], axis=3)
    corner = g.op("Reshape", [g.op("Slice", [red, g.const([0, 0, 0, 0], np.int64),
                                             g.const([1, 1, 1, 1], np.int64)]),
                              g.const([1], np.int64)])
    times = g.op("Cast", [g.op("Add", [g.op("Floor", [corner]), g.const([1.0])])],
                 to=TensorProto.INT64)
    one = g.const([1], np.int64)
    repeats = g.op("Concat", [one, times, one, one], axis=0)
    g.op("Tile", [planes, repeats], g.output("segment", [1, 24, 40, 2]))
    return g.model()


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_mask_failure_network.py OUTFILE\n")
        return 2
    model = build()
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(os.path.abspath(argv[1])), exist_ok=True)
    with open(argv[1], "wb") as f:
        f.write(model.SerializeToString(deterministic=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
