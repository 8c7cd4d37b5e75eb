#!/usr/bin/python3
"""Trains a semantic-guided zero-reference low-light enhancer (SGLLIE) and exports it to ONNX.

The method is that of S. Zheng and G. Gupta, "Semantic-Guided Zero-Shot Learning for Low-Light
Image/Video Enhancement" (WACV 2022 workshops): trained without paired or unpaired references and
without segmentation labels, it has

- an enhancement factor extraction network, light-weight (depthwise-separable convolutions), in
  an encoder-decoder shape, run on the frame scaled down, giving one 3-channel enhancement
  factor map A in -1..1;
- a recurrent image enhancement: the curve LE(x) = x + A * x * (1 - x) applied eight times, each
  time to the previous result, at full size;
- an unsupervised semantic segmentation network, used only by the training loss: a frozen
  segmentation network looks at the enhanced picture, and a focal loss against its own decisions
  (pseudo-labels) rewards results whose regions it can tell apart confidently. Beside it, the
  zero-reference losses of Zero-DCE: spatial consistency, exposure control, colour constancy and
  smoothness of A.

The paper's segmentation network (HRNet trained on Cityscapes) is not available here; the
semantic loss looks through the MediaPipe landscape person segmentation shipped in
data/models/mediapipe.onnx (Apache-2.0; run in PyTorch by tools/onnx_torch.py), whose two
regions are person and background.

Reduced for the CPU: the factor network (three levels, 16 and 32 channels) sees the frame
averaged down 4 x 4 (81 x 45), and A comes back to full size by guided upsampling
(low_light_common.guided_upsample), so that it follows the picture's edges, and its differences
between the channels are reined in where a pixel has little colour (low_light_common.grey_kept:
a grey pixel stays grey). A is the sum of a
share for the whole frame (from the network's bottleneck averaged over the picture) and a local
share of at most +-0.5; the smoothness term (at full size) sees the local share only.

Training frames: the pictures of tools/low_light_frames.py, darkened with sensor noise
(random_low_light; a fifth stay well lit). Only the dark frames are used, never the originals.

Run (a few minutes on two CPU cores):

    nice /usr/bin/python3 tools/train_sgllie.py --ort-run BUILD/tools/ort_run

It writes data/models/semantic_guided_llie_180x324.onnx, docs/sgllie_before_after.png and
prints the evaluation figures as JSON (also written to --metrics when given). The exported file
takes [1, 3, 180, 324] RGB in 0..1 and gives [1, 3, 180, 324] RGB in 0..1 (both channel-first).
"""

import argparse
import os
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import low_light_common as common  # noqa: E402
import low_light_frames as frames  # noqa: E402
import onnx_torch  # noqa: E402

NETWORK_HEIGHT = 180
NETWORK_WIDTH = 324
DOWNSCALE = 4
CURVE_ITERATIONS = 8
WELL_LIT_SHARE = 0.2
WELL_EXPOSED = 0.6
SEGMENTATION_NETWORK = "data/models/mediapipe.onnx"
SEGMENTATION_SIZE = (144, 256)  # its input, height x width
FOCAL_GAMMA = 2.0
# Loss weights: spatial 1, exposure 1 and colour 0.5 as Zero-DCE; smoothness 400 (Zero-DCE's 200
# left the regions of a flat test card a quarter brighter at their edges than inside; 800 and
# more flattened the local share so much that the network stopped telling a well-lit frame
# from a dark one, see docs/enhancement_networks.md).
WEIGHT_SPATIAL = 1.0
WEIGHT_EXPOSURE = 1.0
WEIGHT_COLOUR = 0.5
WEIGHT_SMOOTHNESS = 400.0
DEFAULT_WEIGHT_SEMANTIC = 0.1
LOCAL_RANGE = 0.5  # of the factors' local share


class FactorNetwork(nn.Module):
    """Encoder-decoder of depthwise-separable convolutions (edge padding): width channels at the
    small frame's size, 2 * width at a half and a quarter of it, skip concatenations on the way
    up. Gives the 3-channel factors in two shares, (frame [N, 3, 1, 1], local [N, 3, h, w])."""

    def __init__(self, width=16):
        super().__init__()
        sep = common.SeparableConv
        self.enc1 = sep(3, width)
        self.enc2 = nn.ModuleList([sep(width, 2 * width, 2), sep(2 * width, 2 * width)])
        self.enc3 = nn.ModuleList([sep(2 * width, 2 * width, 2), sep(2 * width, 2 * width)])
        self.dec2 = sep(4 * width, 2 * width)
        self.dec1 = sep(3 * width, width)
        self.out = sep(width, 3)
        # The factors are the whole frame's share, from the bottleneck averaged over the
        # picture, plus a local share of at most LOCAL_RANGE: the smoothness term weighs on the
        # local share only, so the frame as a whole can take the factors it needs (small ones
        # for a well-lit frame) while the local share stays too smooth to leave halos.
        self.frame = nn.Conv2d(2 * width, 3, 1)

    def forward(self, x):
        e1 = F.relu(self.enc1(x))
        e2 = F.relu(self.enc2[1](F.relu(self.enc2[0](e1))))
        e3 = F.relu(self.enc3[1](F.relu(self.enc3[0](e2))))
        d2 = F.relu(self.dec2(torch.cat([common.upsample(e3, e2.shape[-2:]), e2], 1)))
        d1 = F.relu(self.dec1(torch.cat([common.upsample(d2, e1.shape[-2:]), e1], 1)))
        frame = torch.tanh(self.frame(e3.mean((2, 3), keepdim=True)))
        local = LOCAL_RANGE * torch.tanh(self.out(d1))
        return frame, local


class SGLLIE(nn.Module):
    def __init__(self, width=16):
        super().__init__()
        self.factors = FactorNetwork(width)

    def forward(self, x):
        small = F.avg_pool2d(x, DOWNSCALE)
        frame, local_small = self.factors(small)
        factors_small = (frame + local_small).clamp(-1.0, 1.0)
        guide_small, guide = common.guides(small, x)
        factors = common.guided_upsample(guide_small, factors_small, guide).clamp(-1.0, 1.0)
        factors = common.grey_kept(factors, x)
        enhanced = x
        for _ in range(CURVE_ITERATIONS):
            enhanced = enhanced + factors * enhanced * (1.0 - enhanced)
        # For the smoothness term: the local share at the frame's size, as the curves use it (on
        # the small map every step would weigh 16 times as much).
        return enhanced, common.upsample(local_small, x.shape[-2:])


class ExportWrapper(nn.Module):
    """The exported graph: [1, 3, H, W] RGB 0..1 in, [1, 3, H, W] RGB 0..1 out."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return torch.clamp(self.net(x)[0], 0.0, 1.0)


class SemanticLoss:
    """Focal loss of the frozen person segmentation on the enhanced picture against its own
    decisions: -(1 - p_t) ** gamma * log(p_t), p_t the probability of the class it chose."""

    def __init__(self, path):
        self.network = onnx_torch.OnnxFunction(path)

    def __call__(self, enhanced):
        frame = F.interpolate(enhanced, size=SEGMENTATION_SIZE, mode="bilinear",
                              align_corners=False)
        person = self.network(frame.permute(0, 2, 3, 1))[..., 1]
        person = person.clamp(1e-6, 1.0 - 1e-6)
        chosen = torch.where(person.detach() >= 0.5, person, 1.0 - person)
        return (-(1.0 - chosen) ** FOCAL_GAMMA * torch.log(chosen)).mean()


def total_loss(net, dark, semantic, semantic_weight, smoothness_weight):
    enhanced, local = net(dark)
    parts = {
        "spatial": common.spatial_consistency_loss(enhanced, dark),
        "exposure": common.exposure_loss(enhanced, WELL_EXPOSED),
        "colour": common.colour_constancy_loss(enhanced),
        "smoothness": common.illumination_smoothness_loss(local),
        "semantic": semantic(enhanced.clamp(0.0, 1.0)) if semantic_weight > 0 else
        torch.zeros(()),
    }
    total = (WEIGHT_SPATIAL * parts["spatial"] + WEIGHT_EXPOSURE * parts["exposure"] +
             WEIGHT_COLOUR * parts["colour"] + smoothness_weight * parts["smoothness"] +
             semantic_weight * parts["semantic"])
    return total, parts


def train(args, root):
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    pictures = frames.load_training_pictures()
    semantic = SemanticLoss(os.path.join(root, SEGMENTATION_NETWORK))

    net = SGLLIE(args.width)
    net.apply(common.init_weights)
    optimiser = torch.optim.Adam(net.parameters(), lr=args.lr, weight_decay=1e-4)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, args.steps, args.lr * 0.05)

    start = time.time()
    for step in range(1, args.steps + 1):
        dark = common.random_dark_frames(rng, pictures, args.batch, args.crop, WELL_LIT_SHARE)
        loss, parts = total_loss(net, dark, semantic, args.semantic_weight,
                                 args.smoothness_weight)
        common.optimisation_step(net, optimiser, schedule, loss, 0.1)
        common.log_step(step, args.steps, start, loss, parts,
                        "spa %.4f exp %.4f col %.5f tv %.5f sem %.4f",
                        ("spatial", "exposure", "colour", "smoothness", "semantic"))
    return net, time.time() - start


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1200)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--crop", type=int, default=96)
    parser.add_argument("--width", type=int, default=16)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--semantic-weight", type=float, default=DEFAULT_WEIGHT_SEMANTIC)
    parser.add_argument("--smoothness-weight", type=float, default=WEIGHT_SMOOTHNESS)
    parser.add_argument("--seed", type=int, default=2023)
    common.add_run_arguments(parser,
                             os.path.join(root, "data/models/semantic_guided_llie_180x324.onnx"),
                             os.path.join(root, "docs/sgllie_before_after.png"))
    args = parser.parse_args()

    common.set_up_torch(args.threads)
    net, seconds = train(args, root)
    common.finish_training(net, args.save_weights)
    wrapper = ExportWrapper(net).eval()
    dummy = torch.zeros(1, 3, NETWORK_HEIGHT, NETWORK_WIDTH)
    digest = common.export_onnx(wrapper, [dummy], args.output, ["input"], ["output"], args.opset)

    def run(dark):
        with torch.no_grad():
            return wrapper(torch.from_numpy(dark))[0].permute(1, 2, 0).numpy()

    rows, pictures = frames.figure_rows(run, NETWORK_HEIGHT, NETWORK_WIDTH)
    frames.save_before_after(args.figure, pictures, frames.FIGURE_KEYS)
    report = {
        "network": "sgllie", "weights": common.count_weights(net),
        "training_seconds": round(seconds, 1),
        "steps": args.steps, "batch": args.batch, "crop": args.crop, "width": args.width,
        "semantic_weight": args.semantic_weight, "threads": args.threads, "seed": args.seed,
        "onnx_bytes": os.path.getsize(args.output), "onnx_sha256": digest,
        "held_out": rows,
    }
    if args.ort_run:
        frame = frames.runtime_check_frame(NETWORK_HEIGHT, NETWORK_WIDTH)
        expected = run(frame).transpose(2, 0, 1)[None]
        report["runtime_max_abs_difference"] = common.runtime_difference(
            args.ort_run, args.output, [frame], expected)
    common.write_report(report, args.metrics)
    return 0


if __name__ == "__main__":
    sys.exit(main())
