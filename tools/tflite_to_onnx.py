#!/usr/bin/python3
"""Converts a TFLite person-segmentation network into an equivalent ONNX graph.

Made for MediaPipe's two selfie-segmentation networks (scripts/fetch-mediapipe.sh fetches them),
whose graphs use DEQUANTIZE (float16 weights), CONV_2D, DEPTHWISE_CONV_2D, ADD, MUL, RELU,
HARD_SWISH, LOGISTIC, AVERAGE_POOL_2D, MEAN, RESIZE_BILINEAR and the custom operator
Convolution2DTransposeBias. Anything else is refused with an error naming the operator.

The .tflite FlatBuffer is read by hand (vtable slots, no generated schema). The ONNX graph works
channel-first inside, with one Transpose after the input and one before each output, so that its
interface stays channel-last like the TFLite one: input [1, H, W, 3], output [1, H, W, C].
Weights are folded to float32 initialisers. The output file is deterministic: converting the same
.tflite file again yields the same bytes.

Usage (always with Debian's interpreter, which has python3-onnx, -numpy and -flatbuffers):

    /usr/bin/python3 tools/tflite_to_onnx.py IN.tflite OUT.onnx
    /usr/bin/python3 tools/tflite_to_onnx.py --two-class IN.tflite OUT.onnx

--two-class turns a single person-probability output p into two channels (1 - p, p), background
first, concatenated on the last axis.

The ONNX side is the graph builder of tools/onnx_graph.py, shared with tools/tfjs_to_onnx.py: every
emitter takes and returns channel-first value names and takes TFLite's parameters (NHWC weight
layouts, TFLite padding and activation codes). The operator tests build small graphs with it.
"""

import argparse
import os
import sys

import numpy as np
from flatbuffers import encode
from flatbuffers import number_types as N
from flatbuffers import table

from onnx_graph import (  # noqa: F401 (the operator tests reach the builder through this module)
    ACT_NONE,
    ACT_RELU,
    ACT_RELU6,
    ACT_RELU_N1_TO_1,
    ACT_TANH,
    NCHW_TO_NHWC,
    NHWC_TO_NCHW,
    ONNX_IR_VERSION,
    ONNX_OPSET,
    PADDING_SAME,
    PADDING_VALID,
    ConversionError,
    OnnxGraphBuilder,
    nhwc_constant_to_nchw,
    tflite_padding,
)


# TFLite builtin operator codes used by the supported networks.
OP_ADD = 0
OP_AVERAGE_POOL_2D = 1
OP_CONV_2D = 3
OP_DEPTHWISE_CONV_2D = 4
OP_DEQUANTIZE = 6
OP_LOGISTIC = 14
OP_MUL = 18
OP_RELU = 19
OP_RESIZE_BILINEAR = 23
OP_CUSTOM = 32
OP_MEAN = 40
OP_HARD_SWISH = 117

# TFLite tensor element types.
TYPE_FLOAT32 = 0
TYPE_FLOAT16 = 1
TYPE_INT32 = 2
TYPE_UINT8 = 3
TYPE_INT64 = 4
TYPE_INT8 = 9
_NUMPY_TYPES = {
    TYPE_FLOAT32: np.float32,
    TYPE_FLOAT16: np.float16,
    TYPE_INT32: np.int32,
    TYPE_UINT8: np.uint8,
    TYPE_INT64: np.int64,
    TYPE_INT8: np.int8,
}

TRANSPOSE_CONV_BIAS = "Convolution2DTransposeBias"

# ---------------------------------------------------------------------------------------------
# Reading the FlatBuffer
# ---------------------------------------------------------------------------------------------


class _Table:
    """One FlatBuffer table; fields are addressed by vtable slot number (offset 4 + 2 * slot)."""

    def __init__(self, buf, pos):
        self._t = table.Table(buf, pos)

    def _offset(self, slot):
        return self._t.Offset(4 + 2 * slot)

    def has(self, slot):
        return self._offset(slot) != 0

    def scalar(self, slot, flags, default=0):
        off = self._offset(slot)
        return default if off == 0 else self._t.Get(flags, self._t.Pos + off)

    def string(self, slot):
        off = self._offset(slot)
        return None if off == 0 else self._t.String(self._t.Pos + off).decode("utf-8")

    def table(self, slot):
        off = self._offset(slot)
        return None if off == 0 else _Table(self._t.Bytes, self._t.Indirect(self._t.Pos + off))

    def tables(self, slot):
        off = self._offset(slot)
        if off == 0:
            return []
        start = self._t.Vector(off)
        return [
            _Table(self._t.Bytes, self._t.Indirect(start + 4 * i))
            for i in range(self._t.VectorLen(off))
        ]

    def vector(self, slot, flags):
        """A vector of scalars as a NumPy array (a copy), or None when the field is absent."""
        off = self._offset(slot)
        return None if off == 0 else np.array(self._t.GetVectorAsNumpy(flags, off))


class TfliteTensor:
    def __init__(self, name, shape, dtype, data):
        self.name = name
        self.shape = shape  # list of ints
        self.dtype = dtype  # TFLite type code
        self.data = data  # NumPy array in `shape`, or None for a computed tensor


class TfliteOperator:
    def __init__(self, code, custom_code, inputs, outputs, options, custom_options):
        self.code = code
        self.custom_code = custom_code
        self.inputs = inputs  # tensor indices, -1 for an absent optional input
        self.outputs = outputs
        self.options = options  # _Table of the builtin options, or None
        self.custom_options = custom_options  # bytes, or None


class TfliteModel:
    def __init__(self, description, tensors, operators, inputs, outputs):
        self.description = description
        self.tensors = tensors
        self.operators = operators
        self.inputs = inputs
        self.outputs = outputs


def read_tflite(path):
    """Reads the first subgraph of a .tflite file."""
    with open(path, "rb") as f:
        buf = bytearray(f.read())
    if len(buf) < 8 or bytes(buf[4:8]) != b"TFL3":
        raise ConversionError(f"{path} is not a TFLite file (no TFL3 identifier)")
    model = _Table(buf, encode.Get(N.UOffsetTFlags.packer_type, buf, 0))

    codes = []
    for oc in model.tables(1):
        # Newer files fill the int32 slot 3; the int8 slot 0 caps at 127.
        code = max(oc.scalar(0, N.Int8Flags), oc.scalar(3, N.Int32Flags))
        codes.append((code, oc.string(1)))

    buffers = []
    for b in model.tables(4):
        data = b.vector(0, N.Uint8Flags)
        if data is None and b.scalar(1, N.Uint64Flags):
            # Large models keep buffer data past the FlatBuffer: slot 1 offset, slot 2 size.
            start = b.scalar(1, N.Uint64Flags)
            data = np.frombuffer(bytes(buf[start : start + b.scalar(2, N.Uint64Flags)]), np.uint8)
        buffers.append(data)

    subgraphs = model.tables(2)
    if len(subgraphs) != 1:
        raise ConversionError(f"expected one subgraph, found {len(subgraphs)}")
    graph = subgraphs[0]

    tensors = []
    for t in graph.tables(0):
        shape_vec = t.vector(0, N.Int32Flags)
        shape = [] if shape_vec is None else [int(d) for d in shape_vec]
        dtype = t.scalar(1, N.Int8Flags)
        data = None
        raw = buffers[t.scalar(2, N.Uint32Flags)]
        if raw is not None and len(raw):
            if dtype not in _NUMPY_TYPES:
                raise ConversionError(f"tensor {t.string(3)} has unsupported type {dtype}")
            data = np.frombuffer(raw.tobytes(), dtype=np.dtype(_NUMPY_TYPES[dtype]).newbyteorder("<"))
            data = data.astype(_NUMPY_TYPES[dtype]).reshape(shape)
        tensors.append(TfliteTensor(t.string(3), shape, dtype, data))

    operators = []
    for op in graph.tables(3):
        code, custom_code = codes[op.scalar(0, N.Uint32Flags)]
        custom = op.vector(5, N.Uint8Flags)
        operators.append(
            TfliteOperator(
                code,
                custom_code,
                [int(i) for i in op.vector(1, N.Int32Flags)],
                [int(i) for i in op.vector(2, N.Int32Flags)],
                op.table(4),
                None if custom is None else custom.tobytes(),
            )
        )

    return TfliteModel(
        model.string(3),
        tensors,
        operators,
        [int(i) for i in graph.vector(1, N.Int32Flags)],
        [int(i) for i in graph.vector(2, N.Int32Flags)],
    )


# ---------------------------------------------------------------------------------------------
# TFLite graph -> ONNX graph
# ---------------------------------------------------------------------------------------------


def _int8_option(options, slot, default=0):
    return default if options is None else options.scalar(slot, N.Int8Flags, default)


def _int32_option(options, slot, default=0):
    return default if options is None else options.scalar(slot, N.Int32Flags, default)


def _bool_option(options, slot):
    return options is not None and bool(options.scalar(slot, N.BoolFlags, False))


def _onnx_name(tflite_name):
    """TFLite tensor names are path-like; keep them readable but free of separators."""
    return tflite_name.replace("/", "_").replace(";", "_").replace(":", "_")


def convert(model, two_class=False, doc_string=""):
    """Turns a TfliteModel into an onnx.ModelProto."""
    tensors = model.tensors
    builder = OnnxGraphBuilder()

    constants = {i: t.data for i, t in enumerate(tensors) if t.data is not None}
    # DEQUANTIZE of float16 weights: fold to float32 constants. The MediaPipe files list these
    # operators after their users, so fold them all before walking the graph.
    compute_ops = []
    for op in model.operators:
        if op.code == OP_DEQUANTIZE:
            source = constants.get(op.inputs[0])
            if source is None or tensors[op.inputs[0]].dtype != TYPE_FLOAT16:
                raise ConversionError("DEQUANTIZE is supported only on float16 constants")
            constants[op.outputs[0]] = source.astype(np.float32)
        else:
            compute_ops.append(op)

    output_names = [
        "background_person" if two_class else tensors[i].name for i in model.outputs
    ]
    for name in output_names:
        builder.reserve_name(name)

    values = {}  # TFLite tensor index -> ONNX value name (channel-first for rank 4)
    for i in model.inputs:
        t = tensors[i]
        if t.dtype != TYPE_FLOAT32:
            raise ConversionError(f"input {t.name} is not float32")
        values[i] = builder.add_input_nhwc(t.name, t.shape)

    def value(i):
        if i in values:
            return values[i]
        raise ConversionError(f"tensor {tensors[i].name} is used before it is computed")

    def const(i, what):
        if i < 0:
            return None
        if i not in constants:
            raise ConversionError(f"{what} of {tensors[i].name} must be a constant")
        return constants[i]

    def operand(i):
        return constants[i] if i in constants else value(i)

    for op in compute_ops:
        out_index = op.outputs[0]
        out_tensor = tensors[out_index]
        base = _onnx_name(out_tensor.name)
        opt = op.options
        ins = op.inputs

        if op.code == OP_CONV_2D:
            y = builder.conv2d(
                value(ins[0]),
                const(ins[1], "filter"),
                const(ins[2], "bias") if len(ins) > 2 else None,
                strides_hw=(_int32_option(opt, 2, 1), _int32_option(opt, 1, 1)),
                padding=_int8_option(opt, 0),
                dilations_hw=(_int32_option(opt, 5, 1), _int32_option(opt, 4, 1)),
                activation=_int8_option(opt, 3),
                base=base,
            )
        elif op.code == OP_DEPTHWISE_CONV_2D:
            y = builder.depthwise_conv2d(
                value(ins[0]),
                const(ins[1], "filter"),
                const(ins[2], "bias") if len(ins) > 2 else None,
                strides_hw=(_int32_option(opt, 2, 1), _int32_option(opt, 1, 1)),
                padding=_int8_option(opt, 0),
                multiplier=_int32_option(opt, 3, 1),
                dilations_hw=(_int32_option(opt, 6, 1), _int32_option(opt, 5, 1)),
                activation=_int8_option(opt, 4),
                base=base,
            )
        elif op.code == OP_CUSTOM and op.custom_code == TRANSPOSE_CONV_BIAS:
            raw = op.custom_options or b""
            if len(raw) < 12:
                raise ConversionError(f"{TRANSPOSE_CONV_BIAS} needs 12 bytes of options")
            pad_code, stride_w, stride_h = np.frombuffer(raw[:12], "<i4").tolist()
            # The custom options use the C enum: 1 SAME, 2 VALID.
            padding = {1: PADDING_SAME, 2: PADDING_VALID}.get(pad_code)
            if padding is None:
                raise ConversionError(f"{TRANSPOSE_CONV_BIAS}: padding code {pad_code}")
            y = builder.transpose_conv_bias(
                value(ins[0]),
                const(ins[1], "filter"),
                const(ins[2], "bias") if len(ins) > 2 else None,
                strides_hw=(stride_h, stride_w),
                padding=padding,
                base=base,
            )
        elif op.code in (OP_ADD, OP_MUL):
            emit = builder.add if op.code == OP_ADD else builder.mul
            y = emit(operand(ins[0]), operand(ins[1]), activation=_int8_option(opt, 0), base=base)
        elif op.code == OP_RELU:
            y = builder.relu(value(ins[0]), base)
        elif op.code == OP_HARD_SWISH:
            y = builder.hard_swish(value(ins[0]), base)
        elif op.code == OP_LOGISTIC:
            y = builder.logistic(value(ins[0]), base)
        elif op.code == OP_AVERAGE_POOL_2D:
            y = builder.average_pool(
                value(ins[0]),
                (_int32_option(opt, 4), _int32_option(opt, 3)),
                strides_hw=(_int32_option(opt, 2, 1), _int32_option(opt, 1, 1)),
                padding=_int8_option(opt, 0),
                activation=_int8_option(opt, 5),
                base=base,
            )
        elif op.code == OP_MEAN:
            y = builder.mean(value(ins[0]), const(ins[1], "axes").reshape(-1).tolist(),
                             _bool_option(opt, 0), base)
        elif op.code == OP_RESIZE_BILINEAR:
            y = builder.resize_bilinear(
                value(ins[0]),
                const(ins[1], "size").reshape(-1).tolist(),
                align_corners=_bool_option(opt, 2),
                half_pixel_centers=_bool_option(opt, 3),
                base=base,
            )
        else:
            name = op.custom_code if op.code == OP_CUSTOM else f"builtin code {op.code}"
            raise ConversionError(f"unsupported operator {name} (producing {out_tensor.name})")

        expected = list(out_tensor.shape)
        if builder.layouts[y] == "nchw":
            expected = [expected[i] for i in NHWC_TO_NCHW]
        if builder.shapes[y] != expected:
            raise ConversionError(
                f"{out_tensor.name}: computed shape {builder.shapes[y]}, file says {expected}"
            )
        values[out_index] = y

    for i, name in zip(model.outputs, output_names):
        builder.add_output_nhwc(value(i), name, two_class=two_class)
    return builder.make_model("tflite_graph", doc_string)


def convert_file(tflite_path, onnx_path, two_class=False):
    model = read_tflite(tflite_path)
    doc = f"Converted from {os.path.basename(tflite_path)} ({model.description})"
    if two_class:
        doc += "; output channels: 0 background (1 - p), 1 person (p)"
    onnx_model = convert(model, two_class=two_class, doc_string=doc)
    with open(onnx_path, "wb") as f:
        f.write(onnx_model.SerializeToString())
    return onnx_model


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tflite", help="input .tflite file")
    parser.add_argument("onnx", help="output .onnx file")
    parser.add_argument("--two-class", action="store_true",
                        help="output (1 - p, p) on the last axis instead of p")
    args = parser.parse_args(argv)
    try:
        m = convert_file(args.tflite, args.onnx, args.two_class)
    except ConversionError as e:
        print(f"tflite_to_onnx: {e}", file=sys.stderr)
        return 1
    shapes = lambda vs: ", ".join(
        f"{v.name} {[d.dim_value for d in v.type.tensor_type.shape.dim]}" for v in vs)
    print(f"{args.onnx}: {len(m.graph.node)} nodes; inputs {shapes(m.graph.input)}; "
          f"outputs {shapes(m.graph.output)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
