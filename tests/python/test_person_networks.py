#!/usr/bin/python3
"""Checks of the shipped person networks data/models/selfie_segmentation.onnx and mediapipe.onnx.

- Interface: channel-last input and output shapes the adapters expect.
- Conversion: the ONNX networks, run through ONNX Runtime, agree with a NumPy interpretation of
  the original TFLite graphs (fetched with scripts/fetch-mediapipe.sh) on a real photograph.
- Segmentation: on skimage's astronaut picture, fed as the plug-in feeds a frame, the person
  mask has an IoU of at least 0.90 with a hand-traced outline (tests/data).
- Regeneration: tools/make_person_networks.sh reproduces the committed files byte for byte.

    ORT_RUN=/path/to/ort_run /usr/bin/python3 -m unittest tests/python/test_person_networks.py
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import onnx
import skimage.data
import skimage.draw

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(REPO, "tools")]

import ort_runner  # noqa: E402
import tflite_reference as ref  # noqa: E402
import tflite_to_onnx as conv  # noqa: E402

MODELS = os.path.join(REPO, "data", "models")
POLYGON = os.path.join(REPO, "tests", "data", "astronaut_person_polygon.json")

# file, source .tflite, input shape, output shape
NETWORKS = [
    ("selfie_segmentation.onnx", "selfie_segmentation.tflite", [1, 256, 256, 3], [1, 256, 256, 1]),
    ("mediapipe.onnx", "selfie_segmentation_landscape.tflite", [1, 144, 256, 3], [1, 144, 256, 2]),
]
MIN_IOU = 0.90


def fetch_package():
    result = subprocess.run([os.path.join(REPO, "scripts", "fetch-mediapipe.sh")],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"fetch-mediapipe.sh failed: {result.stderr.strip()}")
    return result.stdout.strip().splitlines()[-1]


def resize_linear(image, height, width):
    """Bilinear resize with pixel-centre alignment and edge clamping (the image library's
    linear interpolation, which the plug-in uses for frames and masks)."""
    return ref.resize_bilinear(image[None].astype(np.float64), (height, width),
                               half_pixel_centers=True)[0]


def plugin_input(image_rgb8, height, width):
    """A frame as the plug-in feeds the channel-last networks: 8-bit RGB resized to the network
    size (still 8-bit), then float and divided by 255."""
    resized = np.clip(np.rint(resize_linear(image_rgb8, height, width)), 0, 255).astype(np.uint8)
    return (resized.astype(np.float32) / 255.0)[None]


def person_probability(output):
    """The person channel: the only one, or channel 1 of (background, person)."""
    return output[0, :, :, 1 if output.shape[-1] == 2 else 0]


def reference_mask():
    with open(POLYGON) as f:
        vertices = np.array(json.load(f)["vertices"], np.float64)
    # polygon2mask takes (row, column) and tests pixel centres at integer coordinates;
    # the outline's coordinates put pixel centres at +0.5.
    return skimage.draw.polygon2mask((512, 512), vertices[:, ::-1] - 0.5)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def iou(a, b):
    return float(np.logical_and(a, b).sum()) / float(np.logical_or(a, b).sum())


class PersonNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = fetch_package()
        cls.picture = skimage.data.astronaut()
        cls.outputs = {}
        for name, _, in_shape, _ in NETWORKS:
            x = plugin_input(cls.picture, in_shape[1], in_shape[2])
            (cls.outputs[name],) = ort_runner.run_model(os.path.join(MODELS, name), [x])
        cls.results = []

    @classmethod
    def tearDownClass(cls):
        if cls.results:
            sys.stderr.write("\n" + "\n".join(cls.results) + "\n")

    def test_interface_is_channel_last(self):
        for name, _, in_shape, out_shape in NETWORKS:
            with self.subTest(name):
                model = onnx.load(os.path.join(MODELS, name))
                dims = lambda v: [d.dim_value for d in v.type.tensor_type.shape.dim]
                self.assertEqual([dims(v) for v in model.graph.input], [in_shape])
                self.assertEqual([dims(v) for v in model.graph.output], [out_shape])
                self.assertEqual(list(self.outputs[name].shape), out_shape)
                self.assertEqual(model.graph.initializer[0].data_type, onnx.TensorProto.FLOAT)

    def test_two_class_output_is_background_then_person(self):
        out = self.outputs["mediapipe.onnx"][0]
        self.assertLess(np.abs(out[..., 0] + out[..., 1] - 1.0).max(), 1e-6)
        # The person is in the middle of the picture, the backdrop at its top corners.
        h, w = out.shape[:2]
        self.assertGreater(out[h // 2, w // 2, 1], 0.9)
        self.assertGreater(out[2, 2, 0], 0.9)
        self.assertGreater(out[2, w - 3, 0], 0.9)

    def test_matches_tflite_graph(self):
        for name, tflite, in_shape, _ in NETWORKS:
            with self.subTest(name):
                model = conv.read_tflite(os.path.join(self.package, tflite))
                x = plugin_input(self.picture, in_shape[1], in_shape[2])
                (want,) = ref.run_tflite_graph(model, x)
                got = person_probability(self.outputs[name])
                diff = float(np.abs(got - want[0, :, :, 0]).max())
                self.results.append(f"{name}: max |ONNX - TFLite reference| {diff:.2e}")
                # float32 against float64 through some forty layers: about 1e-5 here; a
                # misplaced pad or a swapped weight axis gives differences of 0.1 and more.
                self.assertLess(diff, 1e-3)

    def test_astronaut_person_mask(self):
        truth = reference_mask()
        for name, _, _, _ in NETWORKS:
            with self.subTest(name):
                p = person_probability(self.outputs[name])
                mask = resize_linear(p[:, :, None], 512, 512)[:, :, 0] > 0.5
                score = iou(mask, truth)
                self.results.append(f"{name}: IoU with the traced astronaut {score:.4f}")
                self.assertGreaterEqual(score, MIN_IOU)

    def test_regeneration_is_byte_identical(self):
        with tempfile.TemporaryDirectory(prefix="person_networks.") as out:
            subprocess.run([os.path.join(REPO, "tools", "make_person_networks.sh"), out],
                           check=True, capture_output=True)
            for name, _, _, _ in NETWORKS:
                with self.subTest(name):
                    self.assertEqual(sha256(os.path.join(out, name)), sha256(os.path.join(MODELS, name)))


if __name__ == "__main__":
    unittest.main()
