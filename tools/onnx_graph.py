"""The common half of the converters under tools/: an ONNX graph builder for channel-first graphs.

tools/tflite_to_onnx.py (TFLite) and tools/tfjs_to_onnx.py (TensorFlow.js graph models) read their
source formats themselves and hand every operator to OnnxGraphBuilder, whose emitters take the
channel-last conventions both formats share (NHWC activations, TensorFlow's SAME and VALID padding,
channel-last broadcast constants) and emit a graph that works channel-first inside. Both are checked
operator by operator against the NumPy reference in tests/python/nhwc_reference.py.

The builder names values from a fixed base and a counter and keeps initialisers in the order they
were made, so the same calls always give the same bytes.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ONNX_OPSET = 17  # HardSwish needs 14; ONNX Runtime 1.29 runs 17 well.
ONNX_IR_VERSION = 8  # the IR version that belongs to opset 17

# Padding codes (TFLite's option values; TensorFlow's "SAME" and "VALID" map onto them).
PADDING_SAME = 0
PADDING_VALID = 1

# Fused activation codes (TFLite's option values).
ACT_NONE = 0
ACT_RELU = 1
ACT_RELU_N1_TO_1 = 2
ACT_RELU6 = 3
ACT_TANH = 4

NHWC_TO_NCHW = (0, 3, 1, 2)
NCHW_TO_NHWC = (0, 2, 3, 1)


class ConversionError(Exception):
    """The source network uses something the converter does not handle."""


# ---------------------------------------------------------------------------------------------
# Emitting ONNX
# ---------------------------------------------------------------------------------------------


def tflite_padding(size, kernel, stride, dilation, padding):
    """Output size and (before, after) padding of one spatial axis under TFLite's (and
    TensorFlow's) rules.

    SAME puts the smaller half of an odd total padding before, the larger after. A size of None
    (known only when the graph runs) gives the output size None, and the padding None where it
    depends on the size (SAME with a stride above 1).
    """
    effective = (kernel - 1) * dilation + 1
    if size is None:
        if padding == PADDING_VALID:
            return None, (0, 0)
        if padding == PADDING_SAME:
            total = effective - 1
            return None, ((total // 2, total - total // 2) if stride == 1 else None)
        raise ConversionError(f"unknown padding code {padding}")
    if padding == PADDING_SAME:
        out = -(-size // stride)
        total = max((out - 1) * stride + effective - size, 0)
        return out, (total // 2, total - total // 2)
    if padding == PADDING_VALID:
        return (size - effective) // stride + 1, (0, 0)
    raise ConversionError(f"unknown padding code {padding}")


class QuantizedArray:
    """A float tensor stored as 8-bit steps: value = q * scale + minimum, one scale per tensor.

    Re-laying it (reshape, transpose) moves the steps, which is exact; the builder writes it as a
    uint8 initialiser followed by its dequantisation (Cast, Mul, Add), which the runtime folds
    into a float constant when it loads the graph.
    """

    def __init__(self, q, scale, minimum):
        self.q = np.asarray(q, np.uint8)
        self.scale = float(scale)
        self.minimum = float(minimum)

    @property
    def shape(self):
        return self.q.shape

    @property
    def ndim(self):
        return self.q.ndim

    def reshape(self, *shape):
        return QuantizedArray(self.q.reshape(*shape), self.scale, self.minimum)

    def transpose(self, *axes):
        return QuantizedArray(self.q.transpose(*axes), self.scale, self.minimum)

    def __getitem__(self, index):
        """A part of the steps (slicing), with the same scale and minimum."""
        return QuantizedArray(self.q[index], self.scale, self.minimum)

    def dequantized(self):
        """The values in float64, as the NumPy references use them."""
        return self.q.astype(np.float64) * self.scale + self.minimum


def float_weight(array):
    """A weight as the emitters take it: a QuantizedArray stays one, anything else is float32."""
    return array if isinstance(array, QuantizedArray) else np.asarray(array, np.float32)


def nhwc_constant_to_nchw(array):
    """Re-lays a channel-last broadcast operand (rank <= 4) for a channel-first graph."""
    array = float_weight(array)
    if array.ndim > 4:
        raise ConversionError(f"constant of rank {array.ndim}")
    array = array.reshape((1,) * (4 - array.ndim) + array.shape).transpose(NHWC_TO_NCHW)
    return array if isinstance(array, QuantizedArray) else np.ascontiguousarray(array)


def broadcast_shape(a, b):
    """NumPy's broadcasting of two shapes whose dimensions may be None (known only at run time)."""
    if None not in a and None not in b:
        return list(np.broadcast_shapes(tuple(a), tuple(b)))
    a, b = [1] * (len(b) - len(a)) + list(a), [1] * (len(a) - len(b)) + list(b)
    result = []
    for x, y in zip(a, b):
        if x == 1 or x == y:
            result.append(y)
        elif y == 1:
            result.append(x)
        elif x is None or y is None:
            result.append(x if y is None else y)
        else:
            raise ConversionError(f"cannot broadcast {a} with {b}")
    return result


def _padding_attributes(pad_h, pad_w):
    """Explicit pads, or SAME_UPPER (the odd pixel after, as TensorFlow pads) where they depend
    on a size known only at run time."""
    if pad_h is None or pad_w is None:
        return {"auto_pad": "SAME_UPPER"}
    return {"pads": [pad_h[0], pad_w[0], pad_h[1], pad_w[1]]}


class OnnxGraphBuilder:
    """Collects ONNX nodes and initialisers for a channel-first graph.

    Values are addressed by name. The builder keeps every value's shape (channel-first for
    rank-4 values) and its layout: "nchw" for rank-4 activations, "plain" for values whose axis
    order is the same as in the channel-last source (lower-rank results of reductions).
    Names are made from a fixed base and a counter, so the same calls give the same graph.
    Dimensions known only at run time are None.

    branch() gives a builder for the body of an If: it shares names, shapes and initialisers
    with its parent and collects its own nodes; constants always go to the outermost graph.
    """

    def __init__(self, producer="sorrelcut-tflite_to_onnx", parent=None, share_constants=False):
        """share_constants: equal constants (the same values, type and shape) become one
        initialiser instead of one per use."""
        self.nodes = []
        self.inputs = []
        self.outputs = []
        self.producer = producer
        self._root = self if parent is None else parent._root
        if parent is None:
            self.initializers = []
            self.shapes = {}
            self.layouts = {}
            self._used_names = set()
            self._scalars = {}
            self._reserved = set()
            self._shared = {} if share_constants else None
        else:
            self.initializers = parent.initializers
            self.shapes = parent.shapes
            self.layouts = parent.layouts
            self._used_names = parent._used_names
            self._scalars = parent._scalars
            self._reserved = parent._reserved

    # -- naming and bookkeeping --------------------------------------------------------------

    def unique_name(self, base):
        name = base
        n = 1
        while name in self._used_names:
            name = f"{base}_{n}"
            n += 1
        self._used_names.add(name)
        return name

    def _node(self, op_type, inputs, base, shape, layout="nchw", **attributes):
        out = self.unique_name(base)
        self.nodes.append(helper.make_node(op_type, inputs, [out], name=out, **attributes))
        self.shapes[out] = list(shape)
        self.layouts[out] = layout
        return out

    def node(self, op_type, inputs, base, shape, layout="nchw", **attributes):
        """Emits one node with one output named after `base` and returns that name."""
        return self._node(op_type, inputs, base, shape, layout, **attributes)

    def node_outputs(self, op_type, inputs, base, shapes, layout="nchw", **attributes):
        """Emits one node with len(shapes) outputs and returns their names."""
        outs = [self.unique_name(f"{base}:{i}" if i else base) for i in range(len(shapes))]
        self.nodes.append(helper.make_node(op_type, inputs, outs, name=outs[0], **attributes))
        for out, shape in zip(outs, shapes):
            self.shapes[out] = list(shape)
            self.layouts[out] = layout
        return outs

    def constant(self, array, base):
        """Adds an initialiser (float32 unless the array is integer) and returns its name.

        A QuantizedArray becomes a uint8 initialiser and its dequantisation, in the outermost
        graph; the returned name is that of the float value."""
        shared = self._root._shared
        if shared is None:
            return self._new_constant(array, base)
        plain = array.q if isinstance(array, QuantizedArray) else np.asarray(array)
        if not isinstance(array, QuantizedArray) and plain.dtype.kind == "f":
            plain = plain.astype(np.float32)
        key = (plain.dtype.str, plain.shape, plain.tobytes(),
               (array.scale, array.minimum) if isinstance(array, QuantizedArray) else None)
        if key not in shared:
            shared[key] = self._new_constant(array, base)
        return shared[key]

    def _new_constant(self, array, base):
        if isinstance(array, QuantizedArray):
            root = self._root
            q = root.constant(np.ascontiguousarray(array.q), f"{base}/quantized")
            steps = root._node("Cast", [q], f"{base}/steps", array.shape, "plain", to=TensorProto.FLOAT)
            scaled = root._node("Mul", [steps, root.scalar(array.scale)], f"{base}/scaled",
                                array.shape, "plain")
            return root._node("Add", [scaled, root.scalar(array.minimum)], base, array.shape, "plain")
        array = np.asarray(array)
        if array.dtype.kind == "f":
            array = array.astype(np.float32)
        name = self.unique_name(base)
        if array.ndim:  # (np.ascontiguousarray would make a scalar a vector of one)
            array = np.ascontiguousarray(array)
        self.initializers.append(numpy_helper.from_array(array, name))
        self.shapes[name] = list(array.shape)
        self.layouts[name] = "plain"
        return name

    def scalar(self, value):
        """A shared float32 scalar initialiser."""
        key = float(value)
        if key not in self._scalars:
            # Shape [1], which broadcasts as a scalar does.
            self._scalars[key] = self._root.constant(np.array([key], np.float32), f"scalar_{key:g}")
        return self._scalars[key]

    def _operand(self, value, partner, base):
        """A value name, or a NumPy constant laid out to meet `partner`: re-laid channel-first
        beside a rank-4 activation, taken as it is beside a value of the source's axis order."""
        if isinstance(value, str):
            return value
        if isinstance(partner, str) and self.layouts[partner] == "plain":
            return self.constant(float_weight(value), base)
        return self.constant(nhwc_constant_to_nchw(value), base)

    def _require_nchw(self, value, what):
        if self.layouts.get(value) != "nchw" or len(self.shapes[value]) != 4:
            raise ConversionError(f"{what} needs a rank-4 activation, got {value} {self.shapes[value]}")

    # -- graph interface ---------------------------------------------------------------------

    def add_input_nhwc(self, name, shape_nhwc):
        """Declares a channel-last float input and returns the channel-first value behind it."""
        self._used_names.add(name)
        self.inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(shape_nhwc)))
        self.shapes[name] = list(shape_nhwc)
        self.layouts[name] = "plain"
        if len(shape_nhwc) != 4:
            return name
        n, h, w, c = shape_nhwc
        return self._node("Transpose", [name], f"{name}/nchw", [n, c, h, w], perm=list(NHWC_TO_NCHW))

    def reserve_name(self, name):
        """Keeps `name` free for a later add_output_nhwc (graph outputs keep their own names)."""
        if name in self._used_names:
            raise ConversionError(f"name {name} is already taken")
        self._used_names.add(name)
        self._reserved.add(name)

    def add_output_nhwc(self, value, name, two_class=False):
        """Declares a graph output, channel-last, from a channel-first value.

        With two_class, the single-channel probability p becomes (1 - p, p) on the last axis.
        """
        if name in self._reserved:
            self._reserved.discard(name)
            self._used_names.discard(name)
        layout = self.layouts[value]
        shape = list(self.shapes[value])
        if layout == "nchw":
            shape = [shape[i] for i in NCHW_TO_NHWC]
        if two_class and shape[-1] != 1:
            raise ConversionError(f"two-class output needs a single-channel value, got {shape}")
        last = name if not two_class else f"{name}/person"
        if layout == "nchw":
            value = self._node("Transpose", [value], last, shape, "plain", perm=list(NCHW_TO_NHWC))
        elif not two_class:
            value = self._node("Identity", [value], last, shape, "plain")
        if two_class:
            background = self._node("Sub", [self.scalar(1.0), value], f"{name}/background", shape, "plain")
            shape = shape[:-1] + [2]
            value = self._node("Concat", [background, value], name, shape, "plain", axis=len(shape) - 1)
        self.outputs.append(helper.make_tensor_value_info(value, TensorProto.FLOAT, shape))
        return value

    def add_input(self, name, shape, elem_type=TensorProto.FLOAT, layout="nchw"):
        """Declares a graph input taken as it is (a rank-4 float input is channel-first);
        dimensions may be names (symbolic) or None."""
        self._used_names.add(name)
        self.inputs.append(helper.make_tensor_value_info(name, elem_type, list(shape)))
        self.shapes[name] = [d if isinstance(d, int) else None for d in shape]
        self.layouts[name] = layout if len(shape) == 4 else "plain"
        return name

    def add_output(self, value, name, elem_type=TensorProto.FLOAT, shape=None):
        """Declares a graph output named `name` holding `value` as it is (channel-first when it
        is a rank-4 activation); `shape` may name dimensions the builder does not know."""
        if name in self._reserved:
            self._reserved.discard(name)
            self._used_names.discard(name)
        out = self._node("Identity", [value], name, self.shapes[value], self.layouts[value])
        if shape is None:
            shape = self.shapes[value]
        self.outputs.append(helper.make_tensor_value_info(out, elem_type, list(shape)))
        return out

    def branch(self):
        """A builder for the body of an If node inside this graph."""
        return OnnxGraphBuilder(self.producer, parent=self)

    def branch_graph(self, name, values, elem_types):
        """The body graph of this branch builder, with `values` as its outputs."""
        outputs = []
        for value, elem_type in zip(values, elem_types):
            out = self._node("Identity", [value], f"{name}/{value}", self.shapes[value],
                             self.layouts[value])
            outputs.append(helper.make_tensor_value_info(out, elem_type, None))
        return helper.make_graph(self.nodes, name, [], outputs)

    def make_model(self, graph_name="graph", doc_string=""):
        graph = helper.make_graph(
            self.nodes, graph_name, self.inputs, self.outputs, initializer=self.initializers
        )
        model = helper.make_model(
            graph,
            producer_name=self.producer,
            producer_version="1",
            doc_string=doc_string,
            opset_imports=[helper.make_opsetid("", ONNX_OPSET)],
        )
        model.ir_version = ONNX_IR_VERSION
        onnx.checker.check_model(model)
        return model

    # -- activations -------------------------------------------------------------------------

    def activation(self, x, code, base=None):
        """Applies a TFLite fused activation code to x."""
        base = base or f"{x}/act"
        shape, layout = self.shapes[x], self.layouts[x]
        if code == ACT_NONE:
            return x
        if code == ACT_RELU:
            return self._node("Relu", [x], base, shape, layout)
        if code == ACT_RELU6:
            return self._node("Clip", [x, self.scalar(0.0), self.scalar(6.0)], base, shape, layout)
        if code == ACT_RELU_N1_TO_1:
            return self._node("Clip", [x, self.scalar(-1.0), self.scalar(1.0)], base, shape, layout)
        if code == ACT_TANH:
            return self._node("Tanh", [x], base, shape, layout)
        raise ConversionError(f"unsupported fused activation {code}")

    def _with_activation(self, op_type, inputs, base, shape, activation, layout="nchw", **attrs):
        """Emits op_type, then the fused activation; the final value carries the name `base`."""
        if activation == ACT_NONE:
            return self._node(op_type, inputs, base, shape, layout, **attrs)
        pre = self._node(op_type, inputs, f"{base}/pre_activation", shape, layout, **attrs)
        return self.activation(pre, activation, base)

    def relu(self, x, base=None):
        return self._node("Relu", [x], base or f"{x}/relu", self.shapes[x], self.layouts[x])

    def hard_swish(self, x, base=None):
        """x * relu6(x + 3) / 6."""
        return self._node("HardSwish", [x], base or f"{x}/hard_swish", self.shapes[x], self.layouts[x])

    def logistic(self, x, base=None):
        return self._node("Sigmoid", [x], base or f"{x}/sigmoid", self.shapes[x], self.layouts[x])

    # -- convolutions ------------------------------------------------------------------------

    def _conv(self, x, weight_oihw, bias, strides_hw, padding, dilations_hw, group, activation, base):
        self._require_nchw(x, "convolution")
        n, _, h, w = self.shapes[x]
        kh, kw = weight_oihw.shape[2:]
        out_h, pad_h = tflite_padding(h, kh, strides_hw[0], dilations_hw[0], padding)
        out_w, pad_w = tflite_padding(w, kw, strides_hw[1], dilations_hw[1], padding)
        inputs = [x, self.constant(weight_oihw, f"{base}/weight")]
        if bias is not None:
            inputs.append(self.constant(float_weight(bias).reshape(-1), f"{base}/bias"))
        return self._with_activation(
            "Conv",
            inputs,
            base,
            [n, weight_oihw.shape[0], out_h, out_w],
            activation,
            kernel_shape=[kh, kw],
            strides=list(strides_hw),
            dilations=list(dilations_hw),
            group=group,
            **_padding_attributes(pad_h, pad_w),
        )

    def conv2d(self, x, filter_ohwi, bias, strides_hw=(1, 1), padding=PADDING_SAME,
               dilations_hw=(1, 1), activation=ACT_NONE, base="conv"):
        """TFLite CONV_2D; filter [out, kh, kw, in], bias [out] or None."""
        weight = float_weight(filter_ohwi).transpose(0, 3, 1, 2)
        if self.shapes[x][1] is not None and weight.shape[1] != self.shapes[x][1]:
            raise ConversionError(f"{base}: filter expects {weight.shape[1]} channels")
        return self._conv(x, weight, bias, strides_hw, padding, dilations_hw, 1, activation, base)

    def depthwise_conv2d(self, x, filter_1hwc, bias, strides_hw=(1, 1), padding=PADDING_SAME,
                         multiplier=1, dilations_hw=(1, 1), activation=ACT_NONE, base="depthwise"):
        """TFLite DEPTHWISE_CONV_2D; filter [1, kh, kw, channels * multiplier].

        Output channel c * multiplier + j reads input channel c, which is exactly the channel
        order of an ONNX grouped convolution with one group per input channel.
        """
        filt = float_weight(filter_1hwc)
        channels = self.shapes[x][1]
        if channels is None:  # a size known only at run time: the filter tells
            channels = filt.shape[3] // multiplier
        if filt.shape[0] != 1 or filt.shape[3] != channels * multiplier:
            raise ConversionError(f"{base}: filter {filt.shape} for {channels} channels x {multiplier}")
        weight = filt.transpose(3, 0, 1, 2)  # [C*m, 1, kh, kw]
        return self._conv(x, weight, bias, strides_hw, padding, dilations_hw, channels, activation, base)

    def transpose_conv_bias(self, x, filter_ohwi, bias, strides_hw=(2, 2), padding=PADDING_SAME,
                            base="transpose_conv"):
        """MediaPipe's Convolution2DTransposeBias: a transposed convolution plus bias.

        Filter [out, kh, kw, in]. The output size is in * stride for SAME and
        (in - 1) * stride + k for VALID; SAME crops the full result as TensorFlow's
        conv2d_transpose does (the smaller half of the excess at the start).
        """
        self._require_nchw(x, "transposed convolution")
        n, c, h, w = self.shapes[x]
        filt = np.asarray(filter_ohwi, np.float32)
        if filt.shape[3] != c:
            raise ConversionError(f"{base}: filter expects {filt.shape[3]} channels, input has {c}")
        weight = filt.transpose(3, 0, 1, 2)  # ONNX ConvTranspose: [in, out, kh, kw]
        kh, kw = filt.shape[1:3]
        out_hw, pads_begin, pads_end, extra = [], [], [], []
        for size, k, s in ((h, kh, strides_hw[0]), (w, kw, strides_hw[1])):
            full = (size - 1) * s + k
            if padding == PADDING_VALID:
                out = full
            elif padding == PADDING_SAME:
                out = size * s
            else:
                raise ConversionError(f"unknown padding code {padding}")
            crop = full - out
            # A kernel smaller than the stride leaves the last rows uncovered: they are bias only.
            pads_begin.append(max(crop, 0) // 2)
            pads_end.append(max(crop, 0) - max(crop, 0) // 2)
            extra.append(max(-crop, 0))
            out_hw.append(out)
        inputs = [x, self.constant(weight, f"{base}/weight")]
        if bias is not None:
            inputs.append(self.constant(np.asarray(bias).reshape(-1), f"{base}/bias"))
        return self._node(
            "ConvTranspose",
            inputs,
            base,
            [n, filt.shape[0], out_hw[0], out_hw[1]],
            kernel_shape=[kh, kw],
            strides=list(strides_hw),
            pads=pads_begin + pads_end,
            output_padding=extra,
        )

    # -- element-wise --------------------------------------------------------------------------

    def _binary(self, op_type, a, b, activation, base):
        a, b = self._operand(a, b, f"{base}/a"), self._operand(b, a, f"{base}/b")
        layouts = {self.layouts[a], self.layouts[b]}
        if "nchw" in layouts and any(len(self.shapes[v]) != 4 for v in (a, b)):
            raise ConversionError(f"{base}: cannot broadcast {self.shapes[a]} with {self.shapes[b]}")
        shape = broadcast_shape(self.shapes[a], self.shapes[b])
        layout = "nchw" if "nchw" in layouts else "plain"
        return self._with_activation(op_type, [a, b], base, shape, activation, layout)

    def binary(self, op_type, a, b, base):
        """An element-wise ONNX operator (Add, Sub, Mul, Div, Min, Max, ...) with broadcasting;
        a NumPy operand is taken as channel-last."""
        return self._binary(op_type, a, b, ACT_NONE, base)

    def add(self, a, b, activation=ACT_NONE, base="add"):
        """TFLite ADD with broadcasting; a NumPy operand is taken as channel-last."""
        return self._binary("Add", a, b, activation, base)

    def mul(self, a, b, activation=ACT_NONE, base="mul"):
        """TFLite MUL with broadcasting; a NumPy operand is taken as channel-last."""
        return self._binary("Mul", a, b, activation, base)

    # -- pooling and reductions ------------------------------------------------------------------

    def average_pool(self, x, filter_hw, strides_hw=(1, 1), padding=PADDING_VALID,
                     activation=ACT_NONE, base="average_pool"):
        """TFLite AVERAGE_POOL_2D; padded cells do not count towards the average."""
        self._require_nchw(x, "average pool")
        n, c, h, w = self.shapes[x]
        if padding == PADDING_VALID and tuple(filter_hw) == (h, w):
            return self._with_activation("GlobalAveragePool", [x], base, [n, c, 1, 1], activation)
        out_h, pad_h = tflite_padding(h, filter_hw[0], strides_hw[0], 1, padding)
        out_w, pad_w = tflite_padding(w, filter_hw[1], strides_hw[1], 1, padding)
        return self._with_activation(
            "AveragePool",
            [x],
            base,
            [n, c, out_h, out_w],
            activation,
            kernel_shape=list(filter_hw),
            strides=list(strides_hw),
            count_include_pad=0,
            **_padding_attributes(pad_h, pad_w),
        )

    def pad(self, x, paddings_nhwc, base="pad"):
        """Zero padding of a rank-4 activation by channel-last [4, 2] (before, after) amounts."""
        self._require_nchw(x, "pad")
        p = [[int(v) for v in row] for row in np.asarray(paddings_nhwc).reshape(4, 2)]
        p = [p[i] for i in NHWC_TO_NCHW]
        pads = self.constant(np.array([r[0] for r in p] + [r[1] for r in p], np.int64), f"{base}/pads")
        shape = [None if d is None else d + r[0] + r[1] for d, r in zip(self.shapes[x], p)]
        return self._node("Pad", [x, pads], base, shape, mode="constant")

    def mean(self, x, axes_nhwc, keep_dims, base="mean"):
        """TFLite MEAN over channel-last axes.

        Without keep_dims the result keeps the order of the remaining axes, which matches the
        channel-last order only when the channel axis or both spatial axes are reduced.
        """
        self._require_nchw(x, "mean")
        axes = sorted({int(a) % 4 for a in axes_nhwc})
        nchw_axes = sorted(NHWC_TO_NCHW.index(a) for a in axes)
        shape = list(self.shapes[x])
        for a in nchw_axes:
            shape[a] = 1
        if keep_dims:
            return self._node("ReduceMean", [x], base, shape, axes=nchw_axes, keepdims=1)
        if not (3 in axes or {1, 2} <= set(axes)):
            raise ConversionError(f"{base}: MEAN over {axes} without keep_dims reorders axes")
        shape = [d for i, d in enumerate(shape) if i not in nchw_axes]
        return self._node("ReduceMean", [x], base, shape, "plain", axes=nchw_axes, keepdims=0)

    # -- resizing --------------------------------------------------------------------------------

    def resize_bilinear(self, x, size_hw, align_corners=False, half_pixel_centers=False,
                        base="resize"):
        """TFLite RESIZE_BILINEAR to size_hw = (height, width).

        TFLite clamps source coordinates to the picture, as ONNX Runtime's linear Resize does,
        so the three coordinate conventions map one to one.
        """
        self._require_nchw(x, "resize")
        if align_corners and half_pixel_centers:
            raise ConversionError(f"{base}: align_corners and half_pixel_centers together")
        if align_corners:
            mode = "align_corners"
        elif half_pixel_centers:
            mode = "half_pixel"
        else:
            mode = "asymmetric"
        n, c = self.shapes[x][:2]
        shape = [n, c, int(size_hw[0]), int(size_hw[1])]
        sizes = self.constant(np.array(shape, np.int64), f"{base}/sizes")
        return self._node(
            "Resize",
            [x, "", "", sizes],
            base,
            shape,
            mode="linear",
            coordinate_transformation_mode=mode,
        )
