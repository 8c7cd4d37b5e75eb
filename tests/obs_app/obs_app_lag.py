#!/usr/bin/python3
"""Lagged frames of the real OBS Studio application with each shipped network in its filter,
against the same scene without our filters. measure_obs_lag.sh runs OBS between the steps.

    obs_app_lag.py prepare WORKDIR BUILD_DATA_MODELS   # prints the run names, one a line
    obs_app_lag.py report WORKDIR                      # prints the table, exits 1 on a miss

`prepare` makes a 1280 x 720, 30 fps lossless video of the astronaut photograph moving sideways
(25 s, looped by OBS's media source) and, per run, an OBS configuration whose one scene plays it:
"Baseline" without filters, and one run per shipped network with our filter on the media source
(1 inference thread, the network beside the video, the similarity skip off so the network runs
all the time). The runs alternate with baseline runs. `report` reads from each run's OBS log
"Number of lagged frames due to rendering lag/stalls" and checks that ours is at most the mean
baseline's share + 1 percentage point, and that the filtered picture still follows the video:
the horizontal centre of the picture's non-black pixels moves, between two frames 6 s apart in
the recording, as far as the photograph moves in the video (within 15 %).
"""

import json
import os
import re
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import obs_app_check as base  # noqa: E402  (global.ini, paths, decoding)

WIDTH, HEIGHT, FPS = 1280, 720, 30
VIDEO_SECONDS = 25
PHOTO_SIZE = 560  # the photograph's side in the video
START_X, SPEED = 40, 24  # pixels, pixels per second: 40 to 640 over the video
SAMPLE_AT = (6.0, 12.0)  # seconds into the recording
LAG_MARGIN = 1.0  # percentage points over the baseline
FOLLOW_TOLERANCE = 0.15

NETWORKS = [  # (name, filter, model file)
    ("mediapipe", "sorrelcut_segmentation_filter", "models/mediapipe.onnx"),
    ("selfie_segmentation", "sorrelcut_segmentation_filter", "models/selfie_segmentation.onnx"),
    ("rvm_mobilenetv3", "sorrelcut_segmentation_filter", "models/rvm_mobilenetv3_fp32.onnx"),
    ("tbefn", "sorrelcut_enhance_filter", "models/tbefn_fp32.onnx"),
    ("uretinex", "sorrelcut_enhance_filter", "models/uretinex_net_180x320.onnx"),
    ("sgllie", "sorrelcut_enhance_filter", "models/semantic_guided_llie_180x324.onnx"),
    ("zero_dce", "sorrelcut_enhance_filter", "models/zero_dce_180x320.onnx"),
]


def video_path(workdir):
    return os.path.join(workdir, "moving_astronaut.mkv")


def make_video(workdir):
    # The photograph scaled to PHOTO_SIZE, on black, its left edge at START_X + SPEED * t.
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         f"color=c=black:s={WIDTH}x{HEIGHT}:r={FPS}:d={VIDEO_SECONDS}",
         "-i", base.PHOTOGRAPH, "-filter_complex",
         f"[1:v]scale={PHOTO_SIZE}:{PHOTO_SIZE}[p];"
         f"[0:v][p]overlay=x='{START_X}+{SPEED}*t':y={(HEIGHT - PHOTO_SIZE) // 2}:format=auto",
         "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", "-r", str(FPS),
         video_path(workdir)],
        check=True)


def profile_ini(recordings):
    return (
        f"[General]\nName={base.PROFILE}\n"
        "\n[Output]\nMode=Simple\n"
        f"\n[SimpleOutput]\nFilePath={recordings}\n"
        "RecQuality=Stream\nRecEncoder=x264\nRecFormat=mkv\nVBitrate=2500\n"
        "Preset=veryfast\n"
        f"\n[Video]\nBaseCX={WIDTH}\nBaseCY={HEIGHT}\nOutputCX={WIDTH}\nOutputCY={HEIGHT}\n"
        f"FPSType=1\nFPSInt={FPS}\nColorFormat=I444\nColorSpace=709\nColorRange=Full\n"
        "ScaleType=bicubic\n"
    )


def collection(video, network):
    media = {"id": "ffmpeg_source", "versioned_id": "ffmpeg_source", "name": "video",
             "settings": {"local_file": video, "looping": True, "is_local_file": True,
                          "hw_decode": False, "restart_on_activate": True},
             "filters": []}
    if network:
        name, filter_id, model = network
        media["filters"].append({
            "id": filter_id, "versioned_id": filter_id, "name": "Sorrelcut " + name,
            "settings": {"model_select": model, "numThreads": 1, "async_inference": True,
                         "enable_image_similarity": False}})
    item = {"name": "video", "id": 1, "visible": True, "locked": False,
            "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
            "align": 5, "bounds_type": 0, "bounds": {"x": 0.0, "y": 0.0}, "bounds_align": 0,
            "crop_left": 0, "crop_top": 0, "crop_right": 0, "crop_bottom": 0}
    scene = {"id": "scene", "versioned_id": "scene", "name": "Scene",
             "settings": {"id_counter": 1, "custom_size": False, "items": [item]}}
    return {"name": base.COLLECTION, "current_scene": "Scene", "current_program_scene": "Scene",
            "scene_order": [{"name": "Scene"}], "sources": [media, scene], "groups": [],
            "transitions": [], "current_transition": "Fade", "transition_duration": 300}


def prepare(workdir, models):
    make_video(workdir)
    installed = [n for n in NETWORKS if os.path.isfile(os.path.join(models, n[2][len("models/"):]))]
    runs = []
    for i, network in enumerate(installed):
        runs.append((f"baseline-{i + 1}", None))
        runs.append((network[0], network))
    runs.append((f"baseline-{len(installed) + 1}", None))
    for run, network in runs:
        config = base.config_dir(workdir, run)
        recordings = os.path.join(base.scene_dir(workdir, run), "recordings")
        os.makedirs(recordings, exist_ok=True)
        base.write(os.path.join(config, "global.ini"), base.global_ini())
        base.write(os.path.join(config, "basic", "profiles", base.PROFILE, "basic.ini"),
                   profile_ini(recordings))
        base.write(os.path.join(config, "basic", "scenes", base.COLLECTION + ".json"),
                   json.dumps(collection(video_path(workdir), network), indent=1))
        base.write(os.path.join(config, "plugin_config", "obs-sorrelcut", "config.ini"),
                   "[config]\ncheck_for_updates=false\n")
        if network:
            base.write(os.path.join(base.scene_dir(workdir, run), "network.json"),
                       json.dumps(network))
        print(run)


def lagged(workdir, run):
    log = base.newest_log(workdir, run)
    if not log:
        return None
    with open(log, errors="replace") as f:
        text = f.read()
    match = re.search(r"Number of lagged frames due to rendering lag/stalls: (\d+) \(([\d.]+)%\)",
                      text)
    drawn = re.search(r"Output '[^']*': Total drawn frames: (\d+)", text)
    if match:
        # The share from the counts: the log rounds it to a tenth of a percent.
        count = int(match.group(1))
        return count, (100.0 * count / int(drawn.group(1)) if drawn else float(match.group(2)))
    # OBS leaves the lagged line out when no frame lagged; its drawn-frames line then has no
    # "(N attempted)" either.
    if re.search(r"Output '[^']*': Total drawn frames: \d+\s*$", text, re.MULTILINE):
        return 0, 0.0
    return None


def centre_x(frame):
    lit = frame.max(axis=2) > base.BLACK_LEVEL
    cols = np.nonzero(lit)[1]
    return float(cols.mean()) if cols.size else float("nan")


def recording(workdir, run):
    folder = os.path.join(base.scene_dir(workdir, run), "recordings")
    files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    return os.path.join(folder, files[0]) if files else None


def frame_at(path, seconds):
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-ss", str(seconds), "-i", path, "-frames:v", "1",
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(HEIGHT, WIDTH, 3)


def report(workdir):
    runs = [r for r in sorted(os.listdir(workdir)) if os.path.isdir(os.path.join(workdir, r))]
    baselines = {r: lagged(workdir, r) for r in runs if r.startswith("baseline-")}
    shares = [v[1] for v in baselines.values() if v]
    failed = False
    print("| run | lagged frames (share) | limit | follows the video (moved / expected px) |")
    print("|---|---|---|---|")
    for run, value in sorted(baselines.items()):
        print(f"| {run} | {value[0]} ({value[1]:.2f} %) | | |" if value else f"| {run} | no figure | | |")
    if not shares:
        print("no baseline figure")
        return 1
    limit = sum(shares) / len(shares) + LAG_MARGIN
    for run in runs:
        if run.startswith("baseline-"):
            continue
        value = lagged(workdir, run)
        path = recording(workdir, run)
        moved = float("nan")
        if path:
            a, b = (centre_x(frame_at(path, t)) for t in SAMPLE_AT)
            moved = b - a
        expected = SPEED * (SAMPLE_AT[1] - SAMPLE_AT[0])
        follows = abs(moved - expected) <= FOLLOW_TOLERANCE * expected
        ok = value is not None and value[1] <= limit and follows
        failed = failed or not ok
        figure = f"{value[0]} ({value[1]:.2f} %)" if value else "no figure"
        print(f"| {run} | {figure} | {limit:.2f} % | {moved:.0f} / {expected:.0f} "
              f"({'yes' if follows else 'NO'}) |{'' if ok else ' MISSED'}")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "prepare":
        prepare(argv[2], argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "report":
        return report(argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
