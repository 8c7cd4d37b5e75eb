#!/usr/bin/python3
"""Checks the shipped Zero-DCE network file: the tensor layout it declares, and what ONNX Runtime
makes of dark frames with it.

The runtime part goes through the ort_run tool (tools/ort_run.cpp), found through the ORT_RUN
environment variable:

    ORT_RUN=/path/to/ort_run /usr/bin/python3 -m unittest -v tests/python/test_zero_dce.py
"""

import os
import sys
import unittest

import numpy as np
import onnx
import skimage.data
import skimage.transform

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import ort_runner  # noqa: E402

MODEL = os.path.join(REPO, "data", "models", "zero_dce_180x320.onnx")
HEIGHT, WIDTH = 180, 320
ORT_RUN = os.environ.get("ORT_RUN")

# Pictures that the network was never trained on (tools/train_zero_dce.py keeps them out).
HELD_OUT = ("coffee", "chelsea")


def dims(value_info):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param
            for d in value_info.type.tensor_type.shape.dim]


def network_input(image_u8):
    """The frame as the plug-in hands it over: bilinear resize to 320 x 180 without keeping the
    aspect ratio, 8-bit, divided by 255, channel-first with a batch dimension."""
    resized = skimage.transform.resize(image_u8.astype(np.float32), (HEIGHT, WIDTH), order=1,
                                       anti_aliasing=False, preserve_range=True)
    resized = np.clip(np.round(resized), 0, 255) / 255.0
    return resized.transpose(2, 0, 1)[None].astype(np.float32)


def dark_frame(picture, gamma, scale):
    """(original at network size, HWC 0..1; the darkened frame as network input)."""
    original = getattr(skimage.data, picture)().astype(np.float64) / 255.0
    dark_u8 = np.round(np.clip(scale * original ** gamma, 0.0, 1.0) * 255.0)
    reference = network_input(np.round(original * 255.0))[0].transpose(1, 2, 0)
    return reference, network_input(dark_u8)


def colour_cast(image, reference):
    """Largest change of one channel's share of the picture's mean colour against the
    reference: max over R, G, B of |m_c / mean(m) - r_c / mean(r)|. 0 is the reference's tint."""
    m = image.reshape(-1, 3).mean(0)
    r = reference.reshape(-1, 3).mean(0)
    return float(np.max(np.abs(m / m.mean() - r / r.mean())))


def run_network(frame):
    """Runs the shipped network once through ONNX Runtime; returns its only output."""
    (output,) = ort_runner.run_model(MODEL, [frame])
    return output


class DeclaredLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = onnx.load(MODEL)

    def test_file_is_a_valid_network(self):
        onnx.checker.check_model(self.model)

    def test_input_is_one_channel_first_rgb_frame(self):
        self.assertEqual(len(self.model.graph.input), 1)
        tensor = self.model.graph.input[0]
        self.assertEqual(tensor.type.tensor_type.elem_type, onnx.TensorProto.FLOAT)
        self.assertEqual(dims(tensor), [1, 3, HEIGHT, WIDTH])

    def test_output_is_channel_last_without_batch(self):
        self.assertEqual(len(self.model.graph.output), 1)
        tensor = self.model.graph.output[0]
        self.assertEqual(tensor.type.tensor_type.elem_type, onnx.TensorProto.FLOAT)
        self.assertEqual(dims(tensor), [HEIGHT, WIDTH, 3])

    def test_opset_is_one_the_runtime_runs(self):
        opsets = {o.domain: o.version for o in self.model.opset_import}
        self.assertEqual(set(opsets), {""})
        self.assertGreaterEqual(opsets[""], 13)
        self.assertLessEqual(opsets[""], 17)

    def test_graph_is_zero_dce_plus_plus(self):
        # Seven depthwise-separable layers (a 3 x 3 convolution per channel, then a 1 x 1 one);
        # conv5..conv7 see 64 channels (the skip concatenations), the last one gives a single
        # 3-channel curve map.
        weights = {t.name: list(t.dims) for t in self.model.graph.initializer}
        convs = [n for n in self.model.graph.node if n.op_type == "Conv"]
        shapes = [weights[n.input[1]] for n in convs]
        layers = [(3, 32)] + [(32, 32)] * 3 + [(64, 32)] * 2 + [(64, 3)]
        expected = []
        for inputs, outputs in layers:
            expected += [[inputs, 1, 3, 3], [outputs, inputs, 1, 1]]
        self.assertEqual(shapes, expected)
        groups = [next((a.i for a in n.attribute if a.name == "group"), 1) for n in convs]
        self.assertEqual(groups[0::2], [inputs for inputs, _ in layers])
        self.assertEqual(groups[1::2], [1] * len(layers))
        self.assertEqual(sum(n.op_type == "Tanh" for n in self.model.graph.node), 1)

    def test_curve_map_is_estimated_small_and_applied_at_full_size(self):
        # The frame is averaged down 5 x 5 before the first convolution, the curve map comes out
        # about that size (with a few edge pixels around it, cut off again) and is resized from
        # the frame's fifth to the frame, where the curve steps run.
        inferred = onnx.shape_inference.infer_shapes(self.model, strict_mode=True).graph
        shapes = {v.name: dims(v) for v in list(inferred.value_info) + list(inferred.output)}
        nodes = {}
        for op in ("AveragePool", "Tanh", "Resize"):
            found = [n for n in inferred.node if n.op_type == op]
            self.assertEqual(len(found), 1, op)
            nodes[op] = found[0]
        small = [1, 3, HEIGHT // 5, WIDTH // 5]
        self.assertEqual(shapes[nodes["AveragePool"].output[0]], small)
        curve_map = shapes[nodes["Tanh"].output[0]]
        self.assertEqual(curve_map[:2], [1, 3])
        self.assertLess(curve_map[2], HEIGHT // 4)
        self.assertLess(curve_map[3], WIDTH // 4)
        self.assertEqual(shapes[nodes["Resize"].input[0]], small)
        self.assertEqual(shapes[nodes["Resize"].output[0]], [1, 3, HEIGHT, WIDTH])


@unittest.skipUnless(ORT_RUN, "ORT_RUN is not set: set it to the ort_run tool built from "
                     "tools/ort_run.cpp to run the network through ONNX Runtime")
class RuntimeTest(unittest.TestCase):
    # Darkenings of the held-out pictures (dark = scale * x ** gamma, then 8 bits): a gamma that
    # crushes the shadows and pushes the colours apart, and two plain under-exposures. Measured
    # with the committed network (docs/zero_dce.md): the mean brightness (0..1) rises by 0.31 to
    # 0.56, and the colour cast of the result is 0.09 to 0.31 (0.308 on coffee x^3 * 0.5; the
    # dark gamma frames have 0.43 and 0.46; the under-exposures' casts are desaturation towards
    # grey). The DCE-Net shipped before gave rises of 0.26 to 0.51 and casts of 0.10 to 0.27,
    # for which the bounds were set; 0.30 became 0.32 when the curves of nearly grey pixels were
    # made the same in every channel (a grey frame stays grey), which corrects the crushed,
    # nearly grey shadows of a gamma a little less (coffee x^3 * 0.5: 0.298 before). A red-blue
    # swap of the output gives casts of 0.4 to 1.3, a network that over-corrects towards grey
    # (colour constancy weighted 5) 0.57 on the under-exposed coffee, an unchanged frame no rise
    # at all.
    MIN_RISE = 0.20
    MAX_CAST = 0.32
    CASES = [
        # picture, gamma, scale
        ("coffee", 3.0, 0.5),
        ("chelsea", 3.0, 0.5),
        ("coffee", 1.0, 0.25),
        ("chelsea", 1.0, 0.25),
        ("coffee", 1.0, 0.12),
        ("chelsea", 1.0, 0.12),
    ]
    # A well-lit frame is pulled towards the well-exposedness level 0.6 of training, not beyond:
    # measured 0.57 and 0.60 (0.39 and 0.45 before); a network trained on dark crops only took
    # them to 0.80 and 0.87.
    MAX_WELL_LIT_BRIGHTNESS = 0.70

    def test_dark_held_out_frames_get_brighter_without_a_tint(self):
        for picture, gamma, scale in self.CASES:
            with self.subTest(picture=picture, gamma=gamma, scale=scale):
                reference, frame = dark_frame(picture, gamma, scale)
                before = frame[0].transpose(1, 2, 0)
                after = run_network(frame)
                self.assertEqual(after.shape, (HEIGHT, WIDTH, 3))
                self.assertTrue(np.all(np.isfinite(after)))
                self.assertGreaterEqual(after.min(), 0.0)
                self.assertLessEqual(after.max(), 1.0)
                self.assertGreaterEqual(after.mean() - before.mean(), self.MIN_RISE)
                self.assertLessEqual(colour_cast(after, reference), self.MAX_CAST)

    def test_well_lit_held_out_frames_are_not_washed_out(self):
        for picture in HELD_OUT:
            with self.subTest(picture=picture):
                reference, frame = dark_frame(picture, 1.0, 1.0)
                after = run_network(frame)
                self.assertGreater(after.mean(), reference.mean())
                self.assertLessEqual(after.mean(), self.MAX_WELL_LIT_BRIGHTNESS)
                self.assertLessEqual(colour_cast(after, reference), self.MAX_CAST)

    def test_unlit_pixels_and_channels_stay_unlit(self):
        # Every curve x + a * x * (1 - x) keeps 0 at 0 and 1 at 1, and with |a| <= 1 keeps other
        # values above 0. So black stays exactly black and white exactly white, and the output
        # has its zeros at the same row, column and channel as the input: this pins down the
        # channel-last, batch-free layout and the RGB order of the output.
        lit = 0.2
        cases = []
        for channel in range(3):
            frame = np.zeros((1, 3, HEIGHT, WIDTH), np.float32)
            frame[0, channel] = lit
            cases.append(("only channel %d lit" % channel, frame))
        frame = np.full((1, 3, HEIGHT, WIDTH), lit, np.float32)
        frame[:, :, :HEIGHT // 3, :WIDTH // 4] = 0.0
        cases.append(("black top-left corner", frame))
        cases.append(("black frame", np.zeros((1, 3, HEIGHT, WIDTH), np.float32)))
        for name, frame in cases:
            with self.subTest(name):
                after = run_network(frame)
                np.testing.assert_array_equal(after == 0.0, frame[0].transpose(1, 2, 0) == 0.0)

    def test_white_frame_stays_white(self):
        after = run_network(np.ones((1, 3, HEIGHT, WIDTH), np.float32))
        np.testing.assert_array_equal(after, np.ones((HEIGHT, WIDTH, 3), np.float32))


if __name__ == "__main__":
    unittest.main()
