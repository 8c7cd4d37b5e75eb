#!/usr/bin/python3
"""Trains a TBEFN low-light enhancer on freely licensed pictures and exports it to ONNX.

TBEFN (K. Lu and L. Zhang, "TBEFN: A Two-Branch Exposure-Fusion Network for Low-Light Image
Enhancement", IEEE Transactions on Multimedia, 2021) enhances a dark frame twice and fuses the two
results:

- branch 1, for slightly degraded frames: an encoder-decoder estimates a transfer function T1
  and the frame is divided by it, E1 = x / T1;
- branch 2, for extremely degraded frames, in two stages: the frame is denoised first, then a
  second encoder-decoder estimates T2 on the denoised frame, E2 = x_d / T2;
- a self-adaptive attention unit estimates a weight map W from both results and fuses them,
  W * E1 + (1 - W) * E2;
- a refinement unit corrects the fused picture.

It is trained supervised, on pairs: a low-light frame and its well-exposed original. Here the pairs
are made from the pictures of tools/low_light_frames.py by an exposure, gamma and sensor-noise
model (random_low_light); three tenths of the frames stay well lit, and a frame that is well lit
(mean at least 0.38) has itself as the target (low_light_common.exposure_kept_targets), so that
the network learns to leave it alone.

Reduced for the CPU, so that a 320 x 180 frame runs in a few milliseconds on one thread:

- both encoder-decoders (three levels, 8 and 16 channels), the noise estimator and the attention
  unit work on the frame averaged down 4 x 4 (80 x 45);
- a transfer function is a curve over the pixel's own luminance, T = exp(offset + slope *
  log(luminance)), whose two parameter maps the encoder-decoder estimates; the maps, the noise
  strength and the attention weights are resized bilinearly to full size, where the curves are
  evaluated per pixel. A darkening of the whole frame is undone by constant maps, so a flat
  region comes out flat, however bright its neighbours (an illumination map estimated on the
  small frame and resized would brighten a region more near a dark neighbour than far from it:
  a halo);
- the denoising stage is a 3 x 3 mean at full size mixed in by the noise strength;
- the refinement unit is a per-pixel network (3 -> 8 -> 1) at full size whose hidden layer is
  conditioned on a summary of the whole frame; its output is a gain, the same for R, G and B,
  so it corrects the tone and keeps every pixel's hue and saturation (a refinement of the three
  channels each, tried first, shifted and paled the colours of held-out pictures: see
  docs/enhancement_networks.md).

Losses: L1 + (1 - SSIM) against the original for the fused result and, at half weight, for each
branch's result (the paper supervises the branches too; its perceptual term needs pretrained VGG
weights, which are not available here and are left out), plus total variation of the branches'
parameter maps.

Run (a few minutes on two CPU cores):

    nice /usr/bin/python3 tools/train_tbefn.py --ort-run BUILD/tools/ort_run

It writes data/models/tbefn_fp32.onnx, docs/tbefn_before_after.png and prints the evaluation
figures as JSON (also written to --metrics when given). The exported file takes [1, 3, 180, 320]
RGB in 0..1 and gives [1, 180, 320, 3] (channel-last) RGB in 0..1: the plug-in's TBEFN adapter
reads it channel-last and scales it by 1.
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

NETWORK_HEIGHT = 180
NETWORK_WIDTH = 320
DOWNSCALE = 4
WELL_LIT_SHARE = 0.3
BRANCH_WEIGHT = 0.5  # of each branch's own loss against the fused result's
# Total variation of the transfer functions' maps on the small frame: the curves may change
# over the picture, but slowly.
SMOOTHNESS_WEIGHT = 200.0
LUMINANCE_FLOOR = 1e-3  # added before the logarithm
MIN_TRANSFER = 0.05  # T in [0.05, 1]: at most 20 times brighter
# Of the dark training frames, the share darkened by a gamma (the others are under-exposed).
GAMMA_SHARE = 0.25


def conv(inputs, outputs, stride=1):
    return common.EdgeConv(inputs, outputs, stride)


class EncoderDecoder(nn.Module):
    """A three-level U-Net: width channels at the frame's size, 2 * width at a half and a
    quarter of it, skip concatenations on the way up."""

    def __init__(self, inputs, outputs, width=16):
        super().__init__()
        self.enc1 = nn.ModuleList([conv(inputs, width), conv(width, width)])
        self.enc2 = nn.ModuleList([conv(width, 2 * width, 2), conv(2 * width, 2 * width)])
        self.enc3 = nn.ModuleList([conv(2 * width, 2 * width, 2), conv(2 * width, 2 * width)])
        self.dec2 = conv(4 * width, 2 * width)
        self.dec1 = conv(3 * width, width)
        self.out = conv(width, outputs)
        # The whole frame's share of the output: the bottleneck averaged over the picture (how
        # dark the frame is as a whole decides the curve more than any one part of it).
        self.frame = nn.Conv2d(2 * width, outputs, 1)

    def forward(self, x):
        e1 = F.relu(self.enc1[1](F.relu(self.enc1[0](x))))
        e2 = F.relu(self.enc2[1](F.relu(self.enc2[0](e1))))
        e3 = F.relu(self.enc3[1](F.relu(self.enc3[0](e2))))
        d2 = F.relu(self.dec2(torch.cat([common.upsample(e3, e2.shape[-2:]), e2], 1)))
        d1 = F.relu(self.dec1(torch.cat([common.upsample(d2, e1.shape[-2:]), e1], 1)))
        return self.out(d1) + self.frame(e3.mean((2, 3), keepdim=True))


def transfer_function(maps, log_luminance):
    """The transfer function of a branch at each pixel, from its two maps (offset and slope):
    T = exp(offset + slope * log(luminance)), clamped to MIN_TRANSFER..1. It is a curve over
    the pixel's own luminance whose two parameters vary smoothly over the picture: a darkening
    of the whole frame (s * x ** g) is undone by constant maps, so equal pixels get equal
    gains and no region is brightened more than another of the same brightness (a halo)."""
    offset, slope = maps[:, 0:1], torch.sigmoid(maps[:, 1:2])
    return torch.exp(offset + slope * log_luminance).clamp(MIN_TRANSFER, 1.0)


def log_luminance(x):
    return torch.log(common.luminance(x) + LUMINANCE_FLOOR)


class TBEFN(nn.Module):
    def __init__(self, width=8, refine_width=8):
        super().__init__()
        self.branch1 = EncoderDecoder(3, 2, width)
        # Branch 2: the denoising stage's noise-strength estimator, and the encoder-decoder that
        # sees the frame together with that estimate.
        self.noise = nn.Sequential(conv(3, 8), nn.ReLU(), conv(8, 1))
        self.branch2 = EncoderDecoder(4, 2, width)
        self.attention = nn.Sequential(conv(9, 16), nn.ReLU(), conv(16, 1))
        # The refinement unit: a per-pixel network whose hidden layer is conditioned on the
        # whole frame (a summary of the small frame and both transfer functions), so that its
        # tone correction can depend on how dark the frame is as a whole.
        self.context = nn.Sequential(conv(5, 16), nn.ReLU(), conv(16, 16, 2), nn.ReLU())
        self.context_out = nn.Conv2d(16, refine_width, 1)
        self.refine = common.PixelMLP(3, refine_width, 1)

    def init_weights(self):
        self.apply(common.init_weights)
        # Start with T = exp(-1 + 0.5 log(luminance)) (a square-root curve), a low noise
        # strength (about 0.12) and the refinement as the identity (its last layer zero: a gain
        # of exp(0) = 1).
        with torch.no_grad():
            for branch in (self.branch1, self.branch2):
                branch.out.bias.copy_(torch.tensor([-1.0, 0.0]))
            self.noise[2].bias.fill_(-2.0)
            nn.init.zeros_(self.refine.w2)

    def forward(self, x, with_branches=False):
        """The fused and refined picture; with `with_branches` (training) also each branch's
        own result, and the branches' maps on the small frame.

        The branches' transfer-function maps, the noise strength and the attention weights are
        estimated on the small frame and resized bilinearly to full size (six maps), where the
        transfer functions are evaluated at each pixel's own luminance and the fusion
        W * x / T1 + (1 - W) * x_d / T2 runs, with the denoised frame
        x_d = x + S * (box(x) - x)."""
        size = x.shape[-2:]
        small = F.avg_pool2d(x, DOWNSCALE)
        log_small = log_luminance(small)

        maps1_small = self.branch1(small)
        strength_small = torch.sigmoid(self.noise(small))
        maps2_small = self.branch2(torch.cat([small, strength_small], 1))
        t1_small = transfer_function(maps1_small, log_small)
        t2_small = transfer_function(maps2_small, log_small)
        weight_small = torch.sigmoid(self.attention(
            torch.cat([small, small / t1_small, small / t2_small], 1)))

        maps = common.upsample(
            torch.cat([maps1_small, maps2_small, weight_small, strength_small], 1), size)
        log_full = log_luminance(x)
        t1 = transfer_function(maps[:, 0:2], log_full)
        t2 = transfer_function(maps[:, 2:4], log_full)
        weight, strength = maps[:, 4:5], maps[:, 5:6]
        e1 = x / t1
        e2 = (x + strength * (common.box_mean(x, 1) - x)) / t2
        fused = weight * e1 + (1.0 - weight) * e2
        context = self.context(torch.cat([small, t1_small, t2_small], 1)).mean((2, 3),
                                                                               keepdim=True)
        hidden_bias = self.context_out(context).flatten(2)
        # A gain per pixel, the same for R, G and B: the refinement corrects the tone and keeps
        # each pixel's hue and saturation.
        result = fused * torch.exp(self.refine(fused, hidden_bias))
        if not with_branches:
            return result
        return result, e1, e2, (maps1_small, maps2_small)


class ExportWrapper(nn.Module):
    """The exported graph: [1, 3, H, W] RGB 0..1 in, [1, H, W, 3] RGB 0..1 out."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        result = self.net(x)
        return torch.clamp(result, 0.0, 1.0).permute(0, 2, 3, 1)


def total_loss(net, dark, clean, smoothness_weight):
    result, e1, e2, (maps1, maps2) = net(dark, with_branches=True)
    clean = common.exposure_kept_targets(dark, clean)
    parts = {
        "fused": common.restoration_loss(result, clean),
        "branch1": common.restoration_loss(e1.clamp(0.0, 1.0), clean),
        "branch2": common.restoration_loss(e2.clamp(0.0, 1.0), clean),
        "smoothness": common.total_variation(maps1) + common.total_variation(maps2),
    }
    total = (parts["fused"] + BRANCH_WEIGHT * (parts["branch1"] + parts["branch2"]) +
             smoothness_weight * parts["smoothness"])
    return total, parts


def train(args):
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    pictures = frames.load_training_pictures(with_cards=True)

    net = TBEFN(args.width)
    net.init_weights()
    optimiser = torch.optim.Adam(net.parameters(), lr=args.lr)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, args.steps, args.lr * 0.05)

    start = time.time()
    for step in range(1, args.steps + 1):
        dark, clean = common.sample_pairs(rng, pictures, args.batch, args.crop, WELL_LIT_SHARE,
                                          args.gamma_share)
        loss, parts = total_loss(net, dark, clean, args.smoothness_weight)
        common.optimisation_step(net, optimiser, schedule, loss, 1.0)
        common.log_step(step, args.steps, start, loss, parts, "fused %.4f b1 %.4f b2 %.4f tv %.5f",
                        ("fused", "branch1", "branch2", "smoothness"))
    return net, time.time() - start


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1500)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--crop", type=int, default=96)
    parser.add_argument("--width", type=int, default=8)
    parser.add_argument("--gamma-share", type=float, default=GAMMA_SHARE)
    parser.add_argument("--smoothness-weight", type=float, default=SMOOTHNESS_WEIGHT)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--seed", type=int, default=2021)
    common.add_run_arguments(parser, os.path.join(root, "data/models/tbefn_fp32.onnx"),
                             os.path.join(root, "docs/tbefn_before_after.png"))
    args = parser.parse_args()

    common.set_up_torch(args.threads)
    net, seconds = train(args)
    common.finish_training(net, args.save_weights)
    wrapper = ExportWrapper(net).eval()
    dummy = torch.zeros(1, 3, NETWORK_HEIGHT, NETWORK_WIDTH)
    digest = common.export_onnx(wrapper, [dummy], args.output, ["input"], ["output"], args.opset)

    def run(dark):
        with torch.no_grad():
            return wrapper(torch.from_numpy(dark))[0].numpy()

    rows, pictures = frames.figure_rows(run, NETWORK_HEIGHT, NETWORK_WIDTH)
    frames.save_before_after(args.figure, pictures, frames.FIGURE_KEYS)
    report = {
        "network": "tbefn", "weights": common.count_weights(net),
        "training_seconds": round(seconds, 1),
        "steps": args.steps, "batch": args.batch, "crop": args.crop, "width": args.width,
        "threads": args.threads, "seed": args.seed,
        "onnx_bytes": os.path.getsize(args.output), "onnx_sha256": digest,
        "held_out": rows,
    }
    if args.ort_run:
        frame = frames.runtime_check_frame(NETWORK_HEIGHT, NETWORK_WIDTH)
        report["runtime_max_abs_difference"] = common.runtime_difference(
            args.ort_run, args.output, [frame], run(frame)[None])
    common.write_report(report, args.metrics)
    return 0


if __name__ == "__main__":
    sys.exit(main())
