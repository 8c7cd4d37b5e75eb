"""NumPy interpretation of TFLite graphs, for checking the converted MediaPipe networks.

The operators are those of nhwc_reference.py (channel-last, float64, sharing no code with the
converter's ONNX emitters); this module adds the TFLite-only one (MediaPipe's transposed
convolution) and `run_tflite_graph`, which interprets a whole TFLite graph with them.
"""

import numpy as np
from flatbuffers import number_types as N

from nhwc_reference import (  # noqa: F401 (the operator tests use them through this module)
    ACTIVATIONS,
    SAME,
    VALID,
    average_pool,
    conv2d,
    depthwise_conv2d,
    hard_swish,
    logistic,
    mean,
    resize_bilinear,
    same_or_valid,
)

def transpose_conv_bias(x, filt, bias, stride=(2, 2), padding=SAME):
    """MediaPipe's Convolution2DTransposeBias; filt [out, kh, kw, in].

    Every input pixel (i, j) adds its filter response at rows i*s .. i*s + kh - 1 of the full
    result. SAME keeps in * stride rows, cropping the excess smaller half first (as the
    gradient of a SAME convolution does); VALID keeps the full result.
    """
    x = np.asarray(x, np.float64)
    filt = np.asarray(filt, np.float64)
    n, h, w, _ = x.shape
    o, kh, kw, _ = filt.shape
    full_h, full_w = (h - 1) * stride[0] + kh, (w - 1) * stride[1] + kw
    full = np.zeros((n, max(full_h, h * stride[0]), max(full_w, w * stride[1]), o))
    for a in range(kh):
        for b in range(kw):
            full[:, a : a + (h - 1) * stride[0] + 1 : stride[0],
                 b : b + (w - 1) * stride[1] + 1 : stride[1], :] += np.einsum(
                "nhwi,oi->nhwo", x, filt[:, a, b, :])
    if padding == SAME:
        out_h, out_w = h * stride[0], w * stride[1]
        top = max(full_h - out_h, 0) // 2
        left = max(full_w - out_w, 0) // 2
        full = full[:, top : top + out_h, left : left + out_w, :]
    else:
        full = full[:, :full_h, :full_w, :]
    if bias is not None:
        full = full + np.asarray(bias, np.float64)
    return full


def run_tflite_graph(model, x):
    """Interprets a graph read by tflite_to_onnx.read_tflite on one input, with the functions above.

    Option slots are read here on their own, from the TFLite schema's field order, so that a
    wrong slot in the converter shows up as a difference.
    """
    values = {i: t.data for i, t in enumerate(model.tensors) if t.data is not None}
    values[model.inputs[0]] = np.asarray(x, np.float64)
    pending = list(model.operators)
    i8 = lambda op, slot, d=0: op.options.scalar(slot, N.Int8Flags, d) if op.options else d
    i32 = lambda op, slot, d=0: op.options.scalar(slot, N.Int32Flags, d) if op.options else d
    pad = lambda code: SAME if code == 0 else VALID
    while pending:
        progressed = False
        for op in list(pending):
            if not all(i < 0 or i in values for i in op.inputs):
                continue
            a = [values.get(i) if i >= 0 else None for i in op.inputs]
            code = op.code
            if code == 6:  # DEQUANTIZE
                y = a[0].astype(np.float64)
            elif code == 3:  # CONV_2D
                y = conv2d(a[0], a[1], a[2], (i32(op, 2, 1), i32(op, 1, 1)), pad(i8(op, 0)),
                           (i32(op, 5, 1), i32(op, 4, 1)), i8(op, 3))
            elif code == 4:  # DEPTHWISE_CONV_2D
                y = depthwise_conv2d(a[0], a[1], a[2], (i32(op, 2, 1), i32(op, 1, 1)), pad(i8(op, 0)),
                                     i32(op, 3, 1), (i32(op, 6, 1), i32(op, 5, 1)), i8(op, 4))
            elif code == 0:  # ADD
                y = ACTIVATIONS[i8(op, 0)](a[0] + a[1])
            elif code == 18:  # MUL
                y = ACTIVATIONS[i8(op, 0)](a[0] * a[1])
            elif code == 19:  # RELU
                y = np.maximum(a[0], 0.0)
            elif code == 117:  # HARD_SWISH
                y = hard_swish(a[0])
            elif code == 14:  # LOGISTIC
                y = logistic(a[0])
            elif code == 1:  # AVERAGE_POOL_2D
                y = average_pool(a[0], (i32(op, 4), i32(op, 3)), (i32(op, 2, 1), i32(op, 1, 1)),
                                 pad(i8(op, 0)), i8(op, 5))
            elif code == 40:  # MEAN
                y = mean(a[0], a[1].reshape(-1).tolist(), i8(op, 0))
            elif code == 23:  # RESIZE_BILINEAR
                y = resize_bilinear(a[0], a[1].reshape(-1).tolist(), bool(i8(op, 2)), bool(i8(op, 3)))
            elif code == 32 and op.custom_code == "Convolution2DTransposeBias":
                pad_code, sw, sh = np.frombuffer(op.custom_options[:12], "<i4").tolist()
                y = transpose_conv_bias(a[0], a[1], a[2], (sh, sw), SAME if pad_code == 1 else VALID)
            else:
                raise NotImplementedError(f"reference lacks operator {code} {op.custom_code}")
            values[op.outputs[0]] = y
            pending.remove(op)
            progressed = True
        if not progressed:
            raise ValueError("graph has operators whose inputs are never computed")
    return [values[i] for i in model.outputs]
