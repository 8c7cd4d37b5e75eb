"""Runs an ONNX network as a PyTorch function, so that a training loss can look through a shipped
network (tools/train_sgllie.py uses the MediaPipe person segmentation this way) with gradients
flowing back to the picture.

Only the operators of the shipped MediaPipe networks are known, each with the attributes those
files use; anything else raises NotImplementedError instead of guessing. The weights are frozen
(plain tensors, not parameters).
"""

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import numpy_helper


def _attributes(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _pad(x, pads):
    """Zero padding by ONNX pads [top, left, bottom, right] (TensorFlow's SAME padding puts the
    larger half after)."""
    top, left, bottom, right = pads
    if not any(pads):
        return x
    return F.pad(x, (left, right, top, bottom))


class OnnxFunction:
    def __init__(self, path):
        model = onnx.load(path)
        self.graph = model.graph
        self.constants = {t.name: torch.from_numpy(numpy_helper.to_array(t).copy())
                          for t in self.graph.initializer}
        self.input_names = [i.name for i in self.graph.input if i.name not in self.constants]
        self.output_names = [o.name for o in self.graph.output]

    def __call__(self, *inputs):
        values = dict(self.constants)
        values.update(zip(self.input_names, inputs))
        for node in self.graph.node:
            args = [values[name] if name else None for name in node.input]
            result = self._run(node, args)
            for name, value in zip(node.output, result if isinstance(result, tuple) else
                                   (result,)):
                values[name] = value
        outputs = [values[name] for name in self.output_names]
        return outputs[0] if len(outputs) == 1 else tuple(outputs)

    def _run(self, node, args):
        op = node.op_type
        attrs = _attributes(node)
        if op == "Conv":
            return F.conv2d(_pad(args[0], attrs.get("pads", (0, 0, 0, 0))), args[1],
                            args[2] if len(args) > 2 else None,
                            stride=tuple(attrs.get("strides", (1, 1))),
                            dilation=tuple(attrs.get("dilations", (1, 1))),
                            groups=attrs.get("group", 1))
        if op == "ConvTranspose":
            if any(attrs.get("pads", (0, 0, 0, 0))) or any(attrs.get("output_padding", (0, 0))):
                raise NotImplementedError("padded ConvTranspose")
            return F.conv_transpose2d(args[0], args[1], args[2] if len(args) > 2 else None,
                                      stride=tuple(attrs.get("strides", (1, 1))),
                                      groups=attrs.get("group", 1))
        if op == "Relu":
            return F.relu(args[0])
        if op == "Sigmoid":
            return torch.sigmoid(args[0])
        if op == "HardSwish":
            return F.hardswish(args[0])
        if op == "Add":
            return args[0] + args[1]
        if op == "Sub":
            return args[0] - args[1]
        if op == "Mul":
            return args[0] * args[1]
        if op in ("ReduceMean", "GlobalAveragePool"):
            axes = attrs.get("axes", [2, 3])
            return args[0].mean(dim=tuple(axes), keepdim=bool(attrs.get("keepdims", 1)))
        if op == "Transpose":
            return args[0].permute(*attrs["perm"])
        if op == "Concat":
            return torch.cat(args, dim=attrs["axis"])
        if op == "Resize":
            mode = attrs.get("mode", b"nearest")
            coordinates = attrs.get("coordinate_transformation_mode", b"half_pixel")
            if mode != b"linear" or coordinates != b"half_pixel" or args[3] is None:
                raise NotImplementedError("Resize other than linear, half_pixel, by sizes")
            sizes = [int(v) for v in np.asarray(args[3])]
            return F.interpolate(args[0], size=tuple(sizes[2:]), mode="bilinear",
                                 align_corners=False)
        raise NotImplementedError("operator %s" % op)
