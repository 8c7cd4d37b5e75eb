"""NumPy reference of the channel-last (NHWC) operators that TFLite and TensorFlow graphs share.

Everything here works in float64, straight from the operators' definitions (TensorFlow's and
TFLite's agree on these: SAME padding puts the odd pixel after, average pooling counts only the
pixels inside the picture, half-pixel bilinear resizing clamps at the edges), and shares no code
with the converters' ONNX emitters: it is what the converted graphs are checked against.
tflite_reference.py and tfjs_reference.py interpret whole graphs with these functions.
"""

import numpy as np

SAME = "SAME"
VALID = "VALID"

ACTIVATIONS = {
    0: lambda x: x,
    1: lambda x: np.maximum(x, 0.0),
    2: lambda x: np.clip(x, -1.0, 1.0),
    3: lambda x: np.clip(x, 0.0, 6.0),
    4: np.tanh,
}


def same_or_valid(size, kernel, stride, dilation, padding):
    """(output size, padding before) of one axis; SAME puts the odd pixel after."""
    k = (kernel - 1) * dilation + 1
    if padding == SAME:
        out = (size + stride - 1) // stride
        total = max((out - 1) * stride + k - size, 0)
        return out, total // 2
    return (size - k) // stride + 1, 0


def _padded(x, kh, kw, stride, dilation, padding):
    """x zero-padded so that output pixel (i, j) reads rows i*s + a*d, columns j*s + b*d."""
    _, h, w, _ = x.shape
    oh, top = same_or_valid(h, kh, stride[0], dilation[0], padding)
    ow, left = same_or_valid(w, kw, stride[1], dilation[1], padding)
    need_h = (oh - 1) * stride[0] + (kh - 1) * dilation[0] + 1
    need_w = (ow - 1) * stride[1] + (kw - 1) * dilation[1] + 1
    xp = np.zeros((x.shape[0], need_h, need_w, x.shape[3]))
    rows = slice(top, top + min(h, need_h - top))
    cols = slice(left, left + min(w, need_w - left))
    xp[:, rows, cols, :] = x[:, : rows.stop - rows.start, : cols.stop - cols.start, :]
    return xp, oh, ow


def _window(xp, a, b, oh, ow, stride, dilation):
    r0, c0 = a * dilation[0], b * dilation[1]
    return xp[:, r0 : r0 + (oh - 1) * stride[0] + 1 : stride[0],
              c0 : c0 + (ow - 1) * stride[1] + 1 : stride[1], :]


def conv2d(x, filt, bias, stride=(1, 1), padding=SAME, dilation=(1, 1), activation=0):
    """filt [out, kh, kw, in]; bias [out] or None; stride and dilation as (h, w)."""
    x = np.asarray(x, np.float64)
    filt = np.asarray(filt, np.float64)
    _, kh, kw, _ = filt.shape
    xp, oh, ow = _padded(x, kh, kw, stride, dilation, padding)
    out = np.zeros((x.shape[0], oh, ow, filt.shape[0]))
    for a in range(kh):
        for b in range(kw):
            out += np.einsum("nhwi,oi->nhwo", _window(xp, a, b, oh, ow, stride, dilation), filt[:, a, b, :])
    if bias is not None:
        out += np.asarray(bias, np.float64)
    return ACTIVATIONS[activation](out)


def depthwise_conv2d(x, filt, bias, stride=(1, 1), padding=SAME, multiplier=1, dilation=(1, 1),
                     activation=0):
    """filt [1, kh, kw, C * multiplier]; output channel c * multiplier + j reads input channel c."""
    x = np.repeat(np.asarray(x, np.float64), multiplier, axis=3)
    filt = np.asarray(filt, np.float64)
    _, kh, kw, _ = filt.shape
    xp, oh, ow = _padded(x, kh, kw, stride, dilation, padding)
    out = np.zeros((x.shape[0], oh, ow, x.shape[3]))
    for a in range(kh):
        for b in range(kw):
            out += _window(xp, a, b, oh, ow, stride, dilation) * filt[0, a, b, :]
    if bias is not None:
        out += np.asarray(bias, np.float64)
    return ACTIVATIONS[activation](out)



def resize_bilinear(x, size, align_corners=False, half_pixel_centers=False):
    """TFLite RESIZE_BILINEAR to size (height, width)."""
    x = np.asarray(x, np.float64)
    _, h, w, _ = x.shape
    oh, ow = size

    def axis(out_size, in_size):
        if align_corners and out_size > 1:
            scale = (in_size - 1) / (out_size - 1)
        else:
            scale = in_size / out_size
        pos = np.arange(out_size, dtype=np.float64)
        src = (pos + 0.5) * scale - 0.5 if half_pixel_centers else pos * scale
        lower = np.maximum(np.floor(src), 0).astype(int)
        upper = np.minimum(np.ceil(src), in_size - 1).astype(int)
        frac = src - lower
        # Left of the first pixel TFLite's weight is negative, but lower == upper there.
        return lower, upper, frac

    y0, y1, fy = axis(oh, h)
    x0, x1, fx = axis(ow, w)
    top = x[:, y0][:, :, x0] * (1 - fx)[None, None, :, None] + x[:, y0][:, :, x1] * fx[None, None, :, None]
    bottom = x[:, y1][:, :, x0] * (1 - fx)[None, None, :, None] + x[:, y1][:, :, x1] * fx[None, None, :, None]
    return top * (1 - fy)[None, :, None, None] + bottom * fy[None, :, None, None]


def average_pool(x, filter_hw, stride=(1, 1), padding=VALID, activation=0):
    """TFLite AVERAGE_POOL_2D: the mean over the window's pixels inside the picture."""
    x = np.asarray(x, np.float64)
    n, h, w, c = x.shape
    oh, top = same_or_valid(h, filter_hw[0], stride[0], 1, padding)
    ow, left = same_or_valid(w, filter_hw[1], stride[1], 1, padding)
    out = np.zeros((n, oh, ow, c))
    for i in range(oh):
        r0 = max(i * stride[0] - top, 0)
        r1 = min(i * stride[0] - top + filter_hw[0], h)
        for j in range(ow):
            c0 = max(j * stride[1] - left, 0)
            c1 = min(j * stride[1] - left + filter_hw[1], w)
            out[:, i, j, :] = x[:, r0:r1, c0:c1, :].mean(axis=(1, 2))
    return ACTIVATIONS[activation](out)


def mean(x, axes, keep_dims):
    return np.asarray(x, np.float64).mean(axis=tuple(axes), keepdims=bool(keep_dims))


def hard_swish(x):
    return x * np.clip(x + 3.0, 0.0, 6.0) / 6.0


def logistic(x):
    return 0.5 * (1.0 + np.tanh(0.5 * x))  # = 1 / (1 + exp(-x)), without overflow
