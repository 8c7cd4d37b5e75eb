#!/usr/bin/python3
"""Trains a Zero-DCE low-light enhancer on freely licensed pictures and exports it to ONNX.

Zero-DCE (Guo et al., "Zero-Reference Deep Curve Estimation for Low-Light Image Enhancement",
CVPR 2020) needs no paired data: a small network predicts per-pixel quadratic curves
LE(x) = x + a * x * (1 - x), applied eight times one after the other, and is trained with four
losses that only look at the input and the result (spatial consistency, exposure control,
colour constancy, illumination smoothness).

The network it trains by default is Zero-DCE++ (Li, Guo, Loy, TPAMI 2021), the same authors'
fast design: depthwise-separable layers estimate one curve map on the frame averaged down
five times, the map is upsampled bilinearly, and all eight curve steps use it at full
resolution, the map's differences between the channels reined in where a pixel has little colour
(low_light_common.grey_kept: a grey pixel gets one curve for all three channels and stays grey).
--network zero-dce trains the original DCE-Net instead (seven full-size 3 x 3
layers, eight curve maps), about 35 times slower to run.

The training pictures are the colour photographs that Debian ships with python3-skimage and
opencv-doc whose licences allow it (listed in low_light_frames.TRAIN_PICTURES with their
licences). They are
darkened at random (gamma and scale; a fifth are left well lit or brightened) and quantised to
8 bits like a real camera frame.
low_light_frames.HELD_OUT_PICTURES are never trained on; they are only used for the figures.

Run (about two minutes on two CPU cores; needs Debian's python3-torch and opencv-doc):

    /usr/bin/python3 tools/train_zero_dce.py

It writes data/models/zero_dce_180x320.onnx, docs/zero_dce_before_after.png and prints the
evaluation figures as JSON (also written to --metrics when given). With --ort-run PATH (the
tools/ort_run.cpp runner) it also runs the exported file through ONNX Runtime and reports the
largest difference from the PyTorch result.
"""

import argparse
import os
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import low_light_common as common
import low_light_frames as frames

# The pictures (frames.TRAIN_PICTURES, frames.HELD_OUT_PICTURES, with their licences), how they
# are loaded and darkened, the held-out darkenings (frames.EVAL_DARKENINGS) and the figures come
# from low_light_frames.py; the zero-reference losses from low_light_common.py.

WELL_LIT_SHARE = 0.2  # of the training crops, left well lit or brightened (random_darkening)

NETWORK_HEIGHT = 180
NETWORK_WIDTH = 320
CURVE_ITERATIONS = 8
WELL_EXPOSED = 0.6  # target mean intensity of a 16 x 16 patch (exposure control loss)
# Loss weights. Spatial 1, exposure 1 and colour constancy 0.5 are the paper's. The smoothness
# weight is the network's (RECIPES).
WEIGHT_SPATIAL = 1.0
WEIGHT_EXPOSURE = 1.0
WEIGHT_COLOUR = 0.5

# What each network is trained with unless the command line says otherwise (docs/zero_dce.md
# compares the choices). DCE-Net: the paper's smoothness weight of 20 left blue and white halos
# around edges after a short CPU training; 200, the value of the authors' released training
# code, does not. Zero-DCE++: the curve map is estimated at a fifth of the size and upsampled
# bilinearly, which smooths it already, and the smoothness term sees the upsampled map, whose
# steps between neighbouring pixels are five times smaller; 200 there holds the dark frames back,
# 10 brightens them without halos. Its crops are 100 pixels, a multiple of the factor.
RECIPES = {
    "zero-dce++": {"steps": 1500, "crop": 100, "smoothness_weight": 10.0},
    "zero-dce": {"steps": 1200, "crop": 96, "smoothness_weight": 200.0},
}


def to_network_input(image_u8):
    """What the plug-in hands the network: the 8-bit RGB frame at 320 x 180, [1, 3, 180, 320]."""
    return frames.to_network_input(image_u8, NETWORK_HEIGHT, NETWORK_WIDTH)


class DCENet(nn.Module):
    """DCE-Net: seven 3 x 3 convolutions of 32 channels with symmetric skip concatenations; the
    last one gives 24 channels (eight 3-channel curve parameter maps in -1..1)."""

    def __init__(self, channels=32):
        super().__init__()
        self.conv1 = nn.Conv2d(3, channels, 3, padding=1)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1)
        self.conv3 = nn.Conv2d(channels, channels, 3, padding=1)
        self.conv4 = nn.Conv2d(channels, channels, 3, padding=1)
        self.conv5 = nn.Conv2d(2 * channels, channels, 3, padding=1)
        self.conv6 = nn.Conv2d(2 * channels, channels, 3, padding=1)
        self.conv7 = nn.Conv2d(2 * channels, 3 * CURVE_ITERATIONS, 3, padding=1)

    def forward(self, x):
        x1 = F.relu(self.conv1(x))
        x2 = F.relu(self.conv2(x1))
        x3 = F.relu(self.conv3(x2))
        x4 = F.relu(self.conv4(x3))
        x5 = F.relu(self.conv5(torch.cat([x3, x4], 1)))
        x6 = F.relu(self.conv6(torch.cat([x2, x5], 1)))
        curves = torch.tanh(self.conv7(torch.cat([x1, x6], 1)))
        enhanced = x
        for alpha in torch.split(curves, 3, dim=1):
            enhanced = enhanced + alpha * enhanced * (1.0 - enhanced)
        return enhanced, curves


class SeparableConv(nn.Module):
    """A depthwise-separable 3 x 3 convolution: one 3 x 3 filter per input channel, then a 1 x 1
    convolution that mixes the channels."""

    def __init__(self, inputs, outputs):
        super().__init__()
        self.depthwise = nn.Conv2d(inputs, inputs, 3, padding=1, groups=inputs)
        self.pointwise = nn.Conv2d(inputs, outputs, 1)

    def forward(self, x):
        return self.pointwise(self.depthwise(x))


def repeat_edges(x, m):
    """x with its outermost rows and columns repeated m times on each side. The same as
    F.pad(x, (m, m, m, m), mode="replicate"), built from slices and concatenations, which export
    to ONNX with fixed shapes."""
    x = torch.cat([x[:, :, :1]] * m + [x] + [x[:, :, -1:]] * m, 2)
    return torch.cat([x[:, :, :, :1]] * m + [x] + [x[:, :, :, -1:]] * m, 3)


class DCENetPlusPlus(nn.Module):
    """Zero-DCE++ (Li, Guo, Loy, "Learning to Enhance Low-Light Image via Zero-Reference Deep
    Curve Estimation", TPAMI 2021): DCE-Net's seven layers and skip concatenations made of
    depthwise-separable convolutions, run on the frame averaged down by `downscale` in both
    directions. The last layer gives one 3-channel curve parameter map in -1..1, which is
    upsampled bilinearly to the frame and used by all eight curve steps at full resolution.

    The downscaled frame is first extended by `margin` repeated edge pixels on every side and the
    curve map cut back to the frame afterwards: the layers' zero padding otherwise reads as black
    beyond the border, and a map pixel there covers `downscale` frame pixels, which showed as a
    light line a few pixels inside the left and bottom edges of the result."""

    def __init__(self, channels=32, downscale=5, margin=3):
        super().__init__()
        self.downscale = downscale
        self.margin = margin
        self.conv1 = SeparableConv(3, channels)
        self.conv2 = SeparableConv(channels, channels)
        self.conv3 = SeparableConv(channels, channels)
        self.conv4 = SeparableConv(channels, channels)
        self.conv5 = SeparableConv(2 * channels, channels)
        self.conv6 = SeparableConv(2 * channels, channels)
        self.conv7 = SeparableConv(2 * channels, 3)

    def forward(self, x):
        small = F.avg_pool2d(x, self.downscale) if self.downscale > 1 else x
        m = self.margin
        if m:
            small = repeat_edges(small, m)
        x1 = F.relu(self.conv1(small))
        x2 = F.relu(self.conv2(x1))
        x3 = F.relu(self.conv3(x2))
        x4 = F.relu(self.conv4(x3))
        x5 = F.relu(self.conv5(torch.cat([x3, x4], 1)))
        x6 = F.relu(self.conv6(torch.cat([x2, x5], 1)))
        alpha = torch.tanh(self.conv7(torch.cat([x1, x6], 1)))
        if m:
            alpha = alpha[:, :, m:-m, m:-m]
        if self.downscale > 1:
            alpha = F.interpolate(alpha, scale_factor=float(self.downscale), mode="bilinear",
                                  align_corners=False)
        alpha = common.grey_kept(alpha, x)
        enhanced = x
        for _ in range(CURVE_ITERATIONS):
            enhanced = enhanced + alpha * enhanced * (1.0 - enhanced)
        return enhanced, alpha


NETWORKS = {
    "zero-dce++": lambda args: DCENetPlusPlus(downscale=args.downscale, margin=args.margin),
    "zero-dce": lambda args: DCENet(),
}


class ExportWrapper(nn.Module):
    """The exported graph: [1, 3, H, W] RGB 0..1 in, [H, W, 3] RGB 0..1 out."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        enhanced, _ = self.net(x)
        return torch.clamp(enhanced, 0.0, 1.0)[0].permute(1, 2, 0)


def total_loss(enhanced, curves, original, smoothness_weight):
    parts = {
        "spatial": common.spatial_consistency_loss(enhanced, original),
        "exposure": common.exposure_loss(enhanced, WELL_EXPOSED),
        "colour": common.colour_constancy_loss(enhanced),
        "smoothness": common.illumination_smoothness_loss(curves),
    }
    total = (WEIGHT_SPATIAL * parts["spatial"] + WEIGHT_EXPOSURE * parts["exposure"] +
             WEIGHT_COLOUR * parts["colour"] + smoothness_weight * parts["smoothness"])
    return total, parts


def random_darkening(rng):
    """Returns (gamma, scale) for scale * x ** gamma. 40 % of the crops get a gamma darkening
    (crushed shadows, colours pushed apart), 40 % a plain under-exposure that keeps the ratios
    between the channels (a camera's short exposure), and 20 % stay well lit or are brightened
    (gamma below 1), so that the network also learns to leave bright frames alone."""
    kind = rng.random()
    if kind < WELL_LIT_SHARE:
        return rng.uniform(0.5, 1.0), 1.0
    if kind < WELL_LIT_SHARE + (1.0 - WELL_LIT_SHARE) / 2:
        return rng.uniform(1.5, 4.0), rng.uniform(0.3, 0.8)
    return 1.0, rng.uniform(0.1, 0.4)


def sample_batch(rng, pictures, batch, size):
    """Random crops covering 30 to 100 % of a picture, squeezed to size x size (the plug-in squeezes
    whole frames the same way), flipped at random and darkened."""
    out = torch.empty(batch, 3, size, size)
    for k in range(batch):
        patch = common.random_crop(rng, pictures, size)
        gamma, scale = random_darkening(rng)
        out[k] = torch.from_numpy(frames.darken(patch, gamma, scale))
    return out


def train(args):
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    pictures = frames.load_training_pictures()

    net = NETWORKS[args.network](args)
    net.apply(common.init_weights)
    optimiser = torch.optim.Adam(net.parameters(), lr=args.lr, weight_decay=1e-4)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, args.steps, args.lr * 0.05)

    start = time.time()
    for step in range(1, args.steps + 1):
        batch = sample_batch(rng, pictures, args.batch, args.crop)
        enhanced, curves = net(batch)
        loss, parts = total_loss(enhanced, curves, batch, args.smoothness_weight)
        common.optimisation_step(net, optimiser, schedule, loss, 0.1)
        common.log_step(step, args.steps, start, loss, parts, "spa %.4f exp %.4f col %.5f tv %.5f",
                        ("spatial", "exposure", "colour", "smoothness"))
    return net, time.time() - start


def held_out_frames():
    """(name, gamma, scale, original 320 x 180 HWC, dark network input [1, 3, 180, 320])."""
    held_out = []
    for src, name, _ in frames.HELD_OUT_PICTURES:
        original = frames.load_picture(src, name)
        original_u8 = np.round(original * 255.0)
        reference = to_network_input(original_u8)[0].transpose(1, 2, 0)
        for gamma, scale in frames.EVAL_DARKENINGS:
            dark_u8 = np.round(frames.darken(original, gamma, scale) * 255.0)
            held_out.append((name, gamma, scale, reference, to_network_input(dark_u8)))
    return held_out


def evaluate(net):
    wrapper = ExportWrapper(net).eval()
    rows = []
    results = {}  # (picture, gamma, scale): (dark input, result), for the before/after picture
    with torch.no_grad():
        for name, gamma, scale, reference, dark in held_out_frames():
            out = wrapper(torch.from_numpy(dark)).numpy()
            before = dark[0].transpose(1, 2, 0)
            rows.append({
                "picture": name, "gamma": gamma, "scale": scale,
                "brightness_original": frames.mean_brightness(reference),
                "brightness_before": frames.mean_brightness(before),
                "brightness_after": frames.mean_brightness(out),
                "cast_before": frames.colour_cast(before, reference),
                "cast_after": frames.colour_cast(out, reference),
                "grey_world_original": frames.grey_world_loss(reference),
                "grey_world_before": frames.grey_world_loss(before),
                "grey_world_after": frames.grey_world_loss(out),
            })
            results[(name, gamma, scale)] = (before, out)
    return rows, results


def check_with_runtime(ort_run, model_path, net):
    """Runs the exported file through ONNX Runtime on the first held-out frame; returns the
    largest absolute difference from PyTorch."""
    name, gamma, scale, reference, dark = held_out_frames()[0]
    with torch.no_grad():
        torch_out = ExportWrapper(net).eval()(torch.from_numpy(dark)).numpy()
    return common.runtime_difference(ort_run, model_path, [dark], torch_out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--network", choices=sorted(NETWORKS), default="zero-dce++",
                        help="zero-dce++ (default): separable layers on a downscaled frame, one "
                        "curve map; zero-dce: the original DCE-Net at full size, eight maps")
    parser.add_argument("--downscale", type=int, default=5,
                        help="zero-dce++: the curve map is estimated on the frame averaged down "
                        "by this factor (180 x 320 and the crop size must divide by it)")
    parser.add_argument("--margin", type=int, default=3,
                        help="zero-dce++: pixels of the downscaled frame repeated around it "
                        "before the convolutions and cut off the curve map after them")
    parser.add_argument("--steps", type=int, help="default: the network's, from RECIPES")
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--crop", type=int, help="default: the network's, from RECIPES")
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--smoothness-weight", type=float,
                        help="default: the network's, from RECIPES")
    parser.add_argument("--seed", type=int, default=2020)
    common.add_run_arguments(parser, os.path.join(root, "data/models/zero_dce_180x320.onnx"),
                             os.path.join(root, "docs/zero_dce_before_after.png"),
                             save_weights=False)
    args = parser.parse_args()
    for key, value in RECIPES[args.network].items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    if args.network == "zero-dce++" and (NETWORK_HEIGHT % args.downscale or
                                         NETWORK_WIDTH % args.downscale or
                                         args.crop % args.downscale):
        parser.error("--downscale must divide %d, %d and the crop size %d" %
                     (NETWORK_HEIGHT, NETWORK_WIDTH, args.crop))

    common.set_up_torch(args.threads)

    net, seconds = train(args)
    net.eval()
    dummy = torch.zeros(1, 3, NETWORK_HEIGHT, NETWORK_WIDTH)
    digest = common.export_onnx(ExportWrapper(net), [dummy], args.output, ["input"], ["output"],
                                args.opset)

    rows, results = evaluate(net)
    frames.save_before_after(args.figure, results, [("coffee", 3.0, 0.5), ("chelsea", 1.0, 0.12)])
    report = {
        "network": args.network,
        "downscale": args.downscale if args.network == "zero-dce++" else 1,
        "weights": common.count_weights(net),
        "training_seconds": round(seconds, 1),
        "steps": args.steps, "batch": args.batch, "crop": args.crop, "threads": args.threads,
        "smoothness_weight": args.smoothness_weight, "seed": args.seed,
        "onnx_bytes": os.path.getsize(args.output), "onnx_sha256": digest,
        "held_out": rows,
    }
    if args.ort_run:
        report["runtime_max_abs_difference"] = check_with_runtime(args.ort_run, args.output, net)
    common.write_report(report, args.metrics)
    return 0


if __name__ == "__main__":
    sys.exit(main())
