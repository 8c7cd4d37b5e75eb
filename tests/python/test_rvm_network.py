#!/usr/bin/python3
"""Checks of data/models/rvm_mobilenetv3_fp32.onnx, made by tools/make_rvm_network.sh at set-up.

- Interface: the channel-first layout of the ModelRVM adapter, the states' sizes following the
  ratio; the quantised weights still uint8 in the file.
- Conversion: run through ONNX Runtime, the network agrees with a literal NumPy interpretation
  of the TensorFlow.js graph (tfjs_reference.py) on the astronaut picture with non-zero states,
  at ratio 1 (both tf.cond take their pass-through branch) and at ratios 0.75 (the plug-in's) and
  0.5 (the source is resized down and the guided-filter refiner brings the result back to full
  size).
- Regeneration: tools/make_rvm_network.sh reproduces the file byte for byte.
- The astronaut sequence: five frames of the picture as the plug-in feeds it (ratio 0.75), from zero state, run
  through the file and through the TensorFlow.js graph interpreted with PyTorch's convolution,
  pooling and resize (TensorFlow's definitions written a second time, apart from
  nhwc_reference.py), give the same mattes; both leave out the helmet the astronaut holds, which
  the traced outline includes, and agree with the outline elsewhere.

    ORT_RUN=/path/to/ort_run /usr/bin/python3 -m unittest tests/python/test_rvm_network.py
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

from unittest import mock

import numpy as np
import onnx
import onnx.numpy_helper
import skimage.data
import skimage.transform
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(REPO, "tools")]

import nhwc_reference as nhwc  # noqa: E402
import ort_runner  # noqa: E402
import tfjs_reference as ref  # noqa: E402
import tfjs_to_onnx as conv  # noqa: E402
from onnx_graph import QuantizedArray  # noqa: E402
from test_person_networks import iou, plugin_input, reference_mask  # noqa: E402

NETWORK = os.path.join(REPO, "data", "models", "rvm_mobilenetv3_fp32.onnx")
STATE_CHANNELS = [16, 20, 40, 64]
INPUTS = ["src", "r1i", "r2i", "r3i", "r4i", "downsample_ratio"]
OUTPUTS = ["fgr", "pha", "r1o", "r2o", "r3o", "r4o"]
# The downsample ratio the ModelRVM adapter feeds (src/inference/models/ModelRVM.h): the network
# works on 240 x 144 and its guided-filter refiner brings the matte back to 320 x 192.
PLUGIN_RATIO = 0.75


# TensorFlow's convolution, depthwise convolution, average pooling and bilinear resize, channel-last
# in float64, computed by PyTorch: a second reading of the definitions nhwc_reference.py follows
# (SAME padding with the odd pixel after, output channel c * multiplier + k of a depthwise filter
# [kh, kw, c, multiplier], averages over the pixels inside the picture only, half-pixel centres).


def _nchw(x):
    return torch.from_numpy(np.ascontiguousarray(np.asarray(x, np.float64).transpose(0, 3, 1, 2)))


def _nhwc(y):
    return y.numpy().transpose(0, 2, 3, 1)


def _same_padded(x, kh, kw, stride, dilation, padding):
    if padding != nhwc.SAME:
        return x
    totals = []
    for size, k, s, d in zip(x.shape[2:], (kh, kw), stride, dilation):
        out = -(-size // s)
        totals.append(max((out - 1) * s + (k - 1) * d + 1 - size, 0))
    (th, tw) = totals
    return F.pad(x, (tw // 2, tw - tw // 2, th // 2, th - th // 2))


def _bias(bias):
    return None if bias is None else torch.from_numpy(np.asarray(bias, np.float64))


def torch_conv2d(x, filt, bias, stride=(1, 1), padding=nhwc.SAME, dilation=(1, 1), activation=0):
    w = torch.from_numpy(np.asarray(filt, np.float64).transpose(0, 3, 1, 2))  # [out, in, kh, kw]
    x = _same_padded(_nchw(x), w.shape[2], w.shape[3], stride, dilation, padding)
    y = F.conv2d(x, w, _bias(bias), stride=tuple(stride), dilation=tuple(dilation))
    return nhwc.ACTIVATIONS[activation](_nhwc(y))


def torch_depthwise_conv2d(x, filt, bias, stride=(1, 1), padding=nhwc.SAME, multiplier=1, dilation=(1, 1),
                           activation=0):
    _, kh, kw, channels = filt.shape  # [1, kh, kw, c * multiplier]
    w = torch.from_numpy(np.asarray(filt, np.float64)[0].transpose(2, 0, 1)[:, None].copy())
    x = _same_padded(_nchw(x), kh, kw, stride, dilation, padding)
    y = F.conv2d(x, w, _bias(bias), stride=tuple(stride), dilation=tuple(dilation),
                 groups=channels // multiplier)
    return nhwc.ACTIVATIONS[activation](_nhwc(y))


def torch_average_pool(x, filter_hw, stride=(1, 1), padding=nhwc.VALID, activation=0):
    x = _nchw(x)
    inside = torch.ones_like(x[:, :1])
    sums = F.avg_pool2d(_same_padded(x, *filter_hw, stride, (1, 1), padding), tuple(filter_hw), tuple(stride))
    counts = F.avg_pool2d(_same_padded(inside, *filter_hw, stride, (1, 1), padding), tuple(filter_hw),
                          tuple(stride))
    return nhwc.ACTIVATIONS[activation](_nhwc(sums / counts))


def torch_resize_bilinear(x, size, align_corners=False, half_pixel_centers=False):
    if align_corners or not half_pixel_centers:
        raise NotImplementedError("only the half-pixel resize of the matting network")
    return _nhwc(F.interpolate(_nchw(x), size=tuple(int(v) for v in size), mode="bilinear", align_corners=False))


def torch_operators():
    """Has tfjs_reference compute those four operators with PyTorch while it is active."""
    return mock.patch.multiple(nhwc, conv2d=torch_conv2d, depthwise_conv2d=torch_depthwise_conv2d,
                               average_pool=torch_average_pool, resize_bilinear=torch_resize_bilinear)


def held_helmet():
    """The helmet the astronaut holds at the lower right: a disc of radius 114 pixels around
    (391, 458) of the 512 x 512 picture (as in tests/test_shipped_networks.cpp)."""
    rows, cols = np.mgrid[0:512, 0:512]
    return (cols - 391) ** 2 + (rows - 458) ** 2 <= 114 ** 2


def fetch_package():
    result = subprocess.run([os.path.join(REPO, "scripts", "fetch-rvm.sh")], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"fetch-rvm.sh failed: {result.stderr.strip()}")
    return result.stdout.strip().splitlines()[-1]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def dims(value):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param for d in value.type.tensor_type.shape.dim]


class RvmNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(NETWORK):
            raise RuntimeError(f"{NETWORK} is missing: scripts/setup.sh makes it")
        cls.package = fetch_package()
        cls.graph = conv.read_tfjs(os.path.join(cls.package, "rvm.json"))
        cls.results = []

    @classmethod
    def tearDownClass(cls):
        if cls.results:
            sys.stderr.write("\n" + "\n".join(cls.results) + "\n")

    def test_interface_is_the_adapters(self):
        model = onnx.load(NETWORK)
        self.assertEqual([v.name for v in model.graph.input], INPUTS)
        self.assertEqual([v.name for v in model.graph.output], OUTPUTS)
        states = [[1, c, f"r{i}_height", f"r{i}_width"] for i, c in enumerate(STATE_CHANNELS, 1)]
        self.assertEqual([dims(v) for v in model.graph.input], [[1, 3, 192, 320]] + states + [[1]])
        self.assertEqual([dims(v) for v in model.graph.output], [[1, 3, 192, 320], [1, 1, 192, 320]] + states)
        # The 8-bit weights stay 8-bit: every uint8 initialiser holds the steps of a quantised
        # weight of the pack (re-laid, which moves the steps but keeps them) or of a part of one
        # (a filter cut along its input channels), the parts make up the weights that are not in
        # the file whole, and every weight is there; no float initialiser has more than one value.
        sorted_steps = lambda q: np.sort(np.asarray(q, np.uint8).reshape(-1))
        pack = {sorted_steps(w.q).tobytes(): w.q for w in self.graph.weights.values() if isinstance(w, QuantizedArray)}
        stored = [onnx.numpy_helper.to_array(t) for t in model.graph.initializer if t.data_type == onnx.TensorProto.UINT8]
        whole = {sorted_steps(q).tobytes() for q in stored} & pack.keys()
        parts = [q.reshape(-1) for q in stored if sorted_steps(q).tobytes() not in pack]
        cut = [q.reshape(-1) for key, q in pack.items() if key not in whole]
        self.assertTrue(parts)
        np.testing.assert_array_equal(np.sort(np.concatenate(parts)), np.sort(np.concatenate(cut)))
        floats = [t for t in model.graph.initializer if t.data_type == onnx.TensorProto.FLOAT]
        self.assertLessEqual(max(int(np.prod(t.dims)) for t in floats), 1)
        # Both conditionals on the ratio are there, each with a branch that does the work.
        ifs = [n for n in model.graph.node if n.op_type == "If"]
        self.assertEqual(len(ifs), 2)
        for node in ifs:
            branches = {a.name: len(a.g.node) for a in node.attribute}
            self.assertLessEqual(min(branches.values()), 2)  # the pass-through
            self.assertGreater(max(branches.values()), 10)

    def test_matches_the_tfjs_graph_at_ratios_one_three_quarters_and_one_half(self):
        picture = plugin_input(skimage.data.astronaut(), 192, 320)  # [1, 192, 320, 3] in 0..1
        rng = np.random.default_rng(14)
        fetches = [self.graph.signature["outputs"][k] for k in OUTPUTS]
        for ratio in (1.0, PLUGIN_RATIO, 0.5):
            with self.subTest(ratio=ratio):
                h, w = round(192 * ratio), round(320 * ratio)
                states = [rng.uniform(-0.5, 0.5, (1, h >> i, w >> i, c)) for i, c in enumerate(STATE_CHANNELS, 1)]
                feeds = dict(zip(INPUTS, [picture] + states + [np.array([ratio])]))
                want = ref.run_tfjs_graph(self.graph, feeds, fetches)
                got = ort_runner.run_model(
                    NETWORK, [picture.transpose(0, 3, 1, 2)] + [s.transpose(0, 3, 1, 2) for s in states]
                    + [np.array([ratio])])
                for name, g, r in zip(OUTPUTS, got, want):
                    r = r.transpose(0, 3, 1, 2)
                    self.assertEqual(g.shape, r.shape, name)
                    diff = float(np.abs(g - r).max())
                    self.results.append(f"ratio {ratio} {name} {list(g.shape)}: max |ONNX - reference| {diff:.2e}")
                    # float32 against float64 over about a hundred layers: about 1e-4 here; a
                    # misplaced pad, a swapped axis or a wrong branch gives 0.1 and more.
                    self.assertLess(diff, 2e-3, name)
                if ratio != 1.0:
                    # The small branch really ran: its states are at the reduced size.
                    self.assertEqual(got[2].shape, (1, 16, h // 2, w // 2))

    def test_the_network_itself_leaves_out_the_held_helmet(self):
        # Five frames of the same picture from zero state at the adapter's ratio, as the ModelRVM
        # adapter runs them: the file against the graph interpreted with PyTorch's operators.
        picture = plugin_input(skimage.data.astronaut(), 192, 320)
        fetches = [self.graph.signature["outputs"][k] for k in OUTPUTS]
        ratio = np.array([PLUGIN_RATIO])
        h, w = int(192 * PLUGIN_RATIO), int(320 * PLUGIN_RATIO)
        file_states = [np.zeros((1, c, -(-h >> i), -(-w >> i))) for i, c in enumerate(STATE_CHANNELS, 1)]
        graph_states = [s.transpose(0, 2, 3, 1) for s in file_states]
        torch.set_num_threads(2)
        for frame in range(5):
            got = ort_runner.run_model(NETWORK, [picture.transpose(0, 3, 1, 2)] + file_states + [ratio])
            with torch_operators():
                want = ref.run_tfjs_graph(self.graph, dict(zip(INPUTS, [picture] + graph_states + [ratio])), fetches)
            for name, g, r in zip(OUTPUTS, got, want):
                diff = float(np.abs(g - r.transpose(0, 3, 1, 2)).max())
                self.assertLess(diff, 2e-3, f"frame {frame} {name}")
            file_states, graph_states = got[2:], want[2:]

        outline, helmet = reference_mask(), held_helmet()
        figures = {}
        for source, matte in (("file", got[1][0, 0]), ("graph", want[1][0, :, :, 0])):
            matte = skimage.transform.resize(matte, (512, 512), order=1)
            person = matte >= 0.5
            figures[source] = (iou(person, outline), iou(person & ~helmet, outline & ~helmet),
                               float(matte[outline & helmet].mean()))
            self.results.append(
                f"astronaut after 5 frames, {source}: IoU with the outline {figures[source][0]:.3f}, away from "
                f"the held helmet {figures[source][1]:.3f}, mean matte over the helmet's part of the outline "
                f"{figures[source][2]:.3f}")
        # Leaving out exactly the outline's part inside the helmet disc gives this IoU at best.
        self.results.append(f"a matte of the outline without the helmet disc: IoU {iou(outline & ~helmet, outline):.3f}")
        for source, (whole, away, on_helmet) in figures.items():
            with self.subTest(source):
                self.assertGreaterEqual(away, 0.97)
                self.assertLess(on_helmet, 0.1)
                self.assertLess(whole, iou(outline & ~helmet, outline))

    def test_regeneration_is_byte_identical(self):
        with tempfile.TemporaryDirectory(prefix="rvm_network.") as out:
            subprocess.run([os.path.join(REPO, "tools", "make_rvm_network.sh"), out], check=True,
                           capture_output=True)
            self.assertEqual(sha256(os.path.join(out, "rvm_mobilenetv3_fp32.onnx")), sha256(NETWORK))


if __name__ == "__main__":
    unittest.main()
