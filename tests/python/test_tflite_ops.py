#!/usr/bin/python3
"""Operator tests of tools/tflite_to_onnx.py.

Each case builds a one-operator ONNX graph with the converter's emitters (channel-last interface,
as in the converted networks), runs it through ONNX Runtime (the ort_run tool named by ORT_RUN)
and compares the result with the NumPy reference of the TFLite operator in tflite_reference.py.

    ORT_RUN=/path/to/ort_run /usr/bin/python3 -m unittest tests/python/test_tflite_ops.py
"""

import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

import ort_runner  # noqa: E402
import tflite_reference as ref  # noqa: E402
import tflite_to_onnx as conv  # noqa: E402

SAME, VALID = conv.PADDING_SAME, conv.PADDING_VALID
REF_PADDING = {SAME: ref.SAME, VALID: ref.VALID}
NONE, RELU, RELU_N1_TO_1, RELU6 = conv.ACT_NONE, conv.ACT_RELU, conv.ACT_RELU_N1_TO_1, conv.ACT_RELU6

# Absolute tolerance for float32 graphs against the float64 reference; inputs and weights are
# of order 1 and sums run over at most a few hundred terms.
TOLERANCE = 1e-4


def rand(rng, *shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


# Each case: name, input shapes (channel-last), emitter call, reference call.
# The emitter call gets (builder, input values, constants); the reference (inputs, constants).
def conv_case(name, x_shape, kernel, out_ch, stride, padding, dilation=(1, 1), act=NONE, bias=True):
    def consts(rng):
        return {"filter": rand(rng, out_ch, kernel[0], kernel[1], x_shape[3], scale=0.5),
                "bias": rand(rng, out_ch) if bias else None}
    return (
        name, [x_shape], consts,
        lambda b, v, c: b.conv2d(v[0], c["filter"], c["bias"], stride, padding, dilation, act),
        lambda x, c: ref.conv2d(x[0], c["filter"], c["bias"], stride, REF_PADDING[padding], dilation, act),
    )


def depthwise_case(name, x_shape, kernel, multiplier, stride, padding, dilation=(1, 1), act=NONE):
    def consts(rng):
        channels = x_shape[3] * multiplier
        return {"filter": rand(rng, 1, kernel[0], kernel[1], channels, scale=0.5),
                "bias": rand(rng, channels)}
    return (
        name, [x_shape], consts,
        lambda b, v, c: b.depthwise_conv2d(v[0], c["filter"], c["bias"], stride, padding,
                                           multiplier, dilation, act),
        lambda x, c: ref.depthwise_conv2d(x[0], c["filter"], c["bias"], stride, REF_PADDING[padding],
                                          multiplier, dilation, act),
    )


def transpose_case(name, x_shape, kernel, out_ch, stride, padding):
    def consts(rng):
        return {"filter": rand(rng, out_ch, kernel[0], kernel[1], x_shape[3], scale=0.5),
                "bias": rand(rng, out_ch)}
    return (
        name, [x_shape], consts,
        lambda b, v, c: b.transpose_conv_bias(v[0], c["filter"], c["bias"], stride, padding),
        lambda x, c: ref.transpose_conv_bias(x[0], c["filter"], c["bias"], stride, REF_PADDING[padding]),
    )


def resize_case(name, x_shape, size, align_corners, half_pixel_centers):
    return (
        name, [x_shape], lambda rng: {},
        lambda b, v, c: b.resize_bilinear(v[0], size, align_corners, half_pixel_centers),
        lambda x, c: ref.resize_bilinear(x[0], size, align_corners, half_pixel_centers),
    )


def pool_case(name, x_shape, filter_hw, stride, padding, act=NONE):
    return (
        name, [x_shape], lambda rng: {},
        lambda b, v, c: b.average_pool(v[0], filter_hw, stride, padding, act),
        lambda x, c: ref.average_pool(x[0], filter_hw, stride, REF_PADDING[padding], act),
    )


def mean_case(name, x_shape, axes, keep_dims):
    return (
        name, [x_shape], lambda rng: {},
        lambda b, v, c: b.mean(v[0], axes, keep_dims),
        lambda x, c: ref.mean(x[0], axes, keep_dims),
    )


def binary_case(name, op, shapes, constant_shape=None, act=NONE):
    """op "add" or "mul"; a second graph input when shapes has two entries, else a constant."""
    numpy_op = np.add if op == "add" else np.multiply

    def consts(rng):
        return {"b": rand(rng, *constant_shape)} if constant_shape else {}

    def emit(b, v, c):
        other = v[1] if len(v) > 1 else c["b"]
        return getattr(b, op)(v[0], other, act)

    def reference(x, c):
        other = x[1] if len(x) > 1 else c["b"]
        return ref.ACTIVATIONS[act](numpy_op(x[0].astype(np.float64), other.astype(np.float64)))

    return name, shapes, consts, emit, reference


def unary_case(name, emitter, reference):
    return (name, [[1, 5, 6, 4]], lambda rng: {},
            lambda b, v, c: getattr(b, emitter)(v[0]),
            lambda x, c: reference(x[0].astype(np.float64)))


CASES = [
    # SAME with stride 2: an even size pads only after (0, 1), an odd one on both sides (1, 1).
    conv_case("conv 3x3 SAME stride 2, even 8x8", [1, 8, 8, 3], (3, 3), 5, (2, 2), SAME),
    conv_case("conv 3x3 SAME stride 2, odd 7x9", [1, 7, 9, 3], (3, 3), 5, (2, 2), SAME),
    conv_case("conv 2x2 SAME stride 1 (pad after only)", [1, 6, 5, 2], (2, 2), 3, (1, 1), SAME),
    conv_case("conv 4x3 SAME stride (2, 1), 9x6", [1, 9, 6, 2], (4, 3), 3, (2, 1), SAME),
    conv_case("conv 3x3 SAME dilation 2", [1, 9, 8, 2], (3, 3), 3, (1, 1), SAME, dilation=(2, 2)),
    conv_case("conv 3x3 VALID stride 2", [1, 9, 10, 3], (3, 3), 4, (2, 2), VALID),
    conv_case("conv 1x1 fused RELU", [1, 4, 5, 6], (1, 1), 7, (1, 1), SAME, act=RELU),
    conv_case("conv 1x1 fused RELU6", [1, 4, 5, 6], (1, 1), 7, (1, 1), SAME, act=RELU6),
    conv_case("conv 3x3 fused RELU_N1_TO_1, no bias", [1, 5, 5, 3], (3, 3), 2, (1, 1), SAME,
              act=RELU_N1_TO_1, bias=False),
    depthwise_case("depthwise 3x3 SAME stride 2, even 8x6", [1, 8, 6, 4], (3, 3), 1, (2, 2), SAME),
    depthwise_case("depthwise 5x5 SAME stride 2, odd 9x7", [1, 9, 7, 3], (5, 5), 1, (2, 2), SAME),
    depthwise_case("depthwise multiplier 2 fused RELU", [1, 6, 6, 3], (3, 3), 2, (1, 1), SAME, act=RELU),
    depthwise_case("depthwise multiplier 3 VALID", [1, 7, 8, 2], (3, 2), 3, (1, 1), VALID),
    transpose_case("transposed conv 2x2 stride 2 SAME + bias", [1, 4, 5, 6], (2, 2), 1, (2, 2), SAME),
    transpose_case("transposed conv 3x3 stride 2 SAME (odd crop)", [1, 4, 3, 3], (3, 3), 2, (2, 2), SAME),
    transpose_case("transposed conv 4x4 stride 2 SAME", [1, 3, 4, 2], (4, 4), 2, (2, 2), SAME),
    transpose_case("transposed conv 3x3 stride 2 VALID", [1, 3, 4, 2], (3, 3), 2, (2, 2), VALID),
    transpose_case("transposed conv 1x1 stride 2 SAME (bias-only rows)", [1, 3, 3, 2], (1, 1), 2, (2, 2), SAME),
    resize_case("resize x2 half_pixel_centers", [1, 9, 16, 3], (18, 32), False, True),
    resize_case("resize 5x7 -> 8x11 half_pixel_centers", [1, 5, 7, 2], (8, 11), False, True),
    resize_case("resize 8x8 -> 5x3 half_pixel_centers (down)", [1, 8, 8, 2], (5, 3), False, True),
    resize_case("resize 5x7 -> 9x13 align_corners", [1, 5, 7, 2], (9, 13), True, False),
    resize_case("resize 5x7 -> 8x11 align_corners", [1, 5, 7, 2], (8, 11), True, False),
    resize_case("resize 5x7 -> 8x11 asymmetric", [1, 5, 7, 2], (8, 11), False, False),
    pool_case("global average pool (VALID, filter = input)", [1, 9, 16, 5], (9, 16), (9, 16), VALID),
    pool_case("average pool 3x3 stride 2 SAME (pads not counted)", [1, 7, 8, 3], (3, 3), (2, 2), SAME),
    pool_case("average pool 2x2 stride 2 VALID fused RELU6", [1, 6, 7, 3], (2, 2), (2, 2), VALID, act=RELU6),
    mean_case("mean over H, W keep_dims", [1, 9, 16, 6], [1, 2], True),
    mean_case("mean over H, W without keep_dims", [1, 9, 16, 6], [1, 2], False),
    mean_case("mean over channels keep_dims", [1, 4, 5, 6], [3], True),
    binary_case("mul [1,h,w,c] x [1,1,1,c] (squeeze-and-excite)", "mul", [[1, 6, 7, 5], [1, 1, 1, 5]]),
    binary_case("mul by constant [c]", "mul", [[1, 4, 3, 5]], constant_shape=[5]),
    binary_case("mul by constant [1,h,1,1]", "mul", [[1, 4, 3, 5]], constant_shape=[1, 4, 1, 1]),
    binary_case("add same shapes fused RELU", "add", [[1, 5, 4, 3], [1, 5, 4, 3]], act=RELU),
    binary_case("add constant [1,1,1,c] fused RELU6", "add", [[1, 5, 4, 3]], constant_shape=[1, 1, 1, 3],
                act=RELU6),
    (
        # After a MEAN without keep_dims the value is [N, C] in both layouts: a constant beside it
        # must not be re-laid channel-first.
        "mul by constant [c] after mean without keep_dims", [[1, 4, 3, 5]],
        lambda rng: {"b": rand(rng, 5)},
        lambda b, v, c: b.mul(b.mean(v[0], [1, 2], False), c["b"]),
        lambda x, c: ref.mean(x[0], [1, 2], False) * c["b"],
    ),
    unary_case("relu", "relu", lambda x: np.maximum(x, 0.0)),
    unary_case("hard_swish", "hard_swish", ref.hard_swish),
    unary_case("logistic", "logistic", ref.logistic),
]


class TfliteOperatorTest(unittest.TestCase):
    max_differences = {}

    @classmethod
    def tearDownClass(cls):
        if cls.max_differences:
            width = max(map(len, cls.max_differences))
            lines = [f"  {name:<{width}}  {diff:.2e}" for name, diff in cls.max_differences.items()]
            sys.stderr.write("\nmax |ONNX Runtime - reference| per case:\n" + "\n".join(lines) + "\n")

    def test_operators_match_reference(self):
        for index, (name, shapes, make_constants, emit, reference) in enumerate(CASES):
            with self.subTest(name):
                rng = np.random.default_rng(index)
                # Values straddle zero and reach past +-3 so that every activation's kinks matter.
                inputs = [rand(rng, *shape, scale=2.5) for shape in shapes]
                constants = make_constants(rng)
                builder = conv.OnnxGraphBuilder()
                values = [builder.add_input_nhwc(f"x{i}", s) for i, s in enumerate(shapes)]
                builder.add_output_nhwc(emit(builder, values, constants), "y")
                (got,) = ort_runner.run_model(builder.make_model(), inputs)
                want = reference(inputs, constants)
                self.assertEqual(got.shape, want.shape)
                diff = float(np.abs(got - want).max())
                self.max_differences[name] = diff
                self.assertLess(diff, TOLERANCE)

    def test_two_class_output(self):
        """(1 - p, p) on the last axis, from a channel-first single-channel value."""
        builder = conv.OnnxGraphBuilder()
        x = builder.add_input_nhwc("x", [1, 3, 4, 1])
        builder.add_output_nhwc(builder.logistic(x), "y", two_class=True)
        inputs = rand(np.random.default_rng(7), 1, 3, 4, 1, scale=3)
        (got,) = ort_runner.run_model(builder.make_model(), [inputs])
        p = ref.logistic(inputs.astype(np.float64))
        self.assertEqual(got.shape, (1, 3, 4, 2))
        self.assertLess(np.abs(got[..., 1:] - p).max(), 1e-6)
        self.assertLess(np.abs(got[..., :1] - (1 - p)).max(), 1e-6)

    def test_refuses_reordering_mean(self):
        """MEAN over H alone without keep_dims would leave [N, W, C] in one layout and [N, C, W] in
        the other; the emitter must refuse rather than silently swap axes."""
        builder = conv.OnnxGraphBuilder()
        x = builder.add_input_nhwc("x", [1, 3, 4, 5])
        with self.assertRaises(conv.ConversionError):
            builder.mean(x, [1], False)

    def test_same_padding_puts_odd_pixel_after(self):
        table = [
            # size, kernel, stride, dilation -> (out, (before, after))
            ((8, 3, 2, 1), (4, (0, 1))),
            ((7, 3, 2, 1), (4, (1, 1))),
            ((6, 2, 1, 1), (6, (0, 1))),
            ((9, 3, 1, 2), (9, (2, 2))),
            ((16, 5, 2, 1), (8, (1, 2))),
            ((5, 1, 2, 1), (3, (0, 0))),
        ]
        for args, expected in table:
            with self.subTest(args):
                self.assertEqual(conv.tflite_padding(*args, conv.PADDING_SAME), expected)


if __name__ == "__main__":
    unittest.main()
