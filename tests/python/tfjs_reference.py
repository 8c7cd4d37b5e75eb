"""NumPy interpretation of TensorFlow graphs as TensorFlow.js graph models hold them.

`run_tfjs_graph` evaluates a graph read by tfjs_to_onnx.read_tfjs literally, channel-last and in
float64, with TensorFlow's definitions of each operator: SpaceToBatchND and BatchToSpaceND move
pixels as TensorFlow does (no folding into dilated convolutions), Switch and Merge run TF1
control flow (a Switch forwards its data on one output only, an operator with an input that
carries nothing carries nothing, a Merge forwards the input that carries something), and shapes
are computed from the actual tensors. The convolution, pooling, mean and resize operators are
those of nhwc_reference.py. Nothing here shares code with the converter's ONNX side: it is what
the converted graphs are checked against.
"""

import base64

import numpy as np

import nhwc_reference as nhwc

DEAD = object()  # what a Switch's untaken output carries


def _attr(node, key, default=None):
    value = node.attrs.get(key)
    if value is None:
        return default
    if "list" in value:
        items = value["list"]
        for k in ("i", "f"):
            if k in items:
                return [int(v) if k == "i" else float(v) for v in items[k]]
        if "s" in items:
            return [base64.b64decode(v).decode() for v in items["s"]]
        return []
    for k, cast in (("i", int), ("f", float), ("b", bool), ("type", str)):
        if k in value:
            return cast(value[k])
    if "s" in value:
        return base64.b64decode(value["s"]).decode()
    return value


def weight_value(array):
    """A weight in float64 (quantised ones dequantised here: q * scale + min) or as integers."""
    if hasattr(array, "q"):
        return array.q.astype(np.float64) * array.scale + array.minimum
    array = np.asarray(array)
    return array.astype(np.float64) if array.dtype.kind == "f" else array.astype(np.int64)


def strided_slice(x, begin, end, strides, begin_mask, end_mask, shrink_mask):
    """TensorFlow's StridedSlice over the leading axes of x (no ellipsis, no new axes)."""
    index = []
    for axis in range(len(begin)):
        b, e, s = int(begin[axis]), int(end[axis]), int(strides[axis])
        if shrink_mask >> axis & 1:
            index.append(b)
            continue
        index.append(slice(None if begin_mask >> axis & 1 else b, None if end_mask >> axis & 1 else e, s))
    return np.asarray(x[tuple(index)])


def space_to_batch(x, block, paddings):
    n, h, w, c = x.shape
    bh, bw = block
    x = np.pad(x, [(0, 0), tuple(paddings[0]), tuple(paddings[1]), (0, 0)])
    h, w = x.shape[1:3]
    x = x.reshape(n, h // bh, bh, w // bw, bw, c).transpose(2, 4, 0, 1, 3, 5)
    return x.reshape(bh * bw * n, h // bh, w // bw, c)


def batch_to_space(x, block, crops):
    b, h, w, c = x.shape
    bh, bw = block
    n = b // (bh * bw)
    x = x.reshape(bh, bw, n, h, w, c).transpose(2, 3, 0, 4, 1, 5).reshape(n, h * bh, w * bw, c)
    return x[:, crops[0][0] : h * bh - crops[0][1], crops[1][0] : w * bw - crops[1][1], :]


def _fused_activation(node, y):
    fused = _attr(node, "fused_ops", [])
    if fused[1:] == ["Relu"]:
        return np.maximum(y, 0.0)
    if fused[1:] == ["Relu6"]:
        return np.clip(y, 0.0, 6.0)
    if fused[1:]:
        raise NotImplementedError(f"fused {fused}")
    return y


def _evaluate(node, a):
    op = node.op
    if op == "Identity":
        return [a[0]]
    if op in ("_FusedConv2D", "Conv2D"):
        filt = a[1].transpose(3, 0, 1, 2)  # [kh, kw, in, out] -> [out, kh, kw, in]
        s, d = _attr(node, "strides"), _attr(node, "dilations", [1, 1, 1, 1])
        bias = a[2] if op == "_FusedConv2D" else None
        y = nhwc.conv2d(a[0], filt, bias, (s[1], s[2]), _attr(node, "padding"), (d[1], d[2]))
        return [_fused_activation(node, y)]
    if op in ("FusedDepthwiseConv2dNative", "DepthwiseConv2dNative"):
        kh, kw, c, m = a[1].shape
        s, d = _attr(node, "strides"), _attr(node, "dilations", [1, 1, 1, 1])
        bias = a[2] if op.startswith("Fused") else None
        y = nhwc.depthwise_conv2d(a[0], a[1].reshape(1, kh, kw, c * m), bias, (s[1], s[2]),
                                  _attr(node, "padding"), m, (d[1], d[2]))
        return [_fused_activation(node, y)]
    if op == "AvgPool":
        k, s = _attr(node, "ksize"), _attr(node, "strides")
        return [nhwc.average_pool(a[0], (k[1], k[2]), (s[1], s[2]), _attr(node, "padding"))]
    if op == "Pad":
        return [np.pad(a[0], [tuple(p) for p in a[1]])]
    if op == "Mean":
        return [nhwc.mean(a[0], np.atleast_1d(a[1]).tolist(), _attr(node, "keep_dims", False))]
    if op in ("Add", "AddV2"):
        return [a[0] + a[1]]
    if op == "Sub":
        return [a[0] - a[1]]
    if op == "Mul":
        return [a[0] * a[1]]
    if op == "RealDiv":
        return [a[0] / a[1]]
    if op == "Minimum":
        return [np.minimum(a[0], a[1])]
    if op == "Maximum":
        return [np.maximum(a[0], a[1])]
    if op == "FloorMod":
        return [np.mod(a[0], a[1])]
    if op == "Square":
        return [a[0] * a[0]]
    if op == "Relu6":
        return [np.clip(a[0], 0.0, 6.0)]
    if op == "Sigmoid":
        return [nhwc.logistic(a[0])]
    if op == "Tanh":
        return [np.tanh(a[0])]
    if op == "Equal":
        return [np.equal(a[0], a[1])]
    if op == "Squeeze":
        dims = _attr(node, "squeeze_dims", [])
        return [np.squeeze(a[0], axis=tuple(dims) if dims else None)]
    if op == "Cast":
        target = _attr(node, "DstT")
        if target == "DT_FLOAT":
            return [a[0].astype(np.float64)]
        if target in ("DT_INT32", "DT_INT64"):
            return [np.trunc(a[0]).astype(np.int64)]
        raise NotImplementedError(f"cast to {target}")
    if op == "ConcatV2":
        return [np.concatenate(a[:-1], axis=int(a[-1]))]
    if op == "Split":
        return np.split(a[1], _attr(node, "num_split"), axis=int(a[0]))
    if op == "SplitV":
        sizes = np.atleast_1d(a[1]).astype(int).tolist()
        axis = int(a[2])
        if -1 in sizes:
            sizes[sizes.index(-1)] = a[0].shape[axis] - (sum(sizes) + 1)
        return np.split(a[0], np.cumsum(sizes)[:-1], axis=axis)
    if op == "Shape":
        return [np.array(a[0].shape, np.int64)]
    if op == "StridedSlice":
        if _attr(node, "ellipsis_mask", 0) or _attr(node, "new_axis_mask", 0):
            raise NotImplementedError("ellipsis or new axis")
        return [strided_slice(a[0], a[1], a[2], a[3], _attr(node, "begin_mask", 0),
                              _attr(node, "end_mask", 0), _attr(node, "shrink_axis_mask", 0))]
    if op == "Slice":
        index = tuple(slice(b, None if s == -1 else b + s) for b, s in zip(a[1], a[2]))
        return [a[0][index]]
    if op == "Pack":
        return [np.stack(a, axis=_attr(node, "axis", 0))]
    if op == "BroadcastTo":
        return [np.broadcast_to(a[0], tuple(a[1])).copy()]
    if op == "ResizeBilinear":
        return [nhwc.resize_bilinear(a[0], [int(v) for v in a[1]], _attr(node, "align_corners", False),
                                     _attr(node, "half_pixel_centers", False))]
    if op == "SpaceToBatchND":
        return [space_to_batch(a[0], [int(v) for v in a[1]], a[2])]
    if op == "BatchToSpaceND":
        return [batch_to_space(a[0], [int(v) for v in a[1]], a[2])]
    raise NotImplementedError(f"reference lacks operator {op}")


def run_tfjs_graph(graph, feeds, fetches):
    """Evaluates `fetches` (tensor names such as "Identity_1:0") of a TfjsGraph.

    feeds: Placeholder name -> array (channel-last, as TensorFlow takes it). Returns the fetched
    arrays in float64 (integers as int64).
    """
    values = {}
    for name, array in feeds.items():
        values[(name, 0)] = np.asarray(array, np.float64)

    def outputs(name):
        node = graph.nodes[name]
        if node.op == "Const":
            return [weight_value(graph.weights[name])]
        if node.op == "Placeholder":
            raise KeyError(f"no value fed for {name}")
        if node.op == "NoOp":
            return [DEAD]
        if node.op == "Switch":
            data, pred = get(node.inputs[0]), get(node.inputs[1])
            if data is DEAD or pred is DEAD:
                return [DEAD, DEAD]
            return [DEAD, data] if bool(np.asarray(pred)) else [data, DEAD]
        if node.op == "Merge":
            live = [v for v in (get(i) for i in node.inputs) if v is not DEAD]
            return [live[0] if live else DEAD]
        args = [get(i) for i in node.inputs]
        if any(v is DEAD for v in args):
            return [DEAD] * 4
        return _evaluate(node, args)

    def get(source):
        if source not in values:
            # Depth first over the inputs, without Python recursion (the graphs are deep).
            stack = [source[0]]
            while stack:
                name = stack[-1]
                if (name, 0) in values:
                    stack.pop()
                    continue
                node = graph.nodes[name]
                missing = [i[0] for i in node.inputs if (i[0], 0) not in values]
                if missing:
                    stack.extend(missing)
                    continue
                for k, v in enumerate(outputs(name)):
                    values[(name, k)] = v
                stack.pop()
        return values[source]

    result = []
    for fetch in fetches:
        name, _, index = fetch.rpartition(":")
        source = (name, int(index)) if name and index.isdigit() else (fetch, 0)
        result.append(get(source))
    return result
