"""The pictures and frames of the low-light network trainers under tools/ (train_tbefn.py,
train_uretinex.py, train_sgllie.py, train_zero_dce.py) and of their tests
(tests/python/test_enhancement_networks.py): the freely licensed pictures and how they are loaded,
the darkening and sensor-noise models that make low-light frames of them, the held-out frames and a
test card, the figures measured on them (brightness, colour cast, PSNR, halo), and the before/after
pictures.

NumPy and scikit-image only, so that the tests can use it without PyTorch; the trainers' PyTorch
half is tools/low_light_common.py.
"""

import os

import numpy as np
import skimage.data
import skimage.io
import skimage.transform

OPENCV_SAMPLES = "/usr/share/doc/opencv-doc/examples/data"

# (source, name, licence). "skimage" names are skimage.data loaders; "opencv" names are files of
# opencv-doc's sample folder. The licence texts are those the packages give for the picture
# (docs/zero_dce.md says how they were chosen and which pictures were left out, and why).
TRAIN_PICTURES = [
    ("skimage", "astronaut", "public domain (NASA photograph of Eileen Collins)"),
    ("skimage", "rocket", "public domain (SpaceX launch photograph of DSCOVR)"),
    ("skimage", "immunohistochemistry", "no known copyright restrictions (CMMI micrograph)"),
    ("opencv", "starry_night.jpg", "public domain (Van Gogh, The Starry Night, 1889)"),
    ("opencv", "left.jpg", "Apache-2.0 AND BSD-3-Clause (opencv-doc copyright, Files: *)"),
    ("opencv", "stuff.jpg", "Apache-2.0 AND BSD-3-Clause (opencv-doc copyright, Files: *)"),
    ("opencv", "ela_original.jpg", "Apache-2.0 AND BSD-3-Clause (opencv-doc copyright, Files: *)"),
]
# Never trained on; only used for the figures and the tests.
HELD_OUT_PICTURES = [
    ("skimage", "coffee", "CC0 (photograph by Rachel Michetti)"),
    ("skimage", "chelsea", "CC0 (photograph by Stefan van der Walt)"),
]

# Fixed darkenings of the held-out pictures: dark = scale * x ** gamma, quantised to 8 bits;
# (1, 1) is the picture as it is, to see what a network does to a well-lit frame.
EVAL_DARKENINGS = [(2.0, 0.6), (3.0, 0.5), (4.0, 0.3), (1.0, 0.25), (1.0, 0.12), (1.0, 1.0)]
# A noisy under-exposure of each held-out picture (sensor noise as in add_sensor_noise).
EVAL_NOISY = (1.0, 0.12, 2e-4, 1e-3, 7)  # gamma, scale, shot, read, seed

DISPLAY_GAMMA = 2.2  # display value = linear light ** (1 / 2.2), for the sensor-noise model


def load_picture(source, name):
    """Returns the picture as float32 RGB in 0..1, shape (H, W, 3)."""
    if source == "skimage":
        image = getattr(skimage.data, name)()
    else:
        image = skimage.io.imread(os.path.join(OPENCV_SAMPLES, name))
    image = np.asarray(image)[..., :3]
    return image.astype(np.float32) / 255.0


def synthetic_card(seed, size=512, shapes=14):
    """A picture made here of flat regions with sharp edges (rectangles and ellipses of random
    colours on a random background), float32 HWC in 0..1. Trained on beside the photographs: in
    a flat region the well-exposed original is flat too, so a network that brightens a region
    more near a dark neighbour than far from it (a halo) is penalised."""
    rng = np.random.default_rng(seed)
    card = np.empty((size, size, 3), np.float32)
    card[:] = np.clip(rng.uniform(0.05, 0.95) + rng.normal(0.0, 0.12, 3), 0.02, 0.98)
    y, x = np.mgrid[0:size, 0:size]
    for _ in range(shapes):
        colour = np.clip(rng.uniform(0.02, 0.98) + rng.normal(0.0, 0.12, 3), 0.01, 0.99)
        cy, cx = rng.uniform(0, size, 2)
        hy, hx = rng.uniform(size / 20, size / 4, 2)
        if rng.random() < 0.5:
            inside = (np.abs(y - cy) <= hy) & (np.abs(x - cx) <= hx)
        else:
            inside = ((y - cy) / hy) ** 2 + ((x - cx) / hx) ** 2 <= 1.0
        card[inside] = colour
    return card


SYNTHETIC_CARDS = (1, 2, 3, 4)  # seeds of the synthetic cards trained on beside TRAIN_PICTURES


def load_training_pictures(with_cards=False):
    """The photographs of TRAIN_PICTURES and, with `with_cards`, the synthetic cards."""
    pictures = [load_picture(src, name) for src, name, _ in TRAIN_PICTURES]
    if with_cards:
        pictures += [synthetic_card(seed) for seed in SYNTHETIC_CARDS]
    return pictures


def quantise(image):
    """Rounds 0..1 values to the nearest of 256 levels, like an 8-bit camera frame."""
    return np.round(np.clip(image, 0.0, 1.0) * 255.0) / 255.0


def darken(image, gamma, scale):
    return quantise(scale * np.power(image, gamma)).astype(np.float32)


def add_sensor_noise(rng, image, shot, read):
    """Sensor noise of a dark frame: in linear light (display value ** 2.2) a Gaussian of
    variance shot * signal + read ** 2 (photon shot noise and read noise), then back to display
    values. Not quantised."""
    linear = np.power(np.clip(image, 0.0, 1.0), DISPLAY_GAMMA)
    sigma = np.sqrt(shot * linear + read * read)
    noisy = linear + sigma * rng.standard_normal(image.shape).astype(np.float32)
    return np.power(np.clip(noisy, 0.0, 1.0), 1.0 / DISPLAY_GAMMA).astype(np.float32)


def to_network_input(image_u8, height, width):
    """What the plug-in hands the network: bilinear resize to width x height (aspect not kept) of
    the 8-bit RGB frame, divided by 255, channel-first with a batch dimension."""
    resized = skimage.transform.resize(image_u8.astype(np.float32), (height, width), order=1,
                                       anti_aliasing=False, preserve_range=True)
    resized = np.clip(np.round(resized), 0, 255) / 255.0
    return resized.transpose(2, 0, 1)[None].astype(np.float32)


def random_low_light(rng, clean, well_lit_share, gamma_share=0.5):
    """A low-light frame made of a clean crop (CHW, 0..1), and what was done: a share of
    `well_lit_share` stays as it is or is brightened (x ** g, g in 0.6..1); of the rest, a share
    of `gamma_share` gets a gamma darkening s * x ** g (g in 1.5..3.5, s in 0.3..0.8: crushed
    shadows, colours pushed apart) and the others a plain under-exposure s * x (s in 0.08..0.5,
    log-uniform: a camera's short exposure, channel ratios kept). Every dark frame gets sensor
    noise (shot variance 1e-5..2e-4 per unit of linear signal, read noise 1e-4..1e-3,
    log-uniform: at a display value of 0.1 up to about 2 of 255 levels) and is rounded to 8
    bits."""
    kind = rng.random()
    if kind < well_lit_share:
        gamma, scale = rng.uniform(0.6, 1.0), 1.0
        return darken(clean, gamma, scale), (gamma, scale, 0.0, 0.0)
    if kind < well_lit_share + (1.0 - well_lit_share) * (1.0 - gamma_share):
        gamma, scale = 1.0, float(np.exp(rng.uniform(np.log(0.08), np.log(0.5))))
    else:
        gamma, scale = rng.uniform(1.5, 3.5), rng.uniform(0.3, 0.8)
    shot = float(np.exp(rng.uniform(np.log(1e-5), np.log(2e-4))))
    read = float(np.exp(rng.uniform(np.log(1e-4), np.log(1e-3))))
    dark = scale * np.power(clean, gamma)
    dark = quantise(add_sensor_noise(rng, dark, shot, read)).astype(np.float32)
    return dark, (gamma, scale, shot, read)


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


def psnr(image, reference):
    mse = float(np.mean((image.astype(np.float64) - reference) ** 2))
    return float(10.0 * np.log10(1.0 / max(mse, 1e-12)))


def held_out_frames(height, width):
    """(name, darkening label, original at network size HWC, dark network input [1, 3, h, w])
    for every held-out picture: the fixed darkenings, then the noisy under-exposure."""
    frames = []
    gamma_n, scale_n, shot, read, seed = EVAL_NOISY
    for src, name, _ in HELD_OUT_PICTURES:
        original = load_picture(src, name)
        reference = to_network_input(np.round(original * 255.0), height, width)[0]
        reference = reference.transpose(1, 2, 0)
        for gamma, scale in EVAL_DARKENINGS:
            dark_u8 = np.round(darken(original, gamma, scale) * 255.0)
            label = "none (well lit)" if (gamma, scale) == (1.0, 1.0) else darkening_label(
                gamma, scale)
            frames.append((name, label, reference, to_network_input(dark_u8, height, width)))
        rng = np.random.default_rng(seed)
        noisy = add_sensor_noise(rng, scale_n * np.power(original, gamma_n), shot, read)
        dark_u8 = np.round(quantise(noisy) * 255.0)
        frames.append((name, darkening_label(gamma_n, scale_n) + " + noise", reference,
                       to_network_input(dark_u8, height, width)))
    return frames


def darkening_label(gamma, scale):
    return "x · %g" % scale if gamma == 1.0 else "x^%g · %g" % (gamma, scale)


def flat_regions_picture(height, width):
    """A test card of flat regions with sharp edges between them (HWC, 0..1): a dark wall, a
    bright window, a mid-grey square and a saturated red one. Every region is flat, so in a
    result without halos it stays flat; `halo` measures how much it does not."""
    card = np.empty((height, width, 3), np.float32)
    card[:] = (0.30, 0.28, 0.25)  # wall
    regions = [
        ((slice(height // 6, height // 2), slice(width // 10, width * 2 // 5)),
         (0.95, 0.95, 0.92)),  # window
        ((slice(height // 2, height * 5 // 6), slice(width // 2, width * 3 // 4)),
         (0.55, 0.55, 0.55)),  # grey square
        ((slice(height // 8, height * 3 // 8), slice(width * 3 // 5, width * 4 // 5)),
         (0.70, 0.12, 0.10)),  # red square
    ]
    labels = np.zeros((height, width), np.int32)
    for k, (where, colour) in enumerate(regions, 1):
        card[where] = colour
        labels[where] = k
    return card, labels


def halo(result, labels, margin=2):
    """Halo figure of a result of flat_regions_picture: for every region, the spread (98th minus
    2nd percentile) of its luminance, leaving out `margin` pixels along its edges (where the
    bilinear resize mixes the regions), relative to the region's median; the largest over the
    regions. 0 for any result that maps equal pixels to equal pixels (a global curve); a network
    whose brightening leaks over edges brightens a flat region more near a dark neighbour than
    far from it, and the figure shows by how much."""
    luminance = result @ np.array([0.299, 0.587, 0.114], np.float32)
    worst = 0.0
    for k in np.unique(labels):
        inside = labels == k
        # Erode the region by `margin` pixels.
        core = inside.copy()
        for _ in range(margin):
            shrunk = core.copy()
            shrunk[1:, :] &= core[:-1, :]
            shrunk[:-1, :] &= core[1:, :]
            shrunk[:, 1:] &= core[:, :-1]
            shrunk[:, :-1] &= core[:, 1:]
            shrunk[0, :] = shrunk[-1, :] = False
            shrunk[:, 0] = shrunk[:, -1] = False
            core = shrunk
        values = luminance[core]
        spread = float(np.percentile(values, 98) - np.percentile(values, 2))
        worst = max(worst, spread / max(float(np.median(values)), 1e-3))
    return worst


def flat_regions_frames(height, width, darkenings=((1.0, 0.2), (2.5, 0.6))):
    """(label, card at network size, label map, dark network input) for each darkening of the
    test card."""
    card, labels = flat_regions_picture(height, width)
    frames = []
    for gamma, scale in darkenings:
        dark = darken(card, gamma, scale)
        frames.append((darkening_label(gamma, scale), card, labels,
                       dark.transpose(2, 0, 1)[None].astype(np.float32)))
    return frames


def figure_rows(run, height, width):
    """Runs `run` (network input [1, 3, h, w] -> HWC result) on every held-out frame and the test
    card; returns (rows of figures, {(picture, label): (before, after)})."""
    rows = []
    pictures = {}
    for name, label, reference, dark in held_out_frames(height, width):
        before = dark[0].transpose(1, 2, 0)
        after = run(dark)
        rows.append({
            "picture": name, "darkening": label,
            "brightness_original": mean_brightness(reference),
            "brightness_before": mean_brightness(before),
            "brightness_after": mean_brightness(after),
            "cast_before": colour_cast(before, reference),
            "cast_after": colour_cast(after, reference),
            "psnr_before": psnr(before, reference),
            "psnr_after": psnr(after, reference),
        })
        pictures[(name, label)] = (before, after)
    for label, card, labels, dark in flat_regions_frames(height, width):
        before = dark[0].transpose(1, 2, 0)
        after = run(dark)
        rows.append({
            "picture": "test card", "darkening": label,
            "brightness_original": mean_brightness(card),
            "brightness_before": mean_brightness(before),
            "brightness_after": mean_brightness(after),
            "cast_before": colour_cast(before, card),
            "cast_after": colour_cast(after, card),
            "halo_before": halo(before, labels),
            "halo_after": halo(after, labels),
        })
        pictures[("test card", label)] = (before, after)
    return rows, pictures


# The before/after picture of the trainers that use figure_rows: (picture, darkening label).
FIGURE_KEYS = [("coffee", "x^3 · 0.5"), ("chelsea", "x · 0.12 + noise"),
               ("chelsea", "none (well lit)"), ("test card", "x · 0.2")]


def runtime_check_frame(height, width):
    """The held-out frame (network input) the trainers run through ONNX Runtime: coffee darkened
    as x^3 · 0.5."""
    return held_out_frames(height, width)[1][3]


def save_before_after(path, pictures, keys):
    """One row per key of `pictures`: the dark input, then the result."""
    rows = []
    for key in keys:
        before, after = pictures[key]
        gap = np.ones((before.shape[0], 8, 3), np.float32)
        rows.append(np.concatenate([before, gap, after], axis=1))
        rows.append(np.ones((8, rows[-1].shape[1], 3), np.float32))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    skimage.io.imsave(path, np.round(np.clip(np.concatenate(rows[:-1]), 0, 1) * 255.0).astype(
        np.uint8), check_contrast=False)
