"""The common half of the low-light network trainers under tools/ (train_tbefn.py,
train_uretinex.py, train_sgllie.py; train_zero_dce.py for its losses and plumbing), in PyTorch:
random training crops and low-light pairs, the building blocks the reduced networks share (separable
convolutions, bilinear resizes as matrix products, per-pixel networks, guided upsampling), the
losses more than one method uses, and the ONNX export with the check of the exported file through
ONNX Runtime. The pictures, the frame models and the figures are in tools/low_light_frames.py.

Everything here is deterministic for a given seed: NumPy draws come from the generator handed in,
PyTorch runs with a fixed thread count and deterministic algorithms (set_up_torch).
"""

import hashlib
import json
import os
import subprocess
import tempfile
import time

import numpy as np
import onnx
import torch
import torch.nn as nn
import torch.nn.functional as F

import low_light_frames as frames


def set_up_torch(threads):
    """A fixed number of threads and deterministic kernels: the same seed gives the same bytes."""
    torch.set_num_threads(threads)
    torch.use_deterministic_algorithms(True)


def add_run_arguments(parser, output, figure, save_weights=True):
    """The options every trainer takes after its own: threads, opset, where the network, its
    before/after picture and its figures go, and the check through ONNX Runtime."""
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--opset", type=int, default=13)
    parser.add_argument("--output", default=output)
    parser.add_argument("--figure", default=figure)
    parser.add_argument("--metrics", help="also write the evaluation figures to this JSON file")
    if save_weights:
        parser.add_argument("--save-weights", help="also save the trained PyTorch weights here")
    parser.add_argument("--ort-run", help="tools/ort_run binary, to check the exported file")


def optimisation_step(net, optimiser, schedule, loss, max_gradient_norm):
    """One step of training: the gradients of `loss`, clipped to `max_gradient_norm`, an
    optimiser step and a step of the learning-rate schedule."""
    optimiser.zero_grad()
    loss.backward()
    torch.nn.utils.clip_grad_norm_(net.parameters(), max_gradient_norm)
    optimiser.step()
    schedule.step()


def log_step(step, steps, start, loss, parts, layout, names):
    """Prints the losses at the first step, every 100th and the last: the total, then the parts
    `names` formatted by `layout`, then the seconds since `start`."""
    if step == 1 or step % 100 == 0 or step == steps:
        values = (step, loss.item()) + tuple(parts[name].item() for name in names)
        print(("step %5d  loss %.4f  " + layout + "  %.0fs") % (values + (time.time() - start,)),
              flush=True)


def finish_training(net, save_weights):
    """Puts the trained network in eval mode and, when asked, saves its PyTorch weights."""
    net.eval()
    if save_weights:
        torch.save(net.state_dict(), save_weights)


def write_report(report, metrics):
    """Prints the report as JSON and, with `metrics`, writes it to that file too."""
    text = json.dumps(report, indent=1)
    print(text)
    if metrics:
        with open(metrics, "w") as f:
            f.write(text + "\n")


def random_crop(rng, pictures, size):
    """A random crop covering 30 to 100 % of a random picture (aspect ratio 0.6 to 1.8),
    squeezed to size x size (the plug-in squeezes whole frames the same way) and flipped
    left-right at random: float32 CHW in 0..1."""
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
    return np.ascontiguousarray(patch)


def sample_pairs(rng, pictures, batch, size, well_lit_share, gamma_share=0.5):
    """(low-light frames, clean crops): two float32 tensors [batch, 3, size, size]."""
    dark = torch.empty(batch, 3, size, size)
    clean = torch.empty(batch, 3, size, size)
    for k in range(batch):
        crop = random_crop(rng, pictures, size)
        low, _ = frames.random_low_light(rng, crop, well_lit_share, gamma_share)
        clean[k] = torch.from_numpy(crop)
        dark[k] = torch.from_numpy(low)
    return dark, clean


# Frames at least this bright (mean of all pixels and channels) are well lit: the supervised
# networks learn to keep them as they are. Below KEEP_BLEND_FROM the target is the well-exposed
# original; in between the two are mixed, so that the target brightness rises smoothly with the
# frame's own.
KEEP_FROM = 0.38
KEEP_BLEND_FROM = 0.25


def exposure_kept_targets(dark, target):
    """The training targets of the supervised networks for the frames `dark`: `target` (the
    well-exposed original) for dark frames, the frame itself for a well-lit one (mean at least
    KEEP_FROM), mixed linearly between KEEP_BLEND_FROM and KEEP_FROM. A streamer who turns the
    light on must get the picture the camera gives, not one lifted towards the training set's
    exposure. [N, 3, H, W] each."""
    level = dark.mean((1, 2, 3), keepdim=True)
    kept = ((level - KEEP_BLEND_FROM) / (KEEP_FROM - KEEP_BLEND_FROM)).clamp(0.0, 1.0)
    return kept * dark + (1.0 - kept) * target


# A pixel whose R, G and B differ by less than this (max minus min) gets curves that differ
# between its channels only in proportion: a grey pixel gets the same curve in all three.
GREY_CHROMA = 0.04


def grey_kept(factors, x):
    """Per-channel factors of a per-pixel curve ([N, 3, H, W]) for the frame `x` of the same
    size: the factors' differences from their mean over the channels, scaled by
    min(1, chroma / GREY_CHROMA), the chroma being max - min of the pixel's R, G and B. A grey
    pixel is curved alike in every channel and stays grey (a learnt per-channel curve otherwise
    tints grey frames, as the grey-world term sees only whole frames); a coloured pixel keeps
    its own curve per channel."""
    r, g, b = x[:, 0:1], x[:, 1:2], x[:, 2:3]
    chroma = torch.maximum(torch.maximum(r, g), b) - torch.minimum(torch.minimum(r, g), b)
    weight = torch.clamp(chroma * (1.0 / GREY_CHROMA), max=1.0)
    mean = luminance(factors)
    return mean + (factors - mean) * weight


def init_weights(module):
    """Small normal weights and zero biases, as the Zero-DCE family starts."""
    if isinstance(module, nn.Conv2d):
        nn.init.normal_(module.weight, 0.0, 0.02)
        if module.bias is not None:
            nn.init.zeros_(module.bias)


class _EdgePadding(torch.autograd.Function):
    """The export of pad_edges: one ONNX Pad (mode edge) with constant pads. (The exporter's own
    edge padding computes its pads at run time, a chain of shape operators per convolution; and
    slices along an axis whose size a damaged file gets wrong make ONNX Runtime abort instead of
    refusing the file, which a Pad does not.)"""

    @staticmethod
    def forward(ctx, x):
        return F.pad(x, (1, 1, 1, 1), mode="replicate")

    @staticmethod
    def symbolic(g, x):
        pads = g.op("Constant", value_t=torch.tensor([0, 0, 1, 1, 0, 0, 1, 1], dtype=torch.int64))
        return g.op("Pad", x, pads, mode_s="edge")


def pad_edges(x):
    """One pixel of padding on every side that repeats the edge pixels. Trained as slices and
    concatenations, exported as the same numbers from one Pad node."""
    if torch.onnx.is_in_onnx_export():
        return _EdgePadding.apply(x)
    x = torch.cat([x[:, :, :, :1], x, x[:, :, :, -1:]], 3)
    return torch.cat([x[:, :, :1, :], x, x[:, :, -1:, :]], 2)


class EdgeConv(nn.Conv2d):
    """A 3 x 3 convolution whose padding repeats the edge pixels: with zero padding the frame's
    border looks to a network like a dark frame around the picture, and what it estimates
    bends towards it there (a bright or dark rim)."""

    def __init__(self, inputs, outputs, stride=1, groups=1):
        super().__init__(inputs, outputs, 3, stride=stride, padding=0, groups=groups)

    def forward(self, x):
        return super().forward(pad_edges(x))


class SeparableConv(nn.Module):
    """A depthwise-separable 3 x 3 convolution: one 3 x 3 filter per input channel (with the
    stride; edge padding), then a 1 x 1 convolution that mixes the channels."""

    def __init__(self, inputs, outputs, stride=1):
        super().__init__()
        self.depthwise = EdgeConv(inputs, inputs, stride, groups=inputs)
        self.pointwise = nn.Conv2d(inputs, outputs, 1)

    def forward(self, x):
        return self.pointwise(self.depthwise(x))


def resize_matrix(source, target):
    """The [target, source] matrix of a bilinear resize along one axis with half-pixel centres
    (PyTorch's align_corners=False, ONNX Resize's half_pixel): each row holds the weights of the
    one or two source samples an output sample interpolates."""
    key = (source, target)
    if key not in _RESIZE_MATRICES:
        m = np.zeros((target, source), np.float32)
        for i in range(target):
            position = max((i + 0.5) * source / target - 0.5, 0.0)
            low = min(int(position), source - 1)
            high = min(low + 1, source - 1)
            fraction = position - low
            m[i, low] += 1.0 - fraction
            m[i, high] += fraction
        _RESIZE_MATRICES[key] = torch.from_numpy(m)
    return _RESIZE_MATRICES[key]


_RESIZE_MATRICES = {}


def upsample(x, size):
    """Bilinear resize of [N, C, h, w] to `size` (height, width), half-pixel centres, computed
    as two matrix products (rows, then columns) with resize_matrix: the same numbers as a
    bilinear Resize, and in ONNX Runtime on one thread faster than its Resize operator. The
    size is taken as plain numbers, so an exported graph holds the matrices as constants."""
    height, width = (int(s) for s in size)
    rows = resize_matrix(int(x.shape[-2]), height)
    columns = resize_matrix(int(x.shape[-1]), width).t().contiguous()
    return torch.matmul(rows, torch.matmul(x, columns))


class PixelMLP(nn.Module):
    """A per-pixel network (the same as 1 x 1 convolutions, inputs -> hidden -> outputs, ReLU
    between), computed as matrix products over the flattened pixels, which ONNX Runtime runs
    faster than 1 x 1 convolutions of so few channels."""

    def __init__(self, inputs, hidden, outputs):
        super().__init__()
        self.w1 = nn.Parameter(torch.empty(hidden, inputs))
        self.b1 = nn.Parameter(torch.zeros(hidden, 1))
        self.w2 = nn.Parameter(torch.empty(outputs, hidden))
        self.b2 = nn.Parameter(torch.zeros(outputs, 1))
        nn.init.normal_(self.w1, 0.0, 0.02)
        nn.init.normal_(self.w2, 0.0, 0.02)

    def forward(self, x, hidden_bias=None):
        """`hidden_bias` [N, hidden, 1] (optional) is added to the hidden layer before its ReLU:
        a per-frame conditioning of the per-pixel network."""
        n, _, h, w = x.shape
        flat = x.reshape(int(n), int(x.shape[1]), int(h) * int(w))
        hidden = torch.matmul(self.w1, flat) + self.b1
        if hidden_bias is not None:
            hidden = hidden + hidden_bias
        hidden = F.relu(hidden)
        out = torch.matmul(self.w2, hidden) + self.b2
        return out.reshape(int(n), int(out.shape[1]), int(h), int(w))


def box_mean(x, radius):
    """Mean over the (2 * radius + 1) square around each pixel, counting only pixels inside the
    picture (AveragePool without padded pixels)."""
    return F.avg_pool2d(x, 2 * radius + 1, stride=1, padding=radius, count_include_pad=False)


def guided_coefficients(guide_small, maps_small, radius=1, eps=1e-2):
    """The fast guided filter of Wu et al. ("Fast End-to-End Trainable Guided Filter", CVPR 2018),
    its half on the downscaled frame: every map is fitted locally as a * guide + b (box windows of
    `radius`, regularised by `eps`). The coefficients vary slowly, so they survive a bilinear
    resize to the full frame, where a * guide + b with the full-size guide gives the map back
    with the picture's edges, instead of smeared over them (which would leave halos where a
    bright region meets a dark one).

    guide_small [N, 1, h, w], maps_small [N, C, h, w] -> (a, b), each [N, C, h, w]."""
    mean_g = box_mean(guide_small, radius)
    mean_m = box_mean(maps_small, radius)
    cov = box_mean(guide_small * maps_small, radius) - mean_g * mean_m
    var = box_mean(guide_small * guide_small, radius) - mean_g * mean_g
    a = cov / (var + eps)
    b = mean_m - a * mean_g
    return box_mean(a, radius), box_mean(b, radius)


def guided_upsample(guide_small, maps_small, guide, radius=1, eps=1e-2):
    """Both halves of the fast guided filter: the maps estimated on the downscaled frame, at the
    size of `guide` [N, 1, H, W] and following its edges."""
    a, b = guided_coefficients(guide_small, maps_small, radius, eps)
    size = guide.shape[-2:]
    return upsample(a, size) * guide + upsample(b, size)


def luminance(x):
    """Mean of R, G and B, [N, 1, H, W] (two additions: in ONNX Runtime cheaper than a mean over
    the channel axis or a 1 x 1 convolution)."""
    return (x[:, 0:1] + x[:, 1:2] + x[:, 2:3]) * (1.0 / 3.0)


def guides(small, x):
    """The guides of guided_upsample for a frame `x` and its downscaled copy `small`: their
    luminance divided by the frame's mean luminance (plus 0.01), so that the filter's `eps`
    means the same for a dark frame as for a bright one (the fit follows an edge of a dark frame
    as it follows the same edge twice as bright)."""
    guide_small = luminance(small)
    scale = 1.0 / (guide_small.mean((2, 3), keepdim=True) + 0.01)
    return guide_small * scale, luminance(x) * scale


# ---------------------------------------------------------------------------------------------
# Losses
# ---------------------------------------------------------------------------------------------


def _gaussian_window(size=7, sigma=1.5):
    t = torch.arange(size, dtype=torch.float32) - (size - 1) / 2
    g = torch.exp(-t * t / (2 * sigma * sigma))
    g = g / g.sum()
    return (g[:, None] * g[None, :]).expand(3, 1, size, size).contiguous()


_WINDOW = _gaussian_window()


def ssim(a, b):
    """Mean structural similarity of two [N, 3, H, W] pictures in 0..1 (Gaussian window 7 x 7,
    sigma 1.5, valid part only)."""
    c1, c2 = 0.01 ** 2, 0.03 ** 2
    mu_a = F.conv2d(a, _WINDOW, groups=3)
    mu_b = F.conv2d(b, _WINDOW, groups=3)
    var_a = F.conv2d(a * a, _WINDOW, groups=3) - mu_a * mu_a
    var_b = F.conv2d(b * b, _WINDOW, groups=3) - mu_b * mu_b
    cov = F.conv2d(a * b, _WINDOW, groups=3) - mu_a * mu_b
    value = ((2 * mu_a * mu_b + c1) * (2 * cov + c2)) / ((mu_a ** 2 + mu_b ** 2 + c1) *
                                                        (var_a + var_b + c2))
    return value.mean()


def restoration_loss(result, target):
    """Supervised loss of a picture against its well-exposed original: L1 + (1 - SSIM)."""
    return (result - target).abs().mean() + (1.0 - ssim(result, target))


def edge_aware_smoothness(maps, guide, sharpness=10.0):
    """Structure-aware smoothness of illumination-like maps (as RetinexNet's, Wei et al., BMVC
    2018): the absolute gradient of the maps weighted by exp(-sharpness * |gradient of the
    guide|), so a map must be flat where the picture is flat and may change where the picture
    has an edge. A map that changes inside a flat region (what shows as a halo) pays for it;
    one that changes along the picture's edges hardly does. maps [N, C, h, w], guide
    [N, 1, h, w]."""
    def gradients(x):
        return x[:, :, :, 1:] - x[:, :, :, :-1], x[:, :, 1:, :] - x[:, :, :-1, :]

    mx, my = gradients(maps)
    gx, gy = gradients(guide)
    return ((mx.abs() * torch.exp(-sharpness * gx.abs())).mean() +
            (my.abs() * torch.exp(-sharpness * gy.abs())).mean())


def total_variation(maps):
    """Mean of (|grad_x| + |grad_y|) ** 2 over the maps' channels and pixels."""
    gx = (maps[:, :, :, 1:] - maps[:, :, :, :-1]).abs()[:, :, :-1, :]
    gy = (maps[:, :, 1:, :] - maps[:, :, :-1, :]).abs()[:, :, :, :-1]
    return ((gx + gy) ** 2).mean()


# The zero-reference losses of Zero-DCE (Guo et al., CVPR 2020), which the zero-reference methods
# of this family (Zero-DCE++, SGLLIE) share.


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


def exposure_loss(enhanced, well_exposed, patch=16):
    """Distance of each patch x patch region's mean intensity from the well-exposedness
    level."""
    patches = F.avg_pool2d(enhanced.mean(1, keepdim=True), patch)
    return (patches - well_exposed).abs().mean()


def colour_constancy_loss(enhanced):
    """Grey-world assumption: squared differences between the channel means, summed over the
    pairs (R, G), (R, B), (G, B); averaged over the batch."""
    m = enhanced.mean((2, 3))
    r, g, b = m[:, 0], m[:, 1], m[:, 2]
    return ((r - g) ** 2 + (r - b) ** 2 + (g - b) ** 2).mean()


def illumination_smoothness_loss(curves):
    """Total variation of curve parameter maps: (|grad_x A| + |grad_y A|)^2 summed over the three
    colour channels, averaged over the maps and the pixels."""
    return 3.0 * total_variation(curves)


def random_dark_frames(rng, pictures, batch, size, well_lit_share):
    """Low-light frames only (for the zero-reference methods): [batch, 3, size, size]."""
    return sample_pairs(rng, pictures, batch, size, well_lit_share)[0]


# ---------------------------------------------------------------------------------------------
# Export
# ---------------------------------------------------------------------------------------------


def export_onnx(wrapper, inputs, path, input_names, output_names, opset):
    """Exports `wrapper` (in eval mode) with fixed shapes and names, so that the same weights
    always give the same bytes; checks the file and returns its SHA-256."""
    wrapper = wrapper.eval()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with torch.no_grad():
        torch.onnx.export(wrapper, tuple(inputs), path, input_names=input_names,
                          output_names=output_names, opset_version=opset,
                          do_constant_folding=True, export_params=True)
    onnx.checker.check_model(onnx.load(path))
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_with_runtime(ort_run, model_path, inputs):
    """Runs the exported file once through ONNX Runtime (tools/ort_run.cpp); returns its first
    output."""
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for i, array in enumerate(inputs):
            files.append(os.path.join(tmp, "in%d.npy" % i))
            np.save(files[-1], np.ascontiguousarray(array, np.float32))
        subprocess.run([ort_run, model_path, tmp] + files, check=True, stdout=subprocess.DEVNULL)
        return np.load(os.path.join(tmp, "0.npy"))


def runtime_difference(ort_run, model_path, inputs, expected):
    """The largest absolute difference between the exported file's first output in ONNX Runtime
    and `expected` (PyTorch's result for the same inputs)."""
    return float(np.max(np.abs(run_with_runtime(ort_run, model_path, inputs) - expected)))


def count_weights(net):
    return sum(p.numel() for p in net.parameters())
