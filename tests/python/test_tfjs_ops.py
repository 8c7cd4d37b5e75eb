#!/usr/bin/python3
"""Operator tests of tools/tfjs_to_onnx.py.

Each case is a small TensorFlow graph in the TensorFlow.js JSON form (nodes with typed
attributes, weights in a manifest and a weight buffer, quantised ones as uint8), read with the
converter's reader, converted, run through ONNX Runtime (the ort_run tool named by ORT_RUN) and
compared with tfjs_reference.py's literal interpretation of the same graph. Rank-4 tensors go
into and come out of the ONNX graphs channel-first.

    ORT_RUN=/path/to/ort_run /usr/bin/python3 -m unittest tests/python/test_tfjs_ops.py
"""

import base64
import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")]

import ort_runner  # noqa: E402
import tfjs_reference as ref  # noqa: E402
import tfjs_to_onnx as conv  # noqa: E402
from onnx_graph import ConversionError  # noqa: E402

# float32 graphs against the float64 reference; values of order 1, sums of a few hundred terms.
TOLERANCE = 1e-4


def attr(value):
    """A Python value as a typed JSON attribute."""
    if isinstance(value, bool):
        return {"b": value}
    if isinstance(value, int):
        return {"i": str(value)}
    if isinstance(value, float):
        return {"f": value}
    if isinstance(value, str):
        if value.startswith("DT_"):
            return {"type": value}
        return {"s": base64.b64encode(value.encode()).decode()}
    if value and isinstance(value[0], str):
        return {"list": {"s": [base64.b64encode(v.encode()).decode() for v in value]}}
    return {"list": {"i": [str(v) for v in value]}}


def n(name, op, *inputs, **attrs):
    return {"name": name, "op": op, "input": list(inputs), "attr": {k: attr(v) for k, v in attrs.items()}}


def const(name):
    return n(name, "Const")


def quantised(array):
    """Marks a float constant to be stored as uint8 steps."""
    return ("uint8", np.asarray(array, np.float64))


def model_json(nodes, weights, inputs, outputs):
    """The JSON object and weight bytes of a graph model; weights in the order given."""
    manifest, data = [], b""
    for name, value in weights.items():
        entry = {"name": name}
        if isinstance(value, tuple):
            array = value[1]
            lo, hi = float(array.min()), float(array.max())
            scale = (hi - lo) / 255 if hi > lo else 1.0
            q = np.clip(np.rint((array - lo) / scale), 0, 255).astype(np.uint8)
            entry.update(dtype="float32", shape=list(array.shape),
                         quantization={"dtype": "uint8", "min": lo, "scale": scale, "original_dtype": "float32"})
            data += q.tobytes()
        else:
            array = np.asarray(value)
            if array.dtype == np.bool_:
                entry.update(dtype="bool", shape=list(array.shape))
                data += array.astype(np.uint8).tobytes()
            elif array.dtype.kind == "i":
                entry.update(dtype="int32", shape=list(array.shape))
                data += array.astype("<i4").tobytes()
            else:
                entry.update(dtype="float32", shape=list(array.shape))
                data += array.astype("<f4").tobytes()
        manifest.append(entry)
    nodes = nodes + [n(k, "Placeholder", dtype="DT_FLOAT") for k in inputs]
    model = {
        "format": "graph-model",
        "generatedBy": "test",
        "signature": {"inputs": {k: {"name": f"{k}:0"} for k in inputs},
                      "outputs": {k: {"name": v} for k, v in outputs.items()}},
        "modelTopology": {"node": nodes, "library": {}, "versions": {"producer": 716}},
        "weightsManifest": [{"paths": ["model.bin"], "weights": manifest}],
    }
    return model, data


def rand(rng, *shape, scale=1.0):
    return rng.standard_normal(shape) * scale


def conv_nodes(op, x, filt, bias, **attrs):
    base = dict(strides=[1, 1, 1, 1], dilations=[1, 1, 1, 1], padding="VALID", data_format="NHWC")
    base.update(attrs)
    inputs = [x, "w"] + (["b"] if bias else [])
    return [n("y", op, *inputs, **base)]


class Case:
    def __init__(self, name, inputs, nodes, weights, outputs=("y:0",), symbolic=False, feeds=None):
        self.name = name
        self.inputs = inputs  # {key: NHWC shape}
        self.nodes = nodes
        self.weights = weights
        self.outputs = list(outputs)
        self.symbolic = symbolic  # declare the spatial dimensions of rank-4 inputs by name
        self.feeds = feeds or {}  # key -> fixed values (instead of random ones)


def make_cases():
    rng = np.random.default_rng(14)
    cases = []

    def conv_case(name, shape, kernel, out_ch, op="_FusedConv2D", fused=("BiasAdd",), q=False, **attrs):
        filt = rand(rng, kernel[0], kernel[1], shape[3], out_ch, scale=0.5)
        weights = {"w": quantised(filt) if q else filt}
        if fused:
            weights["b"] = rand(rng, out_ch)
            attrs["fused_ops"] = list(fused)
            attrs["num_args"] = 1
        cases.append(Case(name, {"x": shape}, conv_nodes(op, "x", "w", bool(fused), **attrs) + [const("w")]
                          + ([const("b")] if fused else []), weights))

    conv_case("fused conv 3x3 VALID stride 2, uint8 filter", [1, 9, 8, 3], (3, 3), 5, q=True,
              strides=[1, 2, 2, 1])
    conv_case("fused conv 3x3 SAME stride 2, odd 7x9, Relu", [1, 7, 9, 3], (3, 3), 4,
              fused=("BiasAdd", "Relu"), padding="SAME", strides=[1, 2, 2, 1])
    conv_case("fused conv 3x3 SAME dilation 2", [1, 9, 8, 2], (3, 3), 3, padding="SAME",
              dilations=[1, 2, 2, 1])
    conv_case("Conv2D 1x1 without bias", [1, 4, 5, 6], (1, 1), 7, op="Conv2D", fused=())

    # A convolution over a channel concatenation becomes one convolution per part, summed: parts
    # of 16 and 3 channels and a crop whose channel count only the filter tells.
    cases.append(Case("fused conv 3x3 SAME Relu over ConcatV2 of three parts, one a crop",
                      {"x": [1, 6, 7, 16], "z": [1, 6, 7, 3], "c": [1, 6, 8, 5]},
                      [n("crop", "Slice", "c", "zeros", "size"),
                       n("cat", "ConcatV2", "x", "z", "crop", "axis", N=3)]
                      + conv_nodes("_FusedConv2D", "cat", "w", True, padding="SAME", fused_ops=["BiasAdd", "Relu"],
                                   num_args=1)
                      + [const(k) for k in ("zeros", "size", "axis", "w", "b")],
                      {"zeros": np.zeros(4, int), "size": np.array([-1, 6, 7, -1]), "axis": np.array(-1),
                       "w": quantised(rand(rng, 3, 3, 24, 4, scale=0.3)), "b": rand(rng, 4)}))
    # The concatenation is read by something else too: it stays one, and so does the convolution.
    cases.append(Case("Conv2D over a ConcatV2 that is also an output", {"x": [1, 4, 5, 2], "z": [1, 4, 5, 3]},
                      [n("cat", "ConcatV2", "x", "z", "axis", N=2)] + conv_nodes("Conv2D", "cat", "w", False)
                      + [const("axis"), const("w")],
                      {"axis": np.array(3), "w": rand(rng, 3, 3, 5, 2)}, outputs=("y:0", "cat:0")))

    def depthwise_case(name, shape, kernel, multiplier, op="FusedDepthwiseConv2dNative", fused=("BiasAdd",),
                       **attrs):
        filt = rand(rng, kernel[0], kernel[1], shape[3], multiplier, scale=0.5)
        weights = {"w": filt}
        if fused:
            weights["b"] = rand(rng, shape[3] * multiplier)
            attrs["fused_ops"] = list(fused)
        cases.append(Case(name, {"x": shape}, conv_nodes(op, "x", "w", bool(fused), **attrs) + [const("w")]
                          + ([const("b")] if fused else []), weights))

    depthwise_case("fused depthwise 3x3 stride 2 Relu", [1, 8, 7, 4], (3, 3), 1,
                   fused=("BiasAdd", "Relu"), strides=[1, 2, 2, 1])
    depthwise_case("fused depthwise multiplier 2", [1, 6, 6, 3], (3, 3), 2)
    depthwise_case("depthwise 5x5 SAME without bias", [1, 7, 9, 3], (5, 5), 1,
                   op="DepthwiseConv2dNative", fused=(), padding="SAME")

    paddings = np.array([[0, 0], [1, 2], [2, 1], [0, 0]])
    cases.append(Case("Pad then VALID conv (zero padding)", {"x": [1, 5, 6, 2]},
                      [n("p", "Pad", "x", "pads")] + conv_nodes("Conv2D", "p", "w", False)
                      + [const("pads"), const("w")],
                      {"pads": paddings, "w": rand(rng, 3, 3, 2, 3)}))
    for shape, symbolic in (([1, 7, 9, 3], False), ([1, 7, 9, 3], True), ([1, 8, 6, 3], True)):
        cases.append(Case(f"AvgPool 2x2 stride 2 SAME {shape[1]}x{shape[2]}"
                          + (" (sizes known at run time)" if symbolic else ""), {"x": shape},
                          [n("y", "AvgPool", "x", ksize=[1, 2, 2, 1], strides=[1, 2, 2, 1], padding="SAME",
                             data_format="NHWC")], {}, symbolic=symbolic))
    for axes in ([1, 2], [3]):
        cases.append(Case(f"Mean over {axes} keep_dims", {"x": [1, 5, 6, 4]},
                          [n("y", "Mean", "x", "axes", keep_dims=True), const("axes")],
                          {"axes": np.array(axes)}))

    # Element-wise, each with a channel-last constant [C] (laid out for the channel-first graph),
    # a scalar, and a second input.
    for op in ("Add", "AddV2", "Sub", "Mul", "RealDiv", "Minimum", "Maximum"):
        c = rng.uniform(0.5, 2.0, [4])
        cases.append(Case(f"{op} with constant [C] on the left", {"x": [1, 3, 5, 4]},
                          [n("y", op, "c", "x"), const("c")], {"c": c}))
        cases.append(Case(f"{op} with a uint8 scalar on the right", {"x": [1, 3, 5, 4]},
                          [n("y", op, "x", "c"), const("c")], {"c": quantised(np.array(1.5))}))
        cases.append(Case(f"{op} of two inputs, [1,1,1,C] broadcast", {"x": [1, 3, 5, 4], "z": [1, 1, 1, 4]},
                          [n("y", op, "x", "z")], {}))
    for op in ("Square", "Relu6", "Sigmoid", "Tanh"):
        cases.append(Case(op, {"x": [1, 3, 5, 4]}, [n("y", op, "x")], {}))

    for axis in (3, -1):
        cases.append(Case(f"ConcatV2 on axis {axis}", {"x": [1, 3, 4, 2], "z": [1, 3, 4, 5]},
                          [n("y", "ConcatV2", "x", "z", "axis", N=2), const("axis")], {"axis": np.array(axis)}))
    cases.append(Case("Split in two on the channels", {"x": [1, 3, 4, 6]},
                      [n("y", "Split", "dim", "x", num_split=2), const("dim")], {"dim": np.array(3)},
                      outputs=("y:0", "y:1")))
    cases.append(Case("SplitV [3, -1] on the channels", {"x": [1, 3, 4, 5]},
                      [n("y", "SplitV", "x", "sizes", "dim", num_split=2), const("sizes"), const("dim")],
                      {"sizes": np.array([3, -1]), "dim": np.array(-1)}, outputs=("y:0", "y:1")))

    # Up-sampling as RVM's decoder does it: size = Shape(x)[1:3] * 2, then a crop to the size of
    # a skip connection: Slice(up, 0, [-1, h, w, -1]) with h, w = Shape(skip)[1], Shape(skip)[2].
    for symbolic in (False, True):
        cases.append(Case("ResizeBilinear x2 (size from Shape), crop to the skip's size"
                          + (" (sizes known at run time)" if symbolic else ""),
                          {"x": [1, 3, 5, 2], "skip": [1, 5, 9, 1]},
                          [n("s", "Shape", "x", out_type="DT_INT32"),
                           n("hw", "StridedSlice", "s", "b1", "b3", "one", begin_mask=0, end_mask=0,
                             shrink_axis_mask=0, ellipsis_mask=0, new_axis_mask=0),
                           n("size", "Mul", "hw", "two"),
                           n("up", "ResizeBilinear", "x", "size", half_pixel_centers=True, align_corners=False),
                           n("ss", "Shape", "skip", out_type="DT_INT32"),
                           n("h", "StridedSlice", "ss", "b1", "b2", "one", shrink_axis_mask=1),
                           n("w", "StridedSlice", "ss", "b2", "b3", "one", shrink_axis_mask=1),
                           n("size4", "Pack", "m1", "h", "w", "m1", axis=0, N=4),
                           n("y", "Slice", "up", "zeros", "size4")]
                          + [const(k) for k in ("b1", "b2", "b3", "one", "two", "m1", "zeros")],
                          {"b1": np.array([1]), "b2": np.array([2]), "b3": np.array([3]), "one": np.array([1]),
                           "two": np.array([2, 2]), "m1": np.array(-1), "zeros": np.zeros(4, int)},
                          symbolic=symbolic))
    cases.append(Case("StridedSlice with begin and end masks, then Cast to float", {"x": [1, 3, 5, 2]},
                      [n("s", "Shape", "x", out_type="DT_INT32"),
                       n("t", "StridedSlice", "s", "b2", "b3", "one", begin_mask=1, end_mask=0),
                       n("u", "StridedSlice", "s", "b2", "b3", "one", begin_mask=0, end_mask=1),
                       n("c", "ConcatV2", "t", "u", "axis0", N=2),
                       n("y", "Cast", "c", SrcT="DT_INT32", DstT="DT_FLOAT")]
                      + [const(k) for k in ("b2", "b3", "one", "axis0")],
                      {"b2": np.array([2]), "b3": np.array([3]), "one": np.array([1]), "axis0": np.array(0)}))
    cases.append(Case("FloorMod of negative integers, Cast float to int truncates", {"x": [1, 1, 1, 3]},
                      [n("m", "FloorMod", "a", "d"),
                       n("t", "Cast", "f", SrcT="DT_FLOAT", DstT="DT_INT32"),
                       n("s", "AddV2", "m", "t"),
                       n("sf", "Cast", "s", SrcT="DT_INT32", DstT="DT_FLOAT"),
                       n("y", "Mul", "x", "sf")]
                      + [const(k) for k in ("a", "d", "f")],
                      {"a": np.array([-3, 3, -4]), "d": np.array([2, -2, 3]), "f": np.array([2.7, -2.7, 0.5])}))
    cases.append(Case("BroadcastTo a state of one pixel to the shape of x", {"x": [1, 3, 5, 4], "r": [1, 1, 1, 1]},
                      [n("s", "Shape", "x", out_type="DT_INT32"), n("b", "BroadcastTo", "r", "s"),
                       n("y", "ConcatV2", "x", "b", "axis", N=2), const("axis")], {"axis": np.array(3)}))

    # A dilated depthwise convolution as TensorFlow writes it: the paddings and crops that make
    # H and W multiples of the rate are computed from the shape, the convolution runs on the
    # batch of the rate x rate phases, and BatchToSpaceND puts the pixels back.
    for shape, symbolic in (([1, 7, 9, 3], False), ([1, 6, 9, 3], True)):
        cases.append(Case(f"SpaceToBatchND, depthwise 3x3, BatchToSpaceND (rate 2) on {shape[1]}x{shape[2]}"
                          + (" (sizes known at run time)" if symbolic else ""), {"x": shape},
                          [n("s", "Shape", "x", out_type="DT_INT32"),
                           n("hw", "StridedSlice", "s", "b1", "b3", "one"),
                           n("mod", "FloorMod", "hw", "rate"), n("sub", "Sub", "rate", "mod"),
                           n("extra", "FloorMod", "sub", "rate"),
                           n("eh", "StridedSlice", "extra", "b0", "b1", "one", shrink_axis_mask=1),
                           n("ew", "StridedSlice", "extra", "b1", "b2", "one", shrink_axis_mask=1),
                           n("ph", "Pack", "zero", "eh", N=2), n("pw", "Pack", "zero", "ew", N=2),
                           n("pads", "Pack", "ph", "pw", N=2),
                           n("s2b", "SpaceToBatchND", "x", "rate", "pads"),
                           n("dw", "DepthwiseConv2dNative", "s2b", "w", strides=[1, 1, 1, 1], padding="VALID",
                             dilations=[1, 1, 1, 1], data_format="NHWC"),
                           n("y", "BatchToSpaceND", "dw", "rate", "pads")]
                          + [const(k) for k in ("b0", "b1", "b2", "b3", "one", "rate", "zero", "w")],
                          {"b0": np.array([0]), "b1": np.array([1]), "b2": np.array([2]), "b3": np.array([3]),
                           "one": np.array([1]), "rate": np.array([2, 2]), "zero": np.array(0),
                           "w": rand(rng, 3, 3, 3, 1)}, symbolic=symbolic))
    # The same three with paddings and crops that differ (one dilated convolution between a pad
    # and a crop), and with the batch of phases also read, as an output of its own (three
    # operators converted one by one).
    cases.append(Case("SpaceToBatchND, depthwise 3x3, BatchToSpaceND (rate 2), the phases read too",
                      {"x": [1, 7, 9, 3]},
                      [n("s2b", "SpaceToBatchND", "x", "rate", "pads"),
                       n("dw", "DepthwiseConv2dNative", "s2b", "w", strides=[1, 1, 1, 1], padding="VALID",
                         dilations=[1, 1, 1, 1], data_format="NHWC"),
                       n("y", "BatchToSpaceND", "dw", "rate", "crops")]
                      + [const(k) for k in ("rate", "pads", "crops", "w")],
                      {"rate": np.array([2, 2]), "pads": np.array([[1, 2], [2, 1]]), "crops": np.array([[0, 1], [1, 0]]),
                       "w": rand(rng, 3, 3, 3, 1)}, outputs=("y:0", "s2b:0")))
    cases.append(Case("SpaceToBatchND, depthwise 3x3, BatchToSpaceND (rate 2), paddings not the crops",
                      {"x": [1, 7, 9, 3]},
                      [n("s2b", "SpaceToBatchND", "x", "rate", "pads"),
                       n("dw", "DepthwiseConv2dNative", "s2b", "w", strides=[1, 1, 1, 1], padding="VALID",
                         dilations=[1, 1, 1, 1], data_format="NHWC"),
                       n("y", "BatchToSpaceND", "dw", "rate", "crops")]
                      + [const(k) for k in ("rate", "pads", "crops", "w")],
                      {"rate": np.array([2, 2]), "pads": np.array([[1, 2], [2, 1]]), "crops": np.array([[0, 1], [1, 0]]),
                       "w": rand(rng, 3, 3, 3, 1)}))

    # tf.cond on the ratio as RVM's is: then passes x through, else resizes it by the ratio.
    cond = [n("eq", "Equal", "ratio", "one_f", incompatible_shape_error=False), n("pred", "Squeeze", "eq"),
            n("sw_x", "Switch", "x", "pred"), n("sw_r", "Switch", "ratio", "pred"),
            n("then", "Identity", "sw_x:1"),
            n("s", "Shape", "sw_x", out_type="DT_INT32"),
            n("hw", "StridedSlice", "s", "b1", "b3", "one"),
            n("hwf", "Cast", "hw", SrcT="DT_INT32", DstT="DT_FLOAT"),
            n("scaled", "Mul", "hwf", "sw_r"),
            n("size", "Cast", "scaled", SrcT="DT_FLOAT", DstT="DT_INT32"),
            n("else", "ResizeBilinear", "sw_x", "size", half_pixel_centers=True, align_corners=False),
            n("merged", "Merge", "then", "else", N=2),
            n("y", "Mul", "merged", "two_f")] + [const(k) for k in ("one_f", "b1", "b3", "one", "two_f")]
    cond_weights = {"one_f": np.array(1.0), "b1": np.array([1]), "b3": np.array([3]), "one": np.array([1]),
                    "two_f": np.array(2.0)}
    for ratio in (1.0, 0.5):
        cases.append(Case(f"Switch/Merge on the ratio (If), ratio {ratio}", {"x": [1, 6, 10, 3], "ratio": [1]},
                          cond, cond_weights, feeds={"ratio": np.array([ratio])}))
    return cases


def convert_case(case):
    model, data = model_json(case.nodes, case.weights, list(case.inputs), {"y" if len(case.outputs) == 1 else f"y{i}": o
                                                                           for i, o in enumerate(case.outputs)})
    graph = conv.graph_from_json(model, data)
    inputs = []
    for key, shape in case.inputs.items():
        if len(shape) == 4:
            nhwc = list(shape)
            shape = [nhwc[0], nhwc[3]] + ([f"{key}_h", f"{key}_w"] if case.symbolic else nhwc[1:3])
        inputs.append((key, shape))
    outputs = [(k, None) for k in model["signature"]["outputs"]]
    return graph, conv.convert(graph, inputs, outputs), [k for k, _ in outputs]


class TfjsOperatorTest(unittest.TestCase):
    max_differences = {}

    @classmethod
    def tearDownClass(cls):
        if cls.max_differences:
            width = max(map(len, cls.max_differences))
            lines = [f"  {name:<{width}}  {diff:.2e}" for name, diff in cls.max_differences.items()]
            sys.stderr.write("\nmax |ONNX Runtime - reference| per case:\n" + "\n".join(lines) + "\n")

    def test_operators_match_reference(self):
        for index, case in enumerate(make_cases()):
            with self.subTest(case.name):
                rng = np.random.default_rng(100 + index)
                feeds = {k: case.feeds.get(k, rand(rng, *shape, scale=2.5)) for k, shape in case.inputs.items()}
                graph, model, keys = convert_case(case)
                onnx_inputs = [v.transpose(0, 3, 1, 2) if v.ndim == 4 else v for v in feeds.values()]
                got = ort_runner.run_model(model, onnx_inputs)
                signature = graph.signature["outputs"]
                want = ref.run_tfjs_graph(graph, feeds, [signature[k] for k in keys])
                diff = 0.0
                for g, w in zip(got, want):
                    g = g.transpose(0, 2, 3, 1) if g.ndim == 4 else g
                    self.assertEqual(g.shape, w.shape)
                    diff = max(diff, float(np.abs(g - w).max()))
                self.max_differences[case.name] = diff
                self.assertLess(diff, TOLERANCE)

    def test_if_branches_are_both_converted(self):
        """The ratio's tf.cond is one If with a pass-through branch and a resizing branch."""
        case = next(c for c in make_cases() if c.name.startswith("Switch/Merge"))
        _, model, _ = convert_case(case)
        ifs = [node for node in model.graph.node if node.op_type == "If"]
        self.assertEqual(len(ifs), 1)
        branches = {a.name: [m.op_type for m in a.g.node] for a in ifs[0].attribute}
        self.assertNotIn("Resize", branches["then_branch"])
        self.assertIn("Resize", branches["else_branch"])

    def test_convolutions_need_no_batch_of_phases_nor_concatenation(self):
        """A dilated convolution written with SpaceToBatchND is one dilated Conv, without the
        transposes of the batch of phases, and, when the paddings and crops only make the size a
        multiple of the rate (TensorFlow's own, starting at zero), without them either; a
        convolution over a concatenation is one Conv per part. Both stay as they are when
        something else reads what they would fold away."""
        expected = {"(rate 2) on 7x9": ({"Conv": 1, "Transpose": 0, "Pad": 0, "Slice": 0}, [2, 2]),
                    "(rate 2) on 6x9 (sizes known at run time)": ({"Conv": 1, "Transpose": 0, "Pad": 0, "Slice": 0},
                                                                  [2, 2]),
                    "paddings not the crops": ({"Conv": 1, "Transpose": 0, "Pad": 1, "Slice": 1}, [2, 2]),
                    "the phases read too": ({"Conv": 1, "Transpose": 2}, [1, 1]),
                    "one a crop": ({"Conv": 3, "Concat": 0}, None),
                    "also an output": ({"Conv": 1, "Concat": 1}, None)}
        for case in make_cases():
            key = next((k for k in expected if case.name.endswith(k)), None)
            if key is None:
                continue
            with self.subTest(case.name):
                _, model, _ = convert_case(case)
                ops = [node.op_type for node in model.graph.node]
                counts, dilations = expected[key]
                self.assertEqual({op: ops.count(op) for op in counts}, counts)
                if dilations:
                    conv_node = next(node for node in model.graph.node if node.op_type == "Conv")
                    self.assertEqual(next(a.ints for a in conv_node.attribute if a.name == "dilations"), dilations)

    def test_reader_decodes_weights_in_manifest_order(self):
        q = np.array([0, 1, 255], np.uint8)
        model = {
            "format": "graph-model",
            "modelTopology": {"node": []},
            "weightsManifest": [{"paths": ["a.bin"], "weights": [
                {"name": "q", "shape": [3], "dtype": "float32",
                 "quantization": {"dtype": "uint8", "min": -1.5, "scale": 0.25}},
                {"name": "i", "shape": [2], "dtype": "int32"},
                {"name": "b", "shape": [2], "dtype": "bool"},
                {"name": "f", "shape": [1], "dtype": "float32"},
            ]}],
        }
        data = q.tobytes() + np.array([7, -2], "<i4").tobytes() + bytes([1, 0]) + np.array([0.5], "<f4").tobytes()
        graph = conv.graph_from_json(model, data)
        self.assertEqual(graph.weights["q"].q.tolist(), [0, 1, 255])
        self.assertEqual(ref.weight_value(graph.weights["q"]).tolist(), [-1.5, -1.25, 62.25])
        self.assertEqual(graph.weights["i"].tolist(), [7, -2])
        self.assertEqual(graph.weights["b"].tolist(), [True, False])
        self.assertEqual(graph.weights["f"].tolist(), [0.5])
        with self.assertRaises(ConversionError):
            conv.graph_from_json(model, data + b"\0")

    def test_refuses_unknown_operator(self):
        model, data = model_json([n("y", "Erf", "x")], {}, ["x"], {"y": "y:0"})
        graph = conv.graph_from_json(model, data)
        with self.assertRaisesRegex(ConversionError, "Erf"):
            conv.convert(graph, [("x", [1, 2, 3, 4])], [("y", None)])


if __name__ == "__main__":
    unittest.main()
