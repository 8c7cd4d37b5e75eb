#!/usr/bin/python3
"""Checks the low-light networks trained here (tools/train_<method>.py): the layout each file
declares for its adapter, the parts of its published method, and what ONNX Runtime makes with it
of held-out dark frames, well-lit frames and a test card of flat regions.

The runtime part goes through the ort_run tool (tools/ort_run.cpp), found through the ORT_RUN
environment variable:

    ORT_RUN=/path/to/ort_run /usr/bin/python3 -m unittest -v \
        tests/python/test_enhancement_networks.py

The frames and figures are those of the training tools' evaluation (tools/low_light_frames.py),
so the bounds below can be compared with the figures in docs/enhancement_networks.md.
"""

import os
import sys
import unittest
from dataclasses import dataclass, field

import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))

import low_light_frames as frames  # noqa: E402
import ort_runner  # noqa: E402

ORT_RUN = os.environ.get("ORT_RUN")
RATIO = 5.0  # what the URetinex adapter feeds


@dataclass
class Network:
    file: str
    height: int
    width: int
    channel_last: bool  # output [1, h, w, 3] instead of [1, 3, h, w]
    ratio_input: bool  # a second input [1], the enhancement ratio
    # Parameter name prefixes of the parts of the method, as the exporter names the weights.
    parts: list = field(default_factory=list)

    @property
    def path(self):
        return os.path.join(REPO, "data", "models", self.file)

    def run(self, frame, ratio=RATIO):
        """The network's picture of `frame` ([1, 3, h, w]) as HWC, through ONNX Runtime."""
        inputs = [frame]
        if self.ratio_input:
            inputs.append(np.array([ratio], np.float32))
        (output,) = ort_runner.run_model(self.path, inputs)
        return output[0] if self.channel_last else output[0].transpose(1, 2, 0)


NETWORKS = {
    "tbefn": Network("tbefn_fp32.onnx", 180, 320, True, False,
                     ["net.branch1.", "net.branch2.", "net.noise.", "net.attention.",
                      "net.context.", "net.refine."]),
    "uretinex": Network("uretinex_net_180x320.onnx", 180, 320, False, True,
                        ["net.initial."] + ["net.stages.%d.%s" % (k, part) for k in range(3)
                                            for part in ("r_net.", "l_net.")] +
                        ["net.adjust."]),
    "sgllie": Network("semantic_guided_llie_180x324.onnx", 180, 324, False, False,
                      ["net.factors."]),
}


def dims(value_info):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param
            for d in value_info.type.tensor_type.shape.dim]


def held_out(network, labels):
    """The held-out frames of `labels` at the network's size: (picture, label, original,
    frame)."""
    return [f for f in frames.held_out_frames(network.height, network.width) if f[1] in labels]


class DeclaredLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.models = {name: onnx.load(n.path) for name, n in NETWORKS.items()}

    def test_files_are_valid_networks_of_a_runtime_opset(self):
        for name, model in self.models.items():
            with self.subTest(name):
                onnx.checker.check_model(model)
                opsets = {o.domain: o.version for o in model.opset_import}
                self.assertEqual(set(opsets), {""})
                self.assertGreaterEqual(opsets[""], 13)
                self.assertLessEqual(opsets[""], 17)

    def test_inputs_and_outputs_have_the_adapters_layout(self):
        for name, network in NETWORKS.items():
            with self.subTest(name):
                graph = self.models[name].graph
                inputs = [(dims(i), i.type.tensor_type.elem_type) for i in graph.input]
                expected = [([1, 3, network.height, network.width], onnx.TensorProto.FLOAT)]
                if network.ratio_input:
                    expected.append(([1], onnx.TensorProto.FLOAT))
                self.assertEqual(inputs, expected)
                self.assertEqual(len(graph.output), 1)
                output = [1, network.height, network.width, 3] if network.channel_last else \
                    [1, 3, network.height, network.width]
                self.assertEqual(dims(graph.output[0]), output)
                self.assertEqual(graph.output[0].type.tensor_type.elem_type,
                                 onnx.TensorProto.FLOAT)

    def test_every_part_of_the_method_has_weights(self):
        # TBEFN: both branches, the denoising stage's noise estimator, the attention unit and
        # the refinement unit with its frame summary; URetinex-Net: the initialisation, three
        # unfolding stages with their reflectance and illumination networks, and the
        # illumination adjustment; SGLLIE: the enhancement factor network.
        for name, network in NETWORKS.items():
            names = [t.name for t in self.models[name].graph.initializer]
            for part in network.parts:
                with self.subTest(name, part=part):
                    self.assertTrue(any(n.startswith(part) for n in names), names[:20])

    def test_sgllie_factor_network_is_depthwise_separable(self):
        # Every 3 x 3 convolution runs per channel (group = channels), each followed by a 1 x 1
        # one that mixes the channels.
        model = self.models["sgllie"]
        weights = {t.name: list(t.dims) for t in model.graph.initializer}
        convs = [n for n in model.graph.node if n.op_type == "Conv"]
        self.assertGreater(len(convs), 0)
        for node in convs:
            shape = weights[node.input[1]]
            group = next((a.i for a in node.attribute if a.name == "group"), 1)
            with self.subTest(node.name):
                if shape[2:] == [3, 3]:
                    self.assertEqual(shape[1], 1)
                    self.assertEqual(group, shape[0])
                else:
                    self.assertEqual(shape[2:], [1, 1])
                    self.assertEqual(group, 1)

    def test_uretinex_ratio_reaches_the_output(self):
        # The ratio input is used by the graph, and the output depends on it (a path of nodes
        # from "ratio" to the output).
        graph = self.models["uretinex"].graph
        reached = {"ratio"}
        for node in graph.node:  # nodes are in topological order
            if reached.intersection(node.input):
                reached.update(node.output)
        self.assertIn(graph.output[0].name, reached)


@unittest.skipUnless(ORT_RUN, "ORT_RUN is not set: set it to the ort_run tool built from "
                     "tools/ort_run.cpp to run the networks through ONNX Runtime")
class RuntimeTest(unittest.TestCase):
    # Held-out frames (never trained on). Under-exposures keep the ratios between the channels:
    # the result must be brighter by at least MIN_RISE (mean brightness, 0..1) and its colour
    # cast (frames.colour_cast against the original) at most MAX_CAST. A gamma darkening pushes
    # the colours apart: the result must be brighter by MIN_GAMMA_RISE and have no more cast
    # than the dark frame (TBEFN and URetinex keep each pixel's chromaticity, so that is what
    # they give back), and SGLLIE, whose curves work per channel, must bring it down to
    # MAX_GAMMA_CAST. Well-lit frames must stay within WELL_LIT of their brightness. The figures
    # measured with the committed files are in docs/enhancement_networks.md; the bounds leave a
    # margin over them. URetinex's brightening is capped by its ratio 5 (x · 0.12 would need
    # 8), hence its smaller rise.
    UNDER_EXPOSED = ("x · 0.25", "x · 0.12", "x · 0.12 + noise")
    GAMMA_DARKENED = ("x^3 · 0.5",)
    MIN_RISE = {"tbefn": 0.25, "uretinex": 0.12, "sgllie": 0.30}
    MIN_GAMMA_RISE = {"tbefn": 0.20, "uretinex": 0.12, "sgllie": 0.20}
    MAX_CAST = {"tbefn": 0.10, "uretinex": 0.30, "sgllie": 0.30}
    MAX_GAMMA_CAST = {"sgllie": 0.40}
    # URetinex allows no brightening of a frame whose mean level is 0.38 or more, so its
    # well-lit frames keep their brightness to the rounding of its decomposition (0.001).
    WELL_LIT = {"tbefn": 0.12, "uretinex": 0.02, "sgllie": 0.25}
    # Test card (flat regions, sharp edges) under-exposed x · 0.2: the largest spread of a
    # region's luminance in the result relative to its median (frames.halo). A network that
    # brightens a region more near a dark neighbour than far from it shows here; the shipped
    # Zero-DCE gives 0.20. URetinex's went from 0.06 to 0.14 when well-lit training frames
    # became their own targets, and back to 0.06 when its adjustment learnt the frame's mean
    # level (docs/enhancement_networks.md).
    MAX_HALO = {"tbefn": 0.05, "uretinex": 0.10, "sgllie": 0.20}

    def test_under_exposed_held_out_frames_get_brighter_without_a_tint(self):
        for name, network in NETWORKS.items():
            for picture, label, reference, frame in held_out(network, self.UNDER_EXPOSED):
                with self.subTest(name, picture=picture, darkening=label):
                    before = frame[0].transpose(1, 2, 0)
                    after = network.run(frame)
                    self.assertEqual(after.shape, (network.height, network.width, 3))
                    self.assertTrue(np.all(np.isfinite(after)))
                    self.assertGreaterEqual(after.min(), 0.0)
                    self.assertLessEqual(after.max(), 1.0)
                    self.assertGreaterEqual(after.mean() - before.mean(), self.MIN_RISE[name])
                    self.assertLessEqual(frames.colour_cast(after, reference),
                                         self.MAX_CAST[name])

    def test_gamma_darkened_held_out_frames_get_brighter_and_no_more_tinted(self):
        for name, network in NETWORKS.items():
            for picture, label, reference, frame in held_out(network, self.GAMMA_DARKENED):
                with self.subTest(name, picture=picture, darkening=label):
                    before = frame[0].transpose(1, 2, 0)
                    after = network.run(frame)
                    self.assertGreaterEqual(after.mean() - before.mean(),
                                            self.MIN_GAMMA_RISE[name])
                    cast = frames.colour_cast(after, reference)
                    self.assertLessEqual(cast, frames.colour_cast(before, reference) + 0.02)
                    if name in self.MAX_GAMMA_CAST:
                        self.assertLessEqual(cast, self.MAX_GAMMA_CAST[name])

    def test_well_lit_held_out_frames_stay_well_lit(self):
        for name, network in NETWORKS.items():
            for picture, label, reference, frame in held_out(network, ("none (well lit)",)):
                with self.subTest(name, picture=picture):
                    after = network.run(frame)
                    self.assertLessEqual(abs(after.mean() - reference.mean()),
                                         self.WELL_LIT[name])
                    self.assertLessEqual(frames.colour_cast(after, reference),
                                         self.MAX_CAST[name])

    def test_flat_regions_stay_flat(self):
        for name, network in NETWORKS.items():
            label, card, labels, frame = frames.flat_regions_frames(network.height,
                                                                    network.width)[0]
            with self.subTest(name, darkening=label):
                after = network.run(frame)
                self.assertGreater(after.mean(), frame.mean() + 0.1)
                self.assertLessEqual(frames.halo(after, labels), self.MAX_HALO[name])

    def test_each_colour_comes_out_in_its_own_channel(self):
        # A frame with one channel lit: the result's brightest channel is that one, everywhere
        # but in a few pixels. This pins the layout (channel-last or channel-first) and the RGB
        # order of each output.
        for name, network in NETWORKS.items():
            for channel in range(3):
                frame = np.zeros((1, 3, network.height, network.width), np.float32)
                frame[0, channel] = 0.25
                with self.subTest(name, channel=channel):
                    after = network.run(frame)
                    brightest = np.argmax(after, axis=2)
                    self.assertGreaterEqual(np.mean(brightest == channel), 0.99)

    def test_tbefn_keeps_the_hue_and_saturation_of_every_colour(self):
        # TBEFN's transfer functions and its refinement are gains that are the same for R, G
        # and B, so a flat colour keeps the ratios between its channels (away from clipping at
        # 1). Four flat colours side by side, dark.
        network = NETWORKS["tbefn"]
        colours = np.array([[0.08, 0.04, 0.02], [0.02, 0.06, 0.03], [0.03, 0.03, 0.07],
                            [0.05, 0.05, 0.05]], np.float32)
        frame = np.zeros((1, 3, network.height, network.width), np.float32)
        quarter = network.width // 4
        for k, colour in enumerate(colours):
            frame[0, :, :, k * quarter:(k + 1) * quarter] = colour[:, None, None]
        after = network.run(frame)
        for k, colour in enumerate(colours):
            with self.subTest(colour=colour.tolist()):
                # The middle of each stripe, away from the edges the 3 x 3 denoising mixes.
                patch = after[10:-10, k * quarter + 10:(k + 1) * quarter - 10].reshape(-1, 3)
                self.assertGreater(patch.mean(), 2.0 * colour.mean())
                np.testing.assert_allclose(patch / patch.sum(1, keepdims=True),
                                           np.broadcast_to(colour / colour.sum(), patch.shape),
                                           atol=1e-3)

    def test_sgllie_keeps_black_black_and_white_white(self):
        # Every curve step x + A * x * (1 - x) keeps 0 at 0 and 1 at 1.
        network = NETWORKS["sgllie"]
        shape = (1, 3, network.height, network.width)
        frame = np.full(shape, 0.2, np.float32)
        frame[:, :, :network.height // 3, :network.width // 4] = 0.0
        frame[:, :, network.height // 2:, network.width // 2:] = 1.0
        after = network.run(frame)
        hwc = frame[0].transpose(1, 2, 0)
        np.testing.assert_array_equal(after == 0.0, hwc == 0.0)
        np.testing.assert_array_equal(after[hwc == 1.0], 1.0)

    def test_uretinex_ratio_is_the_largest_brightening(self):
        # The ratio input drives the illumination adjustment: at 1 the frame keeps its
        # brightness, a larger ratio brightens more, and never by more than the ratio (mean
        # brightness); the well-lit frame keeps its brightness even at 8.
        network = NETWORKS["uretinex"]
        for picture, label, reference, frame in held_out(network, ("x · 0.25", "x · 0.12")):
            before = frame.mean()
            with self.subTest(picture=picture, darkening=label):
                brightness = [network.run(frame, ratio).mean() for ratio in (1.0, 2.0, 3.0, 5.0)]
                self.assertLessEqual(abs(brightness[0] - before), 0.02)
                for ratio, value in zip((2.0, 3.0, 5.0), brightness[1:]):
                    self.assertLessEqual(value, ratio * before + 0.02)
                self.assertTrue(all(a + 0.03 < b for a, b in zip(brightness, brightness[1:])),
                                brightness)
        for picture, label, reference, frame in held_out(network, ("none (well lit)",)):
            with self.subTest(picture=picture, darkening=label):
                self.assertLessEqual(abs(network.run(frame, 8.0).mean() - reference.mean()),
                                     0.02)


if __name__ == "__main__":
    unittest.main()
