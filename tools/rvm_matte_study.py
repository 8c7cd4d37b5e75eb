#!/usr/bin/python3
"""How Robust Video Matting mattes the astronaut picture at other input sizes, downsample ratios
and numbers of frames than the plug-in's 320 x 192, ratio 0.75, five frames, and how long one run
takes there (ort_run --time, one thread; MediaPipe's run timed the same way at the end).

The shipped file declares a fixed 192 x 320 source, so this converts the same TensorFlow.js model
once more with the source's height and width left open (into a temporary folder), then runs each
case from zero state, feeding each run's states to the next, and compares the matte (0.5 and
above, scaled to 512 x 512) with the traced outline of tests/data/astronaut_person_polygon.json:
the IoU with the whole outline, the IoU away from the helmet the astronaut holds (a disc of
radius 114 around (391, 458)), and the mean matte over the outline's part inside that disc.

    ORT_RUN=BUILD/tools/ort_run /usr/bin/python3 tools/rvm_matte_study.py [--repetitions=N] [H,W,RATIO,FRAMES ...]

Cases given on the command line (e.g. 192,320,0.7,5) replace the list below. With --repetitions=N
every case's last run is timed N more times, each time right after or before MediaPipe's run
timed the same way (the order alternating, the cases in turn, so that a change of the machine's
load falls on both), and the table adds the medians of N: the case's run, MediaPipe's, and the
ratio of the two timed together.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np
import skimage.data
import skimage.transform

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(REPO, "tests", "python"), os.path.join(REPO, "tools")]

import ort_runner  # noqa: E402
from test_person_networks import iou, plugin_input, reference_mask  # noqa: E402
from test_rvm_network import held_helmet  # noqa: E402

STATE_CHANNELS = [16, 20, 40, 64]
# (height, width, ratio, frames); the third is the plug-in's.
CASES = [(192, 320, 1.0, 5), (192, 320, 1.0, 20), (192, 320, 0.75, 5), (192, 320, 0.5, 5),
         (192, 320, 0.25, 5), (144, 256, 1.0, 5), (144, 256, 0.75, 5), (108, 192, 1.0, 5),
         (288, 480, 1.0, 5), (288, 512, 0.5, 5), (192, 192, 1.0, 5), (256, 256, 1.0, 5),
         (320, 320, 1.0, 5), (384, 384, 1.0, 5), (512, 512, 1.0, 5), (512, 512, 0.75, 5),
         (512, 512, 0.5, 5), (512, 512, 0.25, 5), (1024, 1024, 0.5, 5), (1024, 1024, 0.25, 5)]


def convert_open_size(out):
    package = subprocess.run([os.path.join(REPO, "scripts", "fetch-rvm.sh")], check=True, capture_output=True,
                             text=True).stdout.strip().splitlines()[-1]
    args = ["--input", "src=1,3,height,width"]
    args += [a for i, c in enumerate(STATE_CHANNELS, 1) for a in ("--input", f"r{i}i=1,{c},r{i}_height,r{i}_width")]
    args += ["--input", "downsample_ratio=1"]
    args += ["--output", "fgr=1,3,height,width", "--output", "pha=1,1,height,width"]
    args += [a for i, c in enumerate(STATE_CHANNELS, 1) for a in ("--output", f"r{i}o=1,{c},r{i}_height,r{i}_width")]
    subprocess.run([sys.executable, os.path.join(REPO, "tools", "tfjs_to_onnx.py"), os.path.join(package, "rvm.json"),
                    out] + args, check=True, capture_output=True)


def case_run(network, height, width, ratio, frames):
    """The outputs of the case's last run from zero state, its feeds and its time (one thread)."""
    picture = plugin_input(skimage.data.astronaut(), height, width).transpose(0, 3, 1, 2)
    # The graph truncates the scaled size.
    h, w = int(height * ratio), int(width * ratio)
    states = [np.zeros((1, c, -(-h // 2**i), -(-w // 2**i))) for i, c in enumerate(STATE_CHANNELS, 1)]
    for frame in range(frames):
        feeds = [picture] + states + [np.array([ratio])]
        if frame == frames - 1:  # the last run is timed: 20 runs more, on one thread
            outputs, milliseconds = ort_runner.time_model(network, feeds)
        else:
            outputs = ort_runner.run_model(network, feeds)
        states = outputs[2:]
    return outputs, feeds, milliseconds


def matte_figures(matte, outline, helmet):
    matte = skimage.transform.resize(matte, (512, 512), order=1)
    person = matte >= 0.5
    return iou(person, outline), iou(person & ~helmet, outline & ~helmet), float(matte[outline & helmet].mean())


def case_argument(text):
    height, width, ratio, frames = text.split(",")
    return int(height), int(width), float(ratio), int(frames)


def main(argv):
    repetitions = 0
    if argv and argv[0].startswith("--repetitions="):
        repetitions = int(argv[0].split("=", 1)[1])
        argv = argv[1:]
    cases = [case_argument(a) for a in argv] or CASES
    outline, helmet = reference_mask(), held_helmet()
    mediapipe = (os.path.join(REPO, "data", "models", "mediapipe.onnx"), [np.zeros((1, 144, 256, 3))])
    with tempfile.TemporaryDirectory(prefix="rvm_study.") as tmp:
        network = os.path.join(tmp, "rvm_open_size.onnx")
        convert_open_size(network)
        rows = []
        for height, width, ratio, frames in cases:
            outputs, feeds, ms = case_run(network, height, width, ratio, frames)
            rows.append(((height, width, ratio, frames), matte_figures(outputs[1][0, 0], outline, helmet), ms, feeds))
        timed = [[] for _ in rows]
        for repetition in range(repetitions):
            for i, (_, _, _, feeds) in enumerate(rows):
                pair = [(network, feeds), mediapipe]
                if (repetition + i) % 2:
                    pair.reverse()
                times = {path: ort_runner.time_model(path, inputs)[1] for path, inputs in pair}
                timed[i].append((times[network], times[mediapipe[0]]))
        header = "| input (h x w) | ratio | frames | IoU, whole outline | IoU, away from the helmet | " \
                 "mean matte on the helmet | run, 1 thread |"
        if repetitions:
            header += f" run, median of {repetitions} | MediaPipe's, median | ratio to MediaPipe, median |"
        print(header)
        print("|---" * header.count(" | ") + "|---|")
        for ((height, width, ratio, frames), (whole, away, on_helmet), ms, _), pairs in zip(rows, timed):
            line = (f"| {height} x {width} | {ratio:g} | {frames} | {whole:.3f} | {away:.3f} | {on_helmet:.3f} "
                    f"| {ms:.1f} ms |")
            if pairs:
                line += (f" {np.median([p[0] for p in pairs]):.1f} ms | {np.median([p[1] for p in pairs]):.2f} ms "
                         f"| {np.median([p[0] / p[1] for p in pairs]):.1f} × |")
            print(line, flush=True)
        if not repetitions:
            print(f"MediaPipe's run in the same way: {ort_runner.time_model(*mediapipe)[1]:.2f} ms")
    print(f"A matte of exactly the outline without the helmet disc: IoU {iou(outline & ~helmet, outline):.3f}")


if __name__ == "__main__":
    main(sys.argv[1:])
