#!/usr/bin/python3
"""Tiny ONNX networks for the model-adapter tests.

Usage: make_test_networks.py OUTDIR

Writes into OUTDIR/models/ one small network per adapter, each with exactly the
input and output layout its adapter expects and computing a simple function
whose every output value can be predicted, plus a set of deliberately broken
files for the refusal tests, and OUTDIR/models/test_networks.json, a manifest
with the same facts as this text (file, adapter, kind: working, broken or
unloadable, declared names and shapes, function, result through the adapter).
Shapes are written outermost dimension first; -1 is a dimension the network
leaves open (ONNX Runtime reports it as -1). Every network is opset 13, its
inputs and outputs are float32 unless a type follows the shape (and the
manifest then gives it as "type"), and the bytes written are the same on every
run.

The working networks carry the file names the two filters offer, so OUTDIR can
serve as the plug-in's data directory.

Notation: R, G, B are the 8-bit values (0 to 255) of the frame pixel at the same
position after the frame has been resized to the network's input size (feed a
frame of exactly that size and the resize changes nothing). "in[c]" is channel c
of the network's input as the adapter hands it over, "x_R" the red input value.
"mask" and "picture" are the 8-bit results of the inference run (value times
255, rounded to nearest, saturated). Where an adapter min-max normalises, the
result is (v - min) / (max - min) over the whole output; choose test values whose
normalised value times 255 is not close to a half, so rounding is unambiguous.

Working networks
----------------

models/SINet_Softmax_simple.onnx (ModelSINET)
    in: image [1, 3, 320, 320]; out: softmax [1, 2, 320, 320].
    Function: plane 1 = x_R * 16047.8946 / 255 + 102.890434 / 255 and plane 0 = x_G * 16019.4519 / 255 + 111.25247 / 255, which undo the adapter's mean and scale normalisation: plane 1 = R / 255, plane 0 = G / 255.
    Through the adapter: mask = R at every position (plane 0 would give G).

models/mediapipe.onnx (ModelMediaPipe)
    in: input_rgb [1, 24, 40, 3] channel-last; out: segment [1, 24, 40, 2] channel-last.
    Function: channel 1 = in[0] (R / 255 as the adapter hands it over), channel 0 = 1 - in[0].
    Through the adapter: mask = R (channel 0 would give 255 - R).

models/mediapipe_region.onnx (ModelMediaPipe)
    in: input_rgb [1, 24, 40, 3] channel-last; out: segment [1, 24, 40, 2] channel-last.
    Function: lit = min(255 * the largest input value, 1), which is 1 for a frame with any channel at 1 or more and 0 for an all-black one; channel 1 = lit in rows 6 to 17 and columns 10 to 29 (the middle half of the grid each way) and 0 elsewhere, channel 0 = 1 - channel 1.
    Through the adapter: a fixed person rectangle whatever the picture, as long as the frame is not all black: mask = 255 in rows 6 to 17 and columns 10 to 29 and 0 elsewhere; an all-black frame (a read-back that drew nothing) gives 0 everywhere.

models/mediapipe_box8.onnx (ModelMediaPipe)
    in: input_rgb [1, 360, 640, 3] channel-last; out: segment [1, 45, 80, 2] channel-last.
    Function: channel 1 = the mean of in[0] (R / 255) over each block of 8 x 8 input pixels, channel 0 = 1 - channel 1: a 640 x 360 frame whose red channel draws a sharp person mask gives that mask box-filtered down to 80 x 45, as a network of a coarse grid sees it.
    Through the adapter: mask = R averaged over 8 x 8 blocks.

models/selfie_segmentation.onnx (ModelSelfie)
    in: pixels [1, 20, 36, 3] channel-last; out: person [1, 20, 36, 1] channel-last.
    Function: out = in[2] (B / 255 as the adapter hands it over).
    Through the adapter: mask = B min-max normalised over the frame; a frame whose B is the same everywhere gives an all-zero mask.

models/pphumanseg_fp32.onnx (ModelPPHumanSeg)
    in: x [1, 3, 18, 30] channel-first; out: tmp_75 [1, 18, 30, 2] channel-last.
    Function: channel 1 = in[0] (R / 128 - 1 as the adapter hands it over), channel 0 = -in[0], transposed to channel-last.
    Through the adapter: mask = R min-max normalised (channel 0 would give the inverse).

models/rvm_mobilenetv3_fp32.onnx (ModelRVM)
    in: src [-1, 3, -1, -1], r1i [-1, -1, -1, -1], r2i [-1, -1, -1, -1], r3i [-1, -1, -1, -1], r4i [-1, -1, -1, -1], downsample_ratio [1]; out: fgr [-1, 3, -1, -1], pha [-1, 1, -1, -1], r1o [-1, 16, -1, -1], r2o [-1, 20, -1, -1], r3o [-1, 40, -1, -1], r4o [-1, 64, -1, -1].
    Function: each state output = its state input + 1 (r1o = r1i + 1, ... r4o = r4i + 1); s = the smallest element of all four state inputs; pha = clip(src[0] * downsample_ratio + s * 10 / 255, 0, 1); fgr = src * downsample_ratio (not fetched by the adapter).
    Through the adapter (frame squeezed to 320 x 192, ratio 0.75): run n after a session creation sees every state at n - 1, so mask = min(R * 0.75 + 10 * (n - 1), 255); a state buffer that is not carried over in full keeps s at 0 and the mask at R * 0.75; a ratio left at 0 gives mask = 10 * (n - 1) everywhere.

models/tcmonodepth_tcsmallnet_192x320.onnx (ModelTCMonoDepth)
    in: input [1, 3, 192, 320] channel-first; out: depth [1, 1, 192, 320].
    Function: out = min(in[0], 128), in[0] being R unscaled (0 to 255).
    Through the adapter: mask = min(R, 128) min-max normalised; input scaled to 0 to 1 by mistake would skip the clipping at 128 (R values 0, 96, 200 then give 0, 122, 255 instead of 0, 191, 255).

models/bria_rmbg_1_4_qint8.onnx (ModelRMBG)
    in: input [1, 3, 24, 40] channel-first; out: output [1, 1, -1, -1] (computed as [1, 1, 24, 40]).
    Function: out = in[2] (B / 255), passed through a Tile whose repeats (all 1) are computed from the input values, so that shape inference cannot fix the output size and the runtime reports it as [1, 1, -1, -1].
    Through the adapter: output dims become [1, 1, 24, 40] from the input; mask = B. An adapter that leaves them at 1 gets a 1-float output tensor and the run fails (pre-allocated output shape {1,1,1,1}, computed {1,1,24,40}).

models/tbefn_fp32.onnx (ModelTBEFN)
    in: input [1, 3, 24, 40] channel-first; out: enhanced [1, 24, 40, 3] channel-last.
    Function: out channels 0, 1, 2 = in[1], in[2], in[0] (G, B, R over 255), transposed to channel-last; values stay in 0 to 1.
    Through the adapter: picture (R, G, B) = (G, B, R) of the frame when the adapter's TBEFN scaling is the identity; any other scaling shows as that factor on these values.

models/zero_dce_180x320.onnx (ModelZeroDCE)
    in: input [1, 3, 180, 320] channel-first; out: enhanced [180, 320, 3] channel-last, no batch dimension.
    Function: out channels 0, 1, 2 = in[2], in[1], in[0] (B, G, R over 255), batch dropped, transposed to channel-last.
    Through the adapter: picture (R, G, B) = (B, G, R) of the frame.

models/uretinex_net_180x320.onnx (ModelURetinex)
    in: input_low_img [1, 3, 180, 320], ratio [1]; out: enhanced [1, 3, 180, 320], illumination [1, 1, 180, 320].
    Function: enhanced channels 0, 1, 2 = (in[2], in[0], in[1]) * ratio / 5; illumination = the largest of the three input channels (computed, not read by the adapter).
    Through the adapter (ratio 5.0): picture (R, G, B) = (B, R, G) of the frame; a ratio left at 0 gives a black picture.

models/semantic_guided_llie_180x324.onnx (ModelBCHW)
    in: input [1, 3, 180, 324] channel-first; out: output [1, 3, 180, 324] channel-first.
    Function: out = 1 - in, per channel.
    Through the adapter: picture (R, G, B) = (255 - R, 255 - G, 255 - B).

Broken networks and files (refusal tests)
-----------------------------------------

models/broken_output_2d.onnx (Model, ModelBCHW)
    in: input [1, 3, 8, 8]; out: output [1, 3].
    Function: out = mean of each input channel; the output has only two dimensions.
    Through the adapter: shape reading fails and logs input = 4, output = 2; no buffers are made.

models/open_dims.onnx (ModelBCHW)
    in: input [-1, 3, -1, -1]; out: output [-1, 1, -1, -1].
    Function: out = in[0] at whatever size the input has.
    Through the adapter: the open dimensions become 1: buffers of 3 and 1 floats, a 1 x 1 network input, mask = R of the single resized pixel.

models/broken_rvm_three_inputs.onnx (ModelRVM)
    in: src [1, 3, 192, 320], r1i [1, 16, 96, 160], r2i [1, 20, 48, 80]; out: fgr [1, 3, 192, 320], pha [1, 1, 192, 320], r1o [1, 16, 96, 160], r2o [1, 20, 48, 80].
    Function: as the RVM network but with only two recurrent states and no downsample ratio: r1o = r1i + 1, r2o = r2i + 1, pha = src[0], fgr = src.
    Through the adapter: too few inputs (3 of 6) and fetched outputs (3 of 5); must be refused without touching missing buffers.

models/broken_uretinex_one_input.onnx (ModelURetinex)
    in: input_low_img [1, 3, 12, 20]; out: enhanced [1, 3, 12, 20], illumination [1, 1, 12, 20].
    Function: enhanced = in, illumination = the largest of the three input channels; there is no ratio input.
    Through the adapter: no second input to write 5.0 into; must be refused or run without writing past the buffers.

models/uretinex_open_dims.onnx (ModelURetinex)
    in: input_low_img [-1, 3, -1, -1], ratio [1]; out: enhanced [-1, 3, -1, -1], illumination [-1, 1, -1, -1].
    Function: as the URetinex network at whatever size the input has.
    Through the adapter: the open dimensions stay -1 in the shapes (buffer 0 sized 3 floats); ONNX Runtime refuses to make a tensor of shape [-1, 3, -1, -1] ("tried creating tensor with negative value in shape"); must not write past the buffers.

models/broken_sinet_small_output.onnx (ModelSINET)
    in: image [1, 3, 100, 100]; out: softmax [1, 2, 100, 100].
    Function: as the SINet network at 100 x 100: plane 1 = R / 255, plane 0 = G / 255.
    Through the adapter: the output buffer holds 20000 floats, fewer than the 2 x 320 x 320 the adapter reads; must be refused.

models/broken_input_3d.onnx (ModelBCHW)
    in: input [3, 12, 20] (no batch dimension); out: output [1, 3, 12, 20].
    Function: out = in with a batch dimension added.
    Through the adapter: passes the three-dimension check; reading the input size must not go past the three dimensions.

models/output_zero_dim.onnx (ModelBCHW)
    in: input [1, 3, 12, 20]; out: output [1, 3, 0, 20].
    Function: out = the first 0 rows of the input, an empty tensor; ONNX Runtime loads and runs it.
    Through the adapter: the output buffer is sized from the positive dimensions (60 floats); ONNX Runtime accepts a [1, 3, 0, 20] tensor over it and the run writes nothing into it.

models/empty.onnx (any)
    A file of zero bytes; ONNX Runtime refuses to load it.

models/random_bytes.onnx (any)
    4096 bytes from numpy's RandomState seeded with 20240611; ONNX Runtime refuses to load it.

models/broken_one_channel_input.onnx (ModelBCHW)
    in: input [1, 1, 12, 20]; out: output [1, 3, 12, 20].
    Function: out = the single input channel repeated three times.
    Through the adapter: input buffer 0 holds 240 floats while the prepared picture has 720; the buffer must keep its size.

models/broken_uint8_input.onnx (ModelMediaPipe)
    in: input_rgb [1, 24, 40, 3] uint8; out: segment [1, 24, 40, 2].
    Function: as the MediaPipe network on the input cast to float and divided by 255.
    Through the adapter: the session's buffers are float32; must be refused at session creation instead of failing on every frame.

models/broken_int8_input.onnx (ModelSelfie)
    in: pixels [1, 20, 36, 3] int8; out: person [1, 20, 36, 1].
    Function: as the Selfie network on the input cast to float.
    Through the adapter: as broken_uint8_input.onnx.

models/broken_float64_output.onnx (ModelURetinex)
    in: input_low_img [1, 3, 12, 20], ratio [1]; out: enhanced [1, 3, 12, 20], illumination [1, 1, 12, 20] double.
    Function: as the URetinex network at 12 x 20, the illumination cast to float64.
    Through the adapter: URetinex fetches every output, and its second one is not float32; must be refused.

models/mediapipe_int64_extra_output.onnx (ModelMediaPipe)
    in: input_rgb [1, 24, 40, 3]; out: segment [1, 24, 40, 2], count [1] int64.
    Function: as the MediaPipe network, and count = the number of input values (2880) as an int64.
    Through the adapter: mask = R; the int64 output is not fetched, so the network is accepted.

models/broken_selfie_rank3_output.onnx (ModelSelfie)
    in: pixels [1, 20, 36, 3]; out: person [1, 20, 36].
    Function: out = in[2] without the channel dimension.
    Through the adapter: the mask is read as [batch, height, width, 1]; must be refused.

models/broken_selfie_three_channels.onnx (ModelSelfie)
    in: pixels [1, 20, 36, 3]; out: person [1, 20, 36, 3].
    Function: out = in.
    Through the adapter: a three-channel mask; must be refused.

models/broken_rvm_three_channel_matte.onnx (ModelRVM)
    in: src [-1, 3, -1, -1], r1i [-1, -1, -1, -1], r2i [-1, -1, -1, -1], r3i [-1, -1, -1, -1], r4i [-1, -1, -1, -1], downsample_ratio [1]; out: fgr [-1, 3, -1, -1], pha [-1, 3, -1, -1], r1o [-1, 16, -1, -1], r2o [-1, 20, -1, -1], r3o [-1, 40, -1, -1], r4o [-1, 64, -1, -1].
    Function: as the RVM network, with the matte computed on all three source channels.
    Through the adapter: a three-channel matte; must be refused.

models/huge_input.onnx (ModelMediaPipe)
    in: input_rgb [1, 12000, 12000, 3]; out: segment [1, 24, 40, 2].
    Function: as the MediaPipe network on the top left 40 x 24 pixels of the input.
    Through the adapter: an input buffer of 432,000,000 floats (1.7 GB); must be refused before any buffer is made.

models/huge_output.onnx (ModelMediaPipe)
    in: input_rgb [1, 24, 40, 3]; out: segment [1, 12000, 12000, 2].
    Function: segment = the largest input value everywhere.
    Through the adapter: an output buffer of 288,000,000 floats (1.2 GB); must be refused before any buffer is made.

models/huge_uretinex.onnx (ModelURetinex)
    in: input_low_img [1, 3, 4096, 4096], ratio [1]; out: enhanced [1, 3, 4096, 4096], illumination [1, 3, 4096, 4096].
    Function: enhanced = in * ratio / 5, illumination = in.
    Through the adapter: each buffer holds 50,331,648 floats, within the bound of one tensor, but the three together exceed the bound of a session; must be refused before any buffer is made.
"""

import json
import os
import re
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 7  # the IR version that goes with opset 13
RANDOM_SEED = 20240611
RANDOM_SIZE = 4096

# Per-channel mean and scale with which the SINet adapter normalises its input
# (red, green, blue); the test network undoes them to hand back the frame values.
SINET_MEAN = (102.890434, 111.25247, 126.91212)
SINET_SCALE = (16047.8946, 16019.4519, 16920.704775)


class GraphBuilder:
    """Collects nodes, constants and declared inputs/outputs of one graph.

    Intermediate tensors and constants get numbered names so the same
    construction always yields the same bytes.
    """

    def __init__(self, name):
        self.name = name
        self.inputs = []
        self.outputs = []
        self.nodes = []
        self.initializers = []
        self.counter = 0

    def _fresh(self, stem):
        self.counter += 1
        return f"{stem}_{self.counter}"

    @staticmethod
    def _value_info(name, shape, elem_type):
        # Strings are open dimensions (ONNX dim_param, reported as -1 by the runtime).
        return helper.make_tensor_value_info(name, elem_type, shape)

    def input(self, name, shape, elem_type=TensorProto.FLOAT):
        self.inputs.append((name, shape, elem_type))
        return name

    def output(self, name, shape, elem_type=TensorProto.FLOAT):
        self.outputs.append((name, shape, elem_type))
        return name

    def const(self, values, dtype=np.float32):
        array = np.asarray(values, dtype=dtype)
        name = self._fresh("const")
        self.initializers.append(numpy_helper.from_array(array, name))
        return name

    def op(self, op_type, inputs, output=None, **attrs):
        output = output or self._fresh(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [output], **attrs))
        return output

    def channel(self, tensor, axis, index, output=None):
        """Slice index:index+1 along axis (keeps the dimension)."""
        return self.op(
            "Slice",
            [
                tensor,
                self.const([index], np.int64),
                self.const([index + 1], np.int64),
                self.const([axis], np.int64),
            ],
            output,
        )

    def model(self):
        graph = helper.make_graph(
            self.nodes,
            self.name,
            [self._value_info(*tensor) for tensor in self.inputs],
            [self._value_info(*tensor) for tensor in self.outputs],
            initializer=self.initializers,
        )
        model = helper.make_model(
            graph,
            producer_name="sorrelcut-test-networks",
            opset_imports=[helper.make_opsetid("", OPSET)],
        )
        model.ir_version = IR_VERSION
        return model


# ---------------------------------------------------------------------------
# Working networks


def sinet_planes(g, image):
    """Planes (G / 255, R / 255) from SINet-normalised channel-first input."""
    planes = []
    for c in (1, 0):  # plane 0 from green, plane 1 from red
        x = g.channel(image, 1, c)
        scaled = g.op("Mul", [x, g.const(SINET_SCALE[c] / 255.0)])
        planes.append(g.op("Add", [scaled, g.const(SINET_MEAN[c] / 255.0)]))
    return planes


def build_sinet(size=320, name="sinet"):
    g = GraphBuilder(name)
    image = g.input("image", [1, 3, size, size])
    g.op("Concat", sinet_planes(g, image), g.output("softmax", [1, 2, size, size]), axis=1)
    return g.model()


def build_mediapipe():
    g = GraphBuilder("mediapipe")
    x = g.input("input_rgb", [1, 24, 40, 3])
    red = g.channel(x, 3, 0)
    back = g.op("Sub", [g.const(1.0), red])
    g.op("Concat", [back, red], g.output("segment", [1, 24, 40, 2]), axis=3)
    return g.model()


REGION_ROWS = (6, 18)
REGION_COLUMNS = (10, 30)


def build_mediapipe_region():
    g = GraphBuilder("mediapipe_region")
    x = g.input("input_rgb", [1, 24, 40, 3])
    brightest = g.op("ReduceMax", [x], keepdims=0)
    lit = g.op("Min", [g.op("Mul", [brightest, g.const(255.0)]), g.const(1.0)])
    region = np.zeros((1, 24, 40, 1), np.float32)
    region[:, REGION_ROWS[0] : REGION_ROWS[1], REGION_COLUMNS[0] : REGION_COLUMNS[1], :] = 1.0
    person = g.op("Mul", [g.const(region), lit])
    back = g.op("Sub", [g.const(1.0), person])
    g.op("Concat", [back, person], g.output("segment", [1, 24, 40, 2]), axis=3)
    return g.model()


def build_mediapipe_box8():
    g = GraphBuilder("mediapipe_box8")
    x = g.input("input_rgb", [1, 360, 640, 3])
    red = g.op("Transpose", [g.channel(x, 3, 0)], perm=[0, 3, 1, 2])
    pooled = g.op("AveragePool", [red], kernel_shape=[8, 8], strides=[8, 8])
    person = g.op("Transpose", [pooled], perm=[0, 2, 3, 1])
    back = g.op("Sub", [g.const(1.0), person])
    g.op("Concat", [back, person], g.output("segment", [1, 45, 80, 2]), axis=3)
    return g.model()


def build_selfie():
    g = GraphBuilder("selfie")
    x = g.input("pixels", [1, 20, 36, 3])
    g.channel(x, 3, 2, g.output("person", [1, 20, 36, 1]))
    return g.model()


def build_pphumanseg():
    g = GraphBuilder("pphumanseg")
    x = g.input("x", [1, 3, 18, 30])
    red = g.channel(x, 1, 0)
    background = g.op("Neg", [red])
    planes = g.op("Concat", [background, red], axis=1)
    g.op("Transpose", [planes], g.output("tmp_75", [1, 18, 30, 2]), perm=[0, 2, 3, 1])
    return g.model()


RVM_STATES = (("r1", 16), ("r2", 20), ("r3", 40), ("r4", 64))


def build_rvm(matte_channels=1, name="rvm"):
    g = GraphBuilder(name)
    src = g.input("src", ["batch", 3, "height", "width"])
    states = [g.input(f"{n}i", ["batch", "channels", "height", "width"]) for n, _ in RVM_STATES]
    ratio = g.input("downsample_ratio", [1])
    g.output("fgr", ["batch", 3, "height", "width"])
    g.output("pha", ["batch", matte_channels, "height", "width"])
    for n, channels in RVM_STATES:
        g.output(f"{n}o", ["batch", channels, "height", "width"])

    g.op("Mul", [src, ratio], "fgr")
    smallest = g.op("Min", [g.op("ReduceMin", [s], keepdims=0) for s in states])
    state_term = g.op("Mul", [smallest, g.const(10.0 / 255.0)])
    picture = g.channel(src, 1, 0) if matte_channels == 1 else src
    matte = g.op("Add", [g.op("Mul", [picture, ratio]), state_term])
    g.op("Clip", [matte, g.const(0.0), g.const(1.0)], "pha")
    one = g.const(1.0)
    for (n, _), s in zip(RVM_STATES, states):
        g.op("Add", [s, one], f"{n}o")
    return g.model()


def build_tcmonodepth():
    g = GraphBuilder("tcmonodepth")
    x = g.input("input", [1, 3, 192, 320])
    red = g.channel(x, 1, 0)
    g.op("Min", [red, g.const(128.0)], g.output("depth", [1, 1, 192, 320]))
    return g.model()


def build_rmbg():
    g = GraphBuilder("rmbg")
    x = g.input("input", [1, 3, 24, 40])
    # The adapter shifts the picture by RMBG's mean of 0.5 (x / 255 - 0.5); the network
    # adds it back, so its mask is the blue channel only when the shift was made.
    blue = g.op("Add", [g.channel(x, 1, 2), g.const(0.5)])
    # Tile by repeats of 1 computed from the input's values: the output stays
    # [1, 1, 24, 40], but shape inference cannot know its size, so the runtime
    # reports the output's height and width as open, as the real network does.
    zero = g.op("Mul", [g.op("ReduceMin", [x], keepdims=0), g.const(0.0)])
    ones = g.op("Expand", [g.op("Add", [zero, g.const(1.0)]), g.const([4], np.int64)])
    repeats = g.op("Cast", [ones], to=TensorProto.INT64)
    g.op("Tile", [blue, repeats], g.output("output", [1, 1, "height", "width"]))
    return g.model()


def gather_channels(g, x, order):
    return g.op("Gather", [x, g.const(order, np.int64)], axis=1)


def build_tbefn():
    g = GraphBuilder("tbefn")
    x = g.input("input", [1, 3, 24, 40])
    rotated = gather_channels(g, x, [1, 2, 0])
    g.op("Transpose", [rotated], g.output("enhanced", [1, 24, 40, 3]), perm=[0, 2, 3, 1])
    return g.model()


def build_zerodce():
    g = GraphBuilder("zerodce")
    x = g.input("input", [1, 3, 180, 320])
    reversed_ = gather_channels(g, x, [2, 1, 0])
    planar = g.op("Squeeze", [reversed_, g.const([0], np.int64)])
    g.op("Transpose", [planar], g.output("enhanced", [180, 320, 3]), perm=[1, 2, 0])
    return g.model()


def build_uretinex(shape=(1, 3, 180, 320), with_ratio=True, name="uretinex", illumination=None):
    g = GraphBuilder(name)
    b, c, h, w = shape
    x = g.input("input_low_img", [b, c, h, w])
    if with_ratio:
        ratio = g.input("ratio", [1])
        gain = g.op("Div", [ratio, g.const(5.0)])
        g.op("Mul", [gather_channels(g, x, [2, 0, 1]), gain], g.output("enhanced", [b, 3, h, w]))
    else:
        g.op("Identity", [x], g.output("enhanced", [b, 3, h, w]))
    if illumination == "float64":
        brightest = g.op("ReduceMax", [x], axes=[1], keepdims=1)
        g.op("Cast", [brightest], g.output("illumination", [b, 1, h, w], TensorProto.DOUBLE),
             to=TensorProto.DOUBLE)
    elif illumination == "copy":
        g.op("Identity", [x], g.output("illumination", [b, 3, h, w]))
    else:
        g.op("ReduceMax", [x], g.output("illumination", [b, 1, h, w]), axes=[1], keepdims=1)
    return g.model()


def build_sgllie():
    g = GraphBuilder("sgllie")
    x = g.input("input", [1, 3, 180, 324])
    g.op("Sub", [g.const(1.0), x], g.output("output", [1, 3, 180, 324]))
    return g.model()


# ---------------------------------------------------------------------------
# Broken networks


def build_output_2d():
    g = GraphBuilder("output_2d")
    x = g.input("input", [1, 3, 8, 8])
    g.op("ReduceMean", [x], g.output("output", [1, 3]), axes=[2, 3], keepdims=0)
    return g.model()


def build_open_dims():
    g = GraphBuilder("open_dims")
    x = g.input("input", ["batch", 3, "height", "width"])
    g.channel(x, 1, 0, g.output("output", ["batch", 1, "height", "width"]))
    return g.model()


def build_rvm_three_inputs():
    g = GraphBuilder("rvm_three_inputs")
    src = g.input("src", [1, 3, 192, 320])
    r1 = g.input("r1i", [1, 16, 96, 160])
    r2 = g.input("r2i", [1, 20, 48, 80])
    g.output("fgr", [1, 3, 192, 320])
    g.output("pha", [1, 1, 192, 320])
    g.output("r1o", [1, 16, 96, 160])
    g.output("r2o", [1, 20, 48, 80])
    g.op("Identity", [src], "fgr")
    g.channel(src, 1, 0, "pha")
    one = g.const(1.0)
    g.op("Add", [r1, one], "r1o")
    g.op("Add", [r2, one], "r2o")
    return g.model()


def build_input_3d():
    g = GraphBuilder("input_3d")
    x = g.input("input", [3, 12, 20])
    g.op("Unsqueeze", [x, g.const([0], np.int64)], g.output("output", [1, 3, 12, 20]))
    return g.model()


def build_output_zero_dim():
    g = GraphBuilder("output_zero_dim")
    x = g.input("input", [1, 3, 12, 20])
    g.op(
        "Slice",
        [x, g.const([0], np.int64), g.const([0], np.int64), g.const([2], np.int64)],
        g.output("output", [1, 3, 0, 20]),
    )
    return g.model()


def build_one_channel_input():
    g = GraphBuilder("one_channel_input")
    x = g.input("input", [1, 1, 12, 20])
    g.op("Concat", [x, x, x], g.output("output", [1, 3, 12, 20]), axis=1)
    return g.model()


def mediapipe_planes(g, rgb):
    """Concat (1 - R, R) of a channel-last float picture as the MediaPipe output."""
    red = g.channel(rgb, 3, 0)
    back = g.op("Sub", [g.const(1.0), red])
    return back, red


def build_typed_input(name, input_name, shape, elem_type, scale, selfie):
    g = GraphBuilder(name)
    x = g.input(input_name, shape, elem_type)
    values = g.op("Mul", [g.op("Cast", [x], to=TensorProto.FLOAT), g.const(scale)])
    b, h, w, _ = shape
    if selfie:
        g.channel(values, 3, 2, g.output("person", [b, h, w, 1]))
    else:
        g.op("Concat", list(mediapipe_planes(g, values)), g.output("segment", [b, h, w, 2]), axis=3)
    return g.model()


def build_mediapipe_extra_output():
    g = GraphBuilder("mediapipe_extra_output")
    x = g.input("input_rgb", [1, 24, 40, 3])
    g.op("Concat", list(mediapipe_planes(g, x)), g.output("segment", [1, 24, 40, 2]), axis=3)
    size = g.op("Size", [x])
    g.op("Reshape", [size, g.const([1], np.int64)], g.output("count", [1], TensorProto.INT64))
    return g.model()


def build_selfie_rank3_output():
    g = GraphBuilder("selfie_rank3_output")
    x = g.input("pixels", [1, 20, 36, 3])
    blue = g.channel(x, 3, 2)
    g.op("Squeeze", [blue, g.const([3], np.int64)], g.output("person", [1, 20, 36]))
    return g.model()


def build_selfie_three_channels():
    g = GraphBuilder("selfie_three_channels")
    x = g.input("pixels", [1, 20, 36, 3])
    g.op("Identity", [x], g.output("person", [1, 20, 36, 3]))
    return g.model()


def build_huge_input():
    g = GraphBuilder("huge_input")
    x = g.input("input_rgb", [1, 12000, 12000, 3])
    corner = g.op(
        "Slice", [x, g.const([0, 0], np.int64), g.const([24, 40], np.int64), g.const([1, 2], np.int64)]
    )
    g.op("Concat", list(mediapipe_planes(g, corner)), g.output("segment", [1, 24, 40, 2]), axis=3)
    return g.model()


def build_huge_output():
    g = GraphBuilder("huge_output")
    x = g.input("input_rgb", [1, 24, 40, 3])
    brightest = g.op("ReduceMax", [x], keepdims=0)
    g.op(
        "Expand",
        [brightest, g.const([1, 12000, 12000, 2], np.int64)],
        g.output("segment", [1, 12000, 12000, 2]),
    )
    return g.model()


def random_bytes():
    return np.random.RandomState(RANDOM_SEED).bytes(RANDOM_SIZE)


# ---------------------------------------------------------------------------
# Catalogue: file, adapter, builder (a ModelProto factory or a bytes factory),
# and the function / adapter-side expectation exactly as the docstring says.

NETWORKS = [
    ("SINet_Softmax_simple.onnx", "ModelSINET", "working", build_sinet),
    ("mediapipe.onnx", "ModelMediaPipe", "working", build_mediapipe),
    ("mediapipe_region.onnx", "ModelMediaPipe", "working", build_mediapipe_region),
    ("mediapipe_box8.onnx", "ModelMediaPipe", "working", build_mediapipe_box8),
    ("selfie_segmentation.onnx", "ModelSelfie", "working", build_selfie),
    ("pphumanseg_fp32.onnx", "ModelPPHumanSeg", "working", build_pphumanseg),
    ("rvm_mobilenetv3_fp32.onnx", "ModelRVM", "working", build_rvm),
    ("tcmonodepth_tcsmallnet_192x320.onnx", "ModelTCMonoDepth", "working", build_tcmonodepth),
    ("bria_rmbg_1_4_qint8.onnx", "ModelRMBG", "working", build_rmbg),
    ("tbefn_fp32.onnx", "ModelTBEFN", "working", build_tbefn),
    ("zero_dce_180x320.onnx", "ModelZeroDCE", "working", build_zerodce),
    ("uretinex_net_180x320.onnx", "ModelURetinex", "working", build_uretinex),
    ("semantic_guided_llie_180x324.onnx", "ModelBCHW", "working", build_sgllie),
    ("broken_output_2d.onnx", "Model, ModelBCHW", "broken", build_output_2d),
    ("open_dims.onnx", "ModelBCHW", "broken", build_open_dims),
    ("broken_rvm_three_inputs.onnx", "ModelRVM", "broken", build_rvm_three_inputs),
    (
        "broken_uretinex_one_input.onnx",
        "ModelURetinex",
        "broken",
        lambda: build_uretinex((1, 3, 12, 20), False, "uretinex_one_input"),
    ),
    (
        "uretinex_open_dims.onnx",
        "ModelURetinex",
        "broken",
        lambda: build_uretinex(("batch", 3, "height", "width"), True, "uretinex_open_dims"),
    ),
    (
        "broken_sinet_small_output.onnx",
        "ModelSINET",
        "broken",
        lambda: build_sinet(100, "sinet_small_output"),
    ),
    ("broken_input_3d.onnx", "ModelBCHW", "broken", build_input_3d),
    ("output_zero_dim.onnx", "ModelBCHW", "broken", build_output_zero_dim),
    ("empty.onnx", "any", "unloadable", lambda: b""),
    ("random_bytes.onnx", "any", "unloadable", random_bytes),
    ("broken_one_channel_input.onnx", "ModelBCHW", "broken", build_one_channel_input),
    (
        "broken_uint8_input.onnx",
        "ModelMediaPipe",
        "broken",
        lambda: build_typed_input(
            "uint8_input", "input_rgb", [1, 24, 40, 3], TensorProto.UINT8, 1.0 / 255.0, False
        ),
    ),
    (
        "broken_int8_input.onnx",
        "ModelSelfie",
        "broken",
        lambda: build_typed_input("int8_input", "pixels", [1, 20, 36, 3], TensorProto.INT8, 1.0, True),
    ),
    (
        "broken_float64_output.onnx",
        "ModelURetinex",
        "broken",
        lambda: build_uretinex((1, 3, 12, 20), True, "float64_output", "float64"),
    ),
    (
        "mediapipe_int64_extra_output.onnx",
        "ModelMediaPipe",
        "working",
        build_mediapipe_extra_output,
    ),
    ("broken_selfie_rank3_output.onnx", "ModelSelfie", "broken", build_selfie_rank3_output),
    ("broken_selfie_three_channels.onnx", "ModelSelfie", "broken", build_selfie_three_channels),
    (
        "broken_rvm_three_channel_matte.onnx",
        "ModelRVM",
        "broken",
        lambda: build_rvm(3, "rvm_three_channel_matte"),
    ),
    ("huge_input.onnx", "ModelMediaPipe", "broken", build_huge_input),
    ("huge_output.onnx", "ModelMediaPipe", "broken", build_huge_output),
    (
        "huge_uretinex.onnx",
        "ModelURetinex",
        "broken",
        lambda: build_uretinex((1, 3, 4096, 4096), True, "huge_uretinex", "copy"),
    ),
]


def docstring_entries():
    """Parse the per-file paragraphs of the module docstring into a dict."""
    entries = {}
    blocks = re.split(r"\n(?=models/)", __doc__)
    for block in blocks[1:]:
        head, _, body = block.partition("\n")
        match = re.match(r"models/(\S+) \((.*)\)$", head.strip())
        lines = [" ".join(line.split()) for line in body.strip().split("\n")]
        # Drop the section headings that follow the last paragraph of a section.
        lines = [line for line in lines if line and not re.fullmatch(r"-+|[A-Z][a-z ()]+", line)]
        entry = {"adapter": match.group(2), "text": lines}
        for line in lines:
            if line.startswith("Function: "):
                entry["function"] = line[len("Function: ") :]
            elif line.startswith("Through the adapter: "):
                entry["through_adapter"] = line[len("Through the adapter: ") :]
            elif line.startswith("Through the adapter "):
                entry["through_adapter"] = line  # keeps its parenthesised condition
        entries[match.group(1)] = entry
    return entries


def shape_list(value_info):
    dims = value_info.type.tensor_type.shape.dim
    return [d.dim_value if d.HasField("dim_value") else -1 for d in dims]


def tensor_entry(value_info):
    entry = {"name": value_info.name, "shape": shape_list(value_info)}
    elem_type = value_info.type.tensor_type.elem_type
    if elem_type != TensorProto.FLOAT:
        entry["type"] = TensorProto.DataType.Name(elem_type).lower()
    return entry


def manifest_entry(file_name, adapter, kind, model, doc):
    entry = {"file": "models/" + file_name, "adapter": adapter, "kind": kind}
    if model is not None:
        entry["opset"] = OPSET
        entry["inputs"] = [tensor_entry(v) for v in model.graph.input]
        entry["outputs"] = [tensor_entry(v) for v in model.graph.output]
        declared = "in: %s; out: %s" % (
            ", ".join(f"{i['name']} {i['shape']}" for i in entry["inputs"]),
            ", ".join(f"{o['name']} {o['shape']}" for o in entry["outputs"]),
        )
        # The docstring's "in:/out:" line must name the same tensors and shapes.
        doc_line = doc["text"][0]
        for tensor in entry["inputs"] + entry["outputs"]:
            needle = f"{tensor['name']} {tensor['shape']}"
            if needle not in doc_line:
                raise SystemExit(f"{file_name}: docstring misses '{needle}' ({declared})")
        entry["function"] = doc["function"]
        entry["through_adapter"] = doc["through_adapter"]
    else:
        entry["description"] = " ".join(doc["text"])
    if doc["adapter"] != adapter:
        raise SystemExit(f"{file_name}: docstring names adapter {doc['adapter']}, table {adapter}")
    return entry


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_test_networks.py OUTDIR\n")
        return 2
    models_dir = os.path.join(argv[1], "models")
    os.makedirs(models_dir, exist_ok=True)
    docs = docstring_entries()
    if sorted(docs) != sorted(n[0] for n in NETWORKS):
        raise SystemExit("docstring and network table list different files")

    manifest = []
    for file_name, adapter, kind, build in NETWORKS:
        product = build()
        if isinstance(product, bytes):
            model, data = None, product
        else:
            model = product
            onnx.checker.check_model(model)
            data = model.SerializeToString(deterministic=True)
        with open(os.path.join(models_dir, file_name), "wb") as f:
            f.write(data)
        manifest.append(manifest_entry(file_name, adapter, kind, model, docs[file_name]))

    text = json.dumps({"networks": manifest}, indent=2)
    # Keep each shape on one line.
    text = re.sub(r"\[\s+(-?\d+(?:,\s+-?\d+)*)\s+\]", lambda m: "[" + re.sub(r"\s+", " ", m.group(1)) + "]", text)
    with open(os.path.join(models_dir, "test_networks.json"), "w") as f:
        f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
