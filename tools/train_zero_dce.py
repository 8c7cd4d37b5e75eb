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
resolution. --network zero-dce trains the original DCE-Net instead (seven full-size 3 x 3
layers, eight curve maps), about 35 times slower to run.

The training pictures are the colour photographs that Debian ships with python3-skimage and
opencv-doc whose licences allow it (listed in TRAIN_PICTURES with their licences). They are
darkened at random (gamma and scale; a fifth are left well lit or brightened) and quantised to
8 bits like a real camera frame.
HELD_OUT_PICTURES are never trained on; they are only used for the figures.

Run (about two minutes on two CPU cores; needs Debian's python3-torch and opencv-doc):

    /usr/bin/python3 tools/train_zero_dce.py

It writes data/models/zero_dce_180x320.onnx, docs/zero_dce_before_after.png and prints the
evaluation figures as JSON (also written to --metrics when given). With --ort-run PATH (the
tools/ort_run.cpp runner) it also runs the exported file through ONNX Runtime and reports the
largest difference from the PyTorch result.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
import skimage.data
import skimage.io
import skimage.transform
import torch
import torch.nn as nn
import torch.nn.functional as F

OPENCV_SAMPLES = "/usr/share/doc/opencv-doc/examples/data"

# (source, name, licence). "skimage" names are skimage.data loaders; "opencv" names are files
# of opencv-doc's sample folder. The licence texts are those the packages give for the picture.
TRAIN_PICTURES = [
    ("skimage", "astronaut", "public domain (NASA photograph of Eileen Collins)"),
    ("skimage", "rocket", "public domain (SpaceX launch photograph of DSCOVR)"),
    ("skimage", "immunohistochemistry", "no known copyright restrictions (CMMI micrograph)"),
    ("opencv", "starry_night.jpg", "public domain (Van Gogh, The Starry Night, 1889)"),
    ("opencv", "left.jpg", "Apache-2.0 AND BSD-3-Clause (opencv-doc copyright, Files: *)"),
    ("opencv", "stuff.jpg", "Apache-2.0 AND BSD-3-Clause (opencv-doc copyright, Files: *)"),
    ("opencv", "ela_original.jpg", "Apache-2.0 AND BSD-3-Clause (opencv-doc copyright, Files: *)"),
]
HELD_OUT_PICTURES = [
    ("skimage", "coffee", "CC0 (photograph by Rachel Michetti)"),
    ("skimage", "chelsea", "CC0 (photograph by Stefan van der Walt)"),
]

# Fixed darkenings of the held-out pictures: dark = scale * x ** gamma, quantised to 8 bits;
# (1, 1) is the picture as it is, to see what the network does to a well-lit frame.
EVAL_DARKENINGS = [(2.0, 0.6), (3.0, 0.5), (4.0, 0.3), (1.0, 0.25), (1.0, 0.12), (1.0, 1.0)]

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


def load_picture(source, name):
    """Returns the picture as float32 RGB in 0..1, shape (H, W, 3)."""
    if source == "skimage":
        image = getattr(skimage.data, name)()
    else:
        image = skimage.io.imread(os.path.join(OPENCV_SAMPLES, name))
    image = np.asarray(image)[..., :3]
    return image.astype(np.float32) / 255.0


def quantise(image):
    """Rounds 0..1 values to the nearest of 256 levels, like an 8-bit camera frame."""
    return np.round(np.clip(image, 0.0, 1.0) * 255.0) / 255.0


def darken(image, gamma, scale):
    return quantise(scale * np.power(image, gamma)).astype(np.float32)


def to_network_input(image_u8):
    """What the plug-in hands the network: bilinear resize to 320 x 180 (aspect not kept) of the
    8-bit RGB frame, divided by 255, channel-first with a batch dimension."""
    resized = skimage.transform.resize(image_u8.astype(np.float32),
                                       (NETWORK_HEIGHT, NETWORK_WIDTH), order=1,
                                       anti_aliasing=False, preserve_range=True)
    resized = np.clip(np.round(resized), 0, 255) / 255.0
    return resized.transpose(2, 0, 1)[None].astype(np.float32)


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


def spatial_consistency_loss(enhanced, original):
    """Keeps the differences between neighbouring 4 x 4 regions (left, right, up, down) of the
    intensity the same in the result as in the input."""
    y = F.avg_pool2d(enhanced.mean(1, keepdim=True), 4)
    i = F.avg_pool2d(original.mean(1, keepdim=True), 4)
    total = 0.0
    # Right and down neighbours; left and up are the same pairs seen from the other side, hence
    # the factor 2.
    for dy, dx in ((0, 1), (1, 0)):
        h, w = y.shape[2] - dy, y.shape[3] - dx
        step_out = y[:, :, dy:, dx:] - y[:, :, :h, :w]
        step_in = i[:, :, dy:, dx:] - i[:, :, :h, :w]
        total = total + 2.0 * ((step_out.abs() - step_in.abs()) ** 2).mean()
    return total


def exposure_loss(enhanced):
    """Distance of each 16 x 16 patch's mean intensity from the well-exposedness level."""
    patches = F.avg_pool2d(enhanced.mean(1, keepdim=True), 16)
    return (patches - WELL_EXPOSED).abs().mean()


def colour_constancy_loss(enhanced):
    """Grey-world assumption: squared differences between the channel means, summed over the
    pairs (R, G), (R, B), (G, B); averaged over the batch."""
    m = enhanced.mean((2, 3))
    r, g, b = m[:, 0], m[:, 1], m[:, 2]
    return ((r - g) ** 2 + (r - b) ** 2 + (g - b) ** 2).mean()


def illumination_smoothness_loss(curves):
    """Total variation of the curve parameter maps: (|grad_x A| + |grad_y A|)^2 summed over the
    three colour channels, averaged over the eight iterations and the pixels."""
    gx = (curves[:, :, :, 1:] - curves[:, :, :, :-1]).abs()[:, :, :-1, :]
    gy = (curves[:, :, 1:, :] - curves[:, :, :-1, :]).abs()[:, :, :, :-1]
    return 3.0 * ((gx + gy) ** 2).mean()


def total_loss(enhanced, curves, original, smoothness_weight):
    parts = {
        "spatial": spatial_consistency_loss(enhanced, original),
        "exposure": exposure_loss(enhanced),
        "colour": colour_constancy_loss(enhanced),
        "smoothness": illumination_smoothness_loss(curves),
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
        image = pictures[rng.integers(len(pictures))]
        h, w = image.shape[:2]
        area = rng.uniform(0.3, 1.0) * h * w
        aspect = np.exp(rng.uniform(np.log(0.6), np.log(1.8)))
        ch = int(min(h, round(np.sqrt(area / aspect))))
        cw = int(min(w, round(np.sqrt(area * aspect))))
        y = rng.integers(h - ch + 1)
        x = rng.integers(w - cw + 1)
        patch = torch.from_numpy(np.ascontiguousarray(image[y:y + ch, x:x + cw].transpose(2, 0, 1)))
        patch = F.interpolate(patch[None], size=(size, size), mode="bilinear", align_corners=False,
                              antialias=True)[0].clamp(0.0, 1.0).numpy()
        if rng.random() < 0.5:
            patch = patch[:, :, ::-1]
        gamma, scale = random_darkening(rng)
        out[k] = torch.from_numpy(darken(patch, gamma, scale))
    return out


def init_weights(module):
    if isinstance(module, nn.Conv2d):
        nn.init.normal_(module.weight, 0.0, 0.02)
        nn.init.zeros_(module.bias)


def train(args):
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    pictures = [load_picture(src, name) for src, name, _ in TRAIN_PICTURES]

    net = NETWORKS[args.network](args)
    net.apply(init_weights)
    optimiser = torch.optim.Adam(net.parameters(), lr=args.lr, weight_decay=1e-4)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, args.steps, args.lr * 0.05)

    start = time.time()
    for step in range(1, args.steps + 1):
        batch = sample_batch(rng, pictures, args.batch, args.crop)
        enhanced, curves = net(batch)
        loss, parts = total_loss(enhanced, curves, batch, args.smoothness_weight)
        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 0.1)
        optimiser.step()
        schedule.step()
        if step == 1 or step % 100 == 0 or step == args.steps:
            print("step %5d  loss %.4f  spa %.4f exp %.4f col %.5f tv %.5f  %.0fs" %
                  (step, loss.item(), parts["spatial"].item(), parts["exposure"].item(),
                   parts["colour"].item(), parts["smoothness"].item(), time.time() - start),
                  flush=True)
    return net, time.time() - start


def export_onnx(net, path, opset):
    """Fixed shapes and names, so that the same weights always give the same bytes."""
    wrapper = ExportWrapper(net).eval()
    dummy = torch.zeros(1, 3, NETWORK_HEIGHT, NETWORK_WIDTH)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with torch.no_grad():
        torch.onnx.export(wrapper, dummy, path, input_names=["input"], output_names=["output"],
                          opset_version=opset, do_constant_folding=True, export_params=True)
    onnx.checker.check_model(onnx.load(path))


def mean_brightness(image):
    return float(np.mean(image))


def colour_cast(image, reference):
    """Largest deviation of a channel's share of the picture's mean colour from that channel's
    share in the reference: max_c |m_c / mean(m) - r_c / mean(r)|, m and r the RGB means.
    0 means the result has exactly the original's overall tint."""
    m = image.reshape(-1, 3).mean(0)
    r = reference.reshape(-1, 3).mean(0)
    return float(np.max(np.abs(m / m.mean() - r / r.mean())))


def grey_world_loss(image):
    m = image.reshape(-1, 3).mean(0)
    return float((m[0] - m[1]) ** 2 + (m[0] - m[2]) ** 2 + (m[1] - m[2]) ** 2)


def held_out_frames():
    """(name, gamma, scale, original 320 x 180 HWC, dark network input [1, 3, 180, 320])."""
    frames = []
    for src, name, _ in HELD_OUT_PICTURES:
        original = load_picture(src, name)
        original_u8 = np.round(original * 255.0)
        reference = to_network_input(original_u8)[0].transpose(1, 2, 0)
        for gamma, scale in EVAL_DARKENINGS:
            dark_u8 = np.round(darken(original, gamma, scale) * 255.0)
            frames.append((name, gamma, scale, reference, to_network_input(dark_u8)))
    return frames


def evaluate(net):
    wrapper = ExportWrapper(net).eval()
    rows = []
    results = []
    with torch.no_grad():
        for name, gamma, scale, reference, dark in held_out_frames():
            out = wrapper(torch.from_numpy(dark)).numpy()
            before = dark[0].transpose(1, 2, 0)
            rows.append({
                "picture": name, "gamma": gamma, "scale": scale,
                "brightness_original": mean_brightness(reference),
                "brightness_before": mean_brightness(before),
                "brightness_after": mean_brightness(out),
                "cast_before": colour_cast(before, reference),
                "cast_after": colour_cast(out, reference),
                "grey_world_original": grey_world_loss(reference),
                "grey_world_before": grey_world_loss(before),
                "grey_world_after": grey_world_loss(out),
            })
            results.append((name, gamma, scale, before, out))
    return rows, results


def check_with_runtime(ort_run, model_path, net):
    """Runs the exported file through ONNX Runtime on the first held-out frame; returns the
    largest absolute difference from PyTorch."""
    name, gamma, scale, reference, dark = held_out_frames()[0]
    with tempfile.TemporaryDirectory() as tmp:
        np.save(os.path.join(tmp, "in.npy"), dark)
        subprocess.run([ort_run, model_path, tmp, os.path.join(tmp, "in.npy")], check=True,
                       stdout=subprocess.DEVNULL)
        ort_out = np.load(os.path.join(tmp, "0.npy"))
    with torch.no_grad():
        torch_out = ExportWrapper(net).eval()(torch.from_numpy(dark)).numpy()
    return float(np.max(np.abs(ort_out - torch_out)))


def save_before_after(path, results, frames):
    """One row per (picture, gamma, scale) of `frames`: the dark input, then the result."""
    by_key = {(name, g, s): (before, after) for name, g, s, before, after in results}
    rows = []
    for key in frames:
        before, after = by_key[key]
        gap = np.ones((before.shape[0], 8, 3), np.float32)
        rows.append(np.concatenate([before, gap, after], axis=1))
        rows.append(np.ones((8, rows[-1].shape[1], 3), np.float32))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    skimage.io.imsave(path, np.round(np.concatenate(rows[:-1]) * 255.0).astype(np.uint8),
                      check_contrast=False)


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
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--opset", type=int, default=13)
    parser.add_argument("--output", default=os.path.join(root, "data/models/zero_dce_180x320.onnx"))
    parser.add_argument("--figure", default=os.path.join(root, "docs/zero_dce_before_after.png"))
    parser.add_argument("--metrics", help="also write the evaluation figures to this JSON file")
    parser.add_argument("--ort-run", help="tools/ort_run binary, to check the exported file")
    args = parser.parse_args()
    for key, value in RECIPES[args.network].items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    if args.network == "zero-dce++" and (NETWORK_HEIGHT % args.downscale or
                                         NETWORK_WIDTH % args.downscale or
                                         args.crop % args.downscale):
        parser.error("--downscale must divide %d, %d and the crop size %d" %
                     (NETWORK_HEIGHT, NETWORK_WIDTH, args.crop))

    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)

    net, seconds = train(args)
    net.eval()
    export_onnx(net, args.output, args.opset)
    with open(args.output, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()

    rows, results = evaluate(net)
    save_before_after(args.figure, results, [("coffee", 3.0, 0.5), ("chelsea", 1.0, 0.12)])
    report = {
        "network": args.network,
        "downscale": args.downscale if args.network == "zero-dce++" else 1,
        "weights": sum(p.numel() for p in net.parameters()),
        "training_seconds": round(seconds, 1),
        "steps": args.steps, "batch": args.batch, "crop": args.crop, "threads": args.threads,
        "smoothness_weight": args.smoothness_weight, "seed": args.seed,
        "onnx_bytes": os.path.getsize(args.output), "onnx_sha256": digest,
        "held_out": rows,
    }
    if args.ort_run:
        report["runtime_max_abs_difference"] = check_with_runtime(args.ort_run, args.output, net)
    text = json.dumps(report, indent=1)
    print(text)
    if args.metrics:
        with open(args.metrics, "w") as f:
            f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
