#!/usr/bin/python3
"""Trains a URetinex-Net low-light enhancer on freely licensed pictures and exports it to ONNX.

URetinex-Net (W. Wu, J. Weng, P. Zhang, X. Wang, W. Yang and J. Jiang, "URetinex-Net:
Retinex-based Deep Unfolding Network for Low-light Image Enhancement", CVPR 2022) sees a frame as
reflectance times illumination, I = R * L, and has three modules:

- an initialisation module, a small network that decomposes the frame into R0 and L0;
- an unfolding optimisation module: T stages of the half-quadratic splitting of
  min ||I - P * Q||^2 + alpha Phi(R) + beta Psi(L) + gamma ||P - R||^2 + lambda ||Q - L||^2,
  each with the closed-form steps P = (I * Q + gamma R) / (Q^2 + gamma) and
  Q = (sum_c I_c P_c + lambda L) / (sum_c P_c^2 + lambda), and learned proximal networks for the
  priors, R = R-net(P) and L = L-net(Q) (gamma and lambda learned per stage);
- an illumination adjustment module, a network that lifts L to the enhanced illumination L^,
  driven by the user's enhancement ratio omega (the network's second input; the plug-in's
  adapter sets it to 5.0). The result is R * L^.

Trained supervised on pairs made from the pictures of tools/low_light_frames.py by an exposure,
gamma and sensor-noise model. The ratio omega is the largest brightening allowed a dark frame:
the adjustment module's gain on the illumination is 1 + (omega' - 1) * sigmoid(...), between 1
and the frame's allowance omega', which is omega for a frame whose mean level is at most
low_light_common.KEEP_BLEND_FROM (0.25) and falls linearly to 1 at KEEP_FROM (0.38)
(exposure_ratio). The training target is the well-exposed original, or, where that is more than
omega times as bright as the dark frame (mean over the picture), the original scaled down to
omega times the dark frame's brightness; a frame that is well lit (mean at least 0.38) has itself
as the target, mixed with the other between 0.25 and 0.38
(low_light_common.exposure_kept_targets). So at omega = 5 a dark frame is brought to a natural
exposure (at most five times brighter), a well-lit one stays as it is, and a smaller omega
brightens less. Half of the training frames get omega = 5, the other half a log-uniform omega in
1..10, and three tenths of the frames stay well lit. Besides the illumination and a map of
omega', the adjustment network sees a map of the frame's mean level: its windows (7 x 7 pixels of
the small frame) show a dark region of a well-lit frame just as they show one of a dark frame.

Reduced for the CPU: the three modules work on the frame averaged down 4 x 4 (80 x 45), with
T = 3 stages, R-nets of 16 channels and L-nets of 8. At full size only the last P step runs,
P = (I * L + gamma R) / (L^2 + gamma), with L brought up by guided upsampling
(low_light_common.guided_upsample: it follows the picture's edges, so no halos) and R bilinearly:
where the illumination is high P is I / L, the frame's own detail; where it is low P leans on the
denoised R of the small frame, whose differences between the channels are reined in where the
pixel has little colour (low_light_common.grey_kept: a grey pixel stays grey). Then P * L^ (L^ = L
times the gain, the gain also guided).

Losses: L1 + (1 - SSIM) of the result against the target; the decompositions R0 * L0 and R * L
against the small frame (L1), L0 against the frame's largest channel (L1, weight 0.1), and total
variation of L and of the gain.

Run (a few minutes on two CPU cores):

    nice /usr/bin/python3 tools/train_uretinex.py --ort-run BUILD/tools/ort_run

It writes data/models/uretinex_net_180x320.onnx, docs/uretinex_before_after.png and prints the
evaluation figures as JSON (also written to --metrics when given). The exported file takes the
frame [1, 3, 180, 320] RGB in 0..1 (input 0, "input") and the ratio [1] (input 1, "ratio") and
gives [1, 3, 180, 320] RGB in 0..1 (channel-first).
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
STAGES = 3
RATIO = 5.0  # what the plug-in's adapter feeds
RATIO_RANGE = (1.0, 10.0)
WELL_LIT_SHARE = 0.3
GUIDE_RADIUS = 2  # of the guided upsampling's windows, in pixels of the small frame
WEIGHT_DECOMPOSITION = 1.0
WEIGHT_INITIAL_ILLUMINATION = 0.1
WEIGHT_SMOOTHNESS = 1.0


def brightest_channel(x):
    """max over R, G, B, [N, 1, H, W] (two Max nodes in the exported graph)."""
    return torch.maximum(torch.maximum(x[:, 0:1], x[:, 1:2]), x[:, 2:3])


def exposure_ratio(ratio, level):
    """The brightening a frame is allowed: `ratio` for a dark frame, falling linearly to 1 (none)
    as the frame's mean level (all pixels and channels) rises from common.KEEP_BLEND_FROM to
    common.KEEP_FROM, the range over which the training targets change from the original to the
    frame itself. [N, 1, 1, 1] each."""
    dark = ((common.KEEP_FROM - level) * (1.0 / (common.KEEP_FROM - common.KEEP_BLEND_FROM)))
    return 1.0 + (ratio - 1.0) * dark.clamp(0.0, 1.0)


def conv(inputs, outputs):
    return common.EdgeConv(inputs, outputs)


def small_net(inputs, width, outputs):
    return nn.Sequential(conv(inputs, width), nn.ReLU(), conv(width, width), nn.ReLU(),
                         conv(width, outputs))


class Stage(nn.Module):
    """One unfolding stage: the closed-form P and Q steps and the learned proximal steps."""

    def __init__(self, reflectance_width, illumination_width):
        super().__init__()
        self.r_net = small_net(3, reflectance_width, 3)
        self.l_net = small_net(1, illumination_width, 1)
        # gamma and lambda, positive: softplus of these.
        self.gamma = nn.Parameter(torch.tensor(-2.0))
        self.lam = nn.Parameter(torch.tensor(-2.0))

    def forward(self, image, floor, r, l):
        """`floor`: the frame's brightest channel, below which the illumination may not go (a
        reflectance stays within 0..1)."""
        gamma = F.softplus(self.gamma) + 1e-3
        lam = F.softplus(self.lam) + 1e-3
        p = (image * l + gamma * r) / (l * l + gamma)
        q = ((image * p).sum(1, keepdim=True) + lam * l) / ((p * p).sum(1, keepdim=True) + lam)
        r = (p + self.r_net(p)).clamp(0.0, 1.0)
        l = torch.maximum((q + self.l_net(q)).clamp(1e-3, 1.0), floor)
        return r, l


class URetinexNet(nn.Module):
    def __init__(self, reflectance_width=16, illumination_width=8, adjust_width=16):
        super().__init__()
        self.initial = small_net(3, 16, 4)
        self.stages = nn.ModuleList(
            [Stage(reflectance_width, illumination_width) for _ in range(STAGES)])
        self.adjust = small_net(3, adjust_width, 1)
        # gamma of the last P step, at full size (softplus(-7) is about 1e-3).
        self.gamma = nn.Parameter(torch.tensor(-7.0))

    def init_weights(self):
        self.apply(common.init_weights)

    def decompose(self, small):
        init = self.initial(small)
        r0 = torch.sigmoid(init[:, 0:3])
        l0 = torch.sigmoid(init[:, 3:4])
        floor = brightest_channel(small)
        r, l = r0, torch.maximum(l0, floor)
        for stage in self.stages:
            r, l = stage(small, floor, r, l)
        return r0, l0, r, l

    def forward(self, x, ratio, with_parts=False):
        """`ratio` [N] (the export's [1]): the largest brightening allowed."""
        size = x.shape[-2:]
        small = F.avg_pool2d(x, DOWNSCALE)
        r0, l0, r, l = self.decompose(small)
        level = small.mean((1, 2, 3), keepdim=True)
        omega = exposure_ratio(ratio.reshape(-1, 1, 1, 1), level)
        constant = torch.ones_like(l)
        gain = 1.0 + (omega - 1.0) * torch.sigmoid(
            self.adjust(torch.cat([l, omega * constant, level * constant], 1)))

        guide_small, guide = common.guides(small, x)
        a, b = common.guided_coefficients(guide_small, torch.cat([l, gain], 1), GUIDE_RADIUS)
        maps = common.upsample(torch.cat([a, b, r], 1), size)
        l_full = torch.maximum((maps[:, 0:1] * guide + maps[:, 2:3]).clamp(1e-3, 1.0),
                               brightest_channel(x))
        gain_full = maps[:, 1:2] * guide + maps[:, 3:4]
        gain_full = torch.minimum(torch.maximum(gain_full, torch.ones_like(gain_full)),
                                  torch.maximum(omega, torch.ones_like(omega)))
        # A grey pixel keeps a grey reflectance, so that it stays grey.
        r_full = common.grey_kept(maps[:, 4:7], x)
        gamma = F.softplus(self.gamma) + 1e-4
        p = (x * l_full + gamma * r_full) / (l_full * l_full + gamma)
        result = p * l_full * gain_full
        if with_parts:
            return result, (small, r0, l0, r, l, gain, guide_small)
        return result


class ExportWrapper(nn.Module):
    """The exported graph: frame [1, 3, H, W] RGB 0..1 and ratio [1] in, [1, 3, H, W] RGB 0..1
    out."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x, ratio):
        return torch.clamp(self.net(x, ratio), 0.0, 1.0)


def capped_targets(dark, clean, ratio):
    """The original, or where it is more than `ratio` times as bright as the dark frame, the
    original scaled to `ratio` times the dark frame's mean brightness."""
    needed = clean.mean((1, 2, 3)) / dark.mean((1, 2, 3)).clamp_min(1e-3)
    scale = torch.clamp(ratio / needed, max=1.0)
    return clean * scale.reshape(-1, 1, 1, 1)


def total_loss(net, dark, clean, ratio):
    result, (small, r0, l0, r, l, gain, guide) = net(dark, ratio, with_parts=True)
    target = common.exposure_kept_targets(dark, capped_targets(dark, clean, ratio))
    parts = {
        "result": common.restoration_loss(result.clamp(0.0, 1.0), target),
        "decomposition": (r0 * l0 - small).abs().mean() + (r * l - small).abs().mean(),
        "initial_illumination": (l0 - small.amax(1, keepdim=True)).abs().mean(),
        "smoothness": (common.edge_aware_smoothness(l, guide) +
                       common.edge_aware_smoothness(gain, guide) / ratio.mean()),
    }
    total = (parts["result"] + WEIGHT_DECOMPOSITION * parts["decomposition"] +
             WEIGHT_INITIAL_ILLUMINATION * parts["initial_illumination"] +
             WEIGHT_SMOOTHNESS * parts["smoothness"])
    return total, parts


def sample_ratios(rng, batch):
    """Half the frames at the adapter's 5.0, half log-uniform in RATIO_RANGE."""
    ratios = np.empty(batch, np.float32)
    for k in range(batch):
        if rng.random() < 0.5:
            ratios[k] = RATIO
        else:
            ratios[k] = np.exp(rng.uniform(np.log(RATIO_RANGE[0]), np.log(RATIO_RANGE[1])))
    return torch.from_numpy(ratios)


def train(args):
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    pictures = frames.load_training_pictures(with_cards=True)

    net = URetinexNet()
    net.init_weights()
    optimiser = torch.optim.Adam(net.parameters(), lr=args.lr)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, args.steps, args.lr * 0.05)

    start = time.time()
    for step in range(1, args.steps + 1):
        dark, clean = common.sample_pairs(rng, pictures, args.batch, args.crop, WELL_LIT_SHARE)
        ratio = sample_ratios(rng, args.batch)
        loss, parts = total_loss(net, dark, clean, ratio)
        common.optimisation_step(net, optimiser, schedule, loss, 1.0)
        common.log_step(step, args.steps, start, loss, parts,
                        "result %.4f dec %.4f l0 %.4f tv %.5f",
                        ("result", "decomposition", "initial_illumination", "smoothness"))
    return net, time.time() - start


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1500)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--crop", type=int, default=96)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--seed", type=int, default=2022)
    common.add_run_arguments(parser, os.path.join(root, "data/models/uretinex_net_180x320.onnx"),
                             os.path.join(root, "docs/uretinex_before_after.png"))
    args = parser.parse_args()

    common.set_up_torch(args.threads)
    net, seconds = train(args)
    common.finish_training(net, args.save_weights)
    wrapper = ExportWrapper(net).eval()
    dummy = (torch.zeros(1, 3, NETWORK_HEIGHT, NETWORK_WIDTH), torch.tensor([RATIO]))
    digest = common.export_onnx(wrapper, dummy, args.output, ["input", "ratio"], ["output"],
                                args.opset)

    def run_at(ratio):
        def run(dark):
            with torch.no_grad():
                out = wrapper(torch.from_numpy(dark), torch.tensor([ratio]))
            return out[0].permute(1, 2, 0).numpy()
        return run

    rows, pictures = frames.figure_rows(run_at(RATIO), NETWORK_HEIGHT, NETWORK_WIDTH)
    frames.save_before_after(args.figure, pictures, frames.FIGURE_KEYS)
    # What the ratio does: the mean brightness of each held-out under-exposure at several ratios.
    ratio_rows = []
    for name, label, reference, dark in frames.held_out_frames(NETWORK_HEIGHT, NETWORK_WIDTH):
        if label not in ("x · 0.25", "none (well lit)"):
            continue
        row = {"picture": name, "darkening": label,
               "brightness_before": frames.mean_brightness(dark)}
        for ratio in (1.0, 2.0, 3.0, 5.0, 8.0):
            row["brightness_at_%g" % ratio] = frames.mean_brightness(run_at(ratio)(dark))
        ratio_rows.append(row)
    report = {
        "network": "uretinex", "weights": common.count_weights(net),
        "training_seconds": round(seconds, 1),
        "steps": args.steps, "batch": args.batch, "crop": args.crop, "threads": args.threads,
        "seed": args.seed,
        "onnx_bytes": os.path.getsize(args.output), "onnx_sha256": digest,
        "held_out": rows, "ratio": ratio_rows,
    }
    if args.ort_run:
        frame = frames.runtime_check_frame(NETWORK_HEIGHT, NETWORK_WIDTH)
        expected = run_at(RATIO)(frame).transpose(2, 0, 1)[None]
        report["runtime_max_abs_difference"] = common.runtime_difference(
            args.ort_run, args.output, [frame, np.array([RATIO], np.float32)], expected)
    common.write_report(report, args.metrics)
    return 0


if __name__ == "__main__":
    sys.exit(main())
