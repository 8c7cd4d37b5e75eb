#!/usr/bin/python3
"""Where a run of Robust Video Matting's time goes: ONNX Runtime's own profile of the shipped file
(data/models/rvm_mobilenetv3_fp32.onnx) on one thread, by operator and by part of the network,
at the plug-in's 320 x 192 source and each downsample ratio given (default: the adapter's 0.75
and 1). The picture and the states are random (the time does not depend on the values). The
operators are those the runtime runs after its optimisations: convolutions fused with their
activation and laid out in its blocked channel layout (the Reorder operators convert to and from
it), the refiner's nodes inside the If of the ratio.

    ORT_RUN=BUILD/tools/ort_run /usr/bin/python3 tools/rvm_profile.py [RATIO ...]
"""

import os
import re
import sys

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "python"))

import ort_runner  # noqa: E402

NETWORK = os.path.join(REPO, "data", "models", "rvm_mobilenetv3_fp32.onnx")
STATE_CHANNELS = [16, 20, 40, 64]
# Parts of the network by the names the TensorFlow graph gives its layers.
PARTS = [("encoder (MobileNetV3)", r"mobile_net_v3_encoder"), ("LR-ASPP", r"lraspp"),
         ("decoder: bottleneck block", r"bottleneck_block"),
         ("decoder: upsampling block 1/8", r"upsampling_block_(?!\d)"),
         ("decoder: upsampling block 1/4", r"upsampling_block_1_"), ("decoder: upsampling block 1/2", r"upsampling_block_2_"),
         ("decoder: output block", r"output_block"), ("refiner (fast guided filter)", r"fast_guided_filter"),
         ("layout reorders", r"^Reorder")]


def part_of(name):
    return next((label for label, pattern in PARTS if re.search(pattern, name)), "other")


def profile(ratio, runs=30):
    rng = np.random.default_rng(1)
    h, w = int(192 * ratio), int(320 * ratio)  # the graph truncates the scaled size
    states = [rng.uniform(0, 1, (1, c, -(-h >> i), -(-w >> i))) for i, c in enumerate(STATE_CHANNELS, 1)]
    feeds = [rng.uniform(0, 1, (1, 3, 192, 320))] + states + [np.array([ratio])]
    return ort_runner.profile_model(NETWORK, feeds, runs)


def main(argv):
    ratios = [float(a) for a in argv] or [0.75, 1.0]
    for ratio in ratios:
        times = {k: v for k, v in profile(ratio).items() if k[1] != "If"}  # an If's time holds its branch's
        total = sum(times.values())
        by_op, by_part = {}, {}
        for (name, op), ms in times.items():
            by_op[op] = by_op.get(op, 0.0) + ms
            by_part[part_of(name)] = by_part.get(part_of(name), 0.0) + ms
        print(f"\nratio {ratio}: {total:.1f} ms of operators per run (profiled)")
        for title, table in (("operator", by_op), ("part", by_part)):
            print(f"| {title} | ms per run | share |\n|---|---|---|")
            for key, ms in sorted(table.items(), key=lambda kv: -kv[1]):
                if ms >= 0.05:
                    print(f"| {key} | {ms:.2f} | {100 * ms / total:.0f} % |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
