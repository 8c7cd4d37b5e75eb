#!/usr/bin/python3
"""Lagged frames of the real OBS Studio application with each shipped network in its filter,
against the same scene without our filters, or with our filters against the host's Color
Correction filter. measure_obs_lag.sh and measure_obs_lag_cores.sh run OBS between the steps.

    obs_app_lag.py prepare WORKDIR BUILD_DATA_MODELS          # prints the run names, one a line
    obs_app_lag.py prepare-host WORKDIR N                     # N rounds against Color Correction
    obs_app_lag.py report WORKDIR                             # prints the table, exits 1 on a miss

`prepare` makes a 1280 x 720, 30 fps lossless video of the astronaut photograph moving sideways
(25 s, looped by OBS's media source) and, per run, an OBS configuration whose one scene plays it:
"Baseline" without filters, and one run per shipped network with our filter on the media source
(1 inference thread, the network beside the video, the similarity skip off so the network runs
all the time). The runs alternate with baseline runs. `report` reads from each run's OBS log
"Number of lagged frames due to rendering lag/stalls" and checks that ours is at most the mean
baseline's share + 1 percentage point, and that the filtered picture still follows the video:
the horizontal centre of the picture's non-black pixels moves, between two frames 6 s apart in
the recording, as far as the photograph moves in the video (within 15 %).

`prepare-host` makes the same video at 1920 x 1080 and N rounds of six runs each, in this
order: the host's Color Correction filter (a hue shift, one full-frame pass of the host's own)
on the media source, then our segmentation filter with its default settings, the scene without
filters, our enhancement filter with its default settings, Color Correction again, and the
segmentation filter with the background blurred by 20 passes (its other settings the
defaults). `report` then checks each of ours against the mean share of the Color Correction
runs + 1 percentage point, and prints every run, each case's mean and range, and the median of
its runs' differences from the Color Correction runs of the same round, and for our
segmentation filter how many frames its mask was behind the picture (the line the filter logs
when it goes) and the network its measured choice kept. The runs
without filters tell what one full-frame pass of the host costs (Color Correction's share less
theirs): the blur's bound is what it adds to the segmentation filter's share, at most what
3 such passes add.
"""

import json
import os
import re
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import obs_app_check as base  # noqa: E402  (global.ini, paths, decoding)

FPS = 30
VIDEO_SECONDS = 25
# The video's size, the photograph's side in it, where its left edge starts and how fast it
# moves (pixels per second): 40 to 640 over the video at 1280 x 720, 60 to 960 at 1920 x 1080.
GEOMETRIES = {
    "1280x720": {"width": 1280, "height": 720, "photo": 560, "start_x": 40, "speed": 24},
    "1920x1080": {"width": 1920, "height": 1080, "photo": 840, "start_x": 60, "speed": 36},
}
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


# Host filters a run may put on the media source in place of ours: (name, filter id, settings).
COLOUR_CORRECTION = ("colour_correction", "color_filter_v2", {"hue_shift": 30.0})
# The cases of prepare-host, in the order of one round: (run kind, filter).
# The segmentation filter as a new one stores itself: with the default network named (a filter
# saved without a network is one an earlier release saved, and keeps MediaPipe).
NEW_SEGMENTATION = {"model_select": "keeps-up"}
HOST_ROUND = [
    ("colour", COLOUR_CORRECTION),
    ("segmentation", ("segmentation", "sorrelcut_segmentation_filter", NEW_SEGMENTATION)),
    ("none", None),
    ("enhancement", ("enhancement", "sorrelcut_enhance_filter", {})),
    ("colour", COLOUR_CORRECTION),
    ("blur20", ("blur20", "sorrelcut_segmentation_filter",
                dict(NEW_SEGMENTATION, blur_background=20))),
]
# Runs whose kind is one of these are the reference the others are checked against; runs of
# the kinds in UNCHECKED are only reported.
REFERENCE_KINDS = ("baseline", "colour")
UNCHECKED = ("none",)
# The blur of 20 passes is held to its own bound instead: what it adds to the segmentation
# filter's share at most what this many full-frame passes of the host add (Color Correction's
# one pass: its share less that of the scene without filters).
BLUR_KIND, BLURRED_KIND = "blur20", "segmentation"
BLUR_FULL_FRAME_PASSES = 3


def video_path(workdir):
    return os.path.join(workdir, "moving_astronaut.mkv")


def geometry_path(workdir):
    return os.path.join(workdir, "geometry.json")


def geometry(workdir):
    with open(geometry_path(workdir)) as f:
        return json.load(f)


def make_video(workdir, size):
    # The photograph scaled to the geometry's side, on black, its left edge at
    # start_x + speed * t.
    g = GEOMETRIES[size]
    base.write(geometry_path(workdir), json.dumps(g))
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         f"color=c=black:s={g['width']}x{g['height']}:r={FPS}:d={VIDEO_SECONDS}",
         "-i", base.PHOTOGRAPH, "-filter_complex",
         f"[1:v]scale={g['photo']}:{g['photo']}[p];"
         f"[0:v][p]overlay=x='{g['start_x']}+{g['speed']}*t':y={(g['height'] - g['photo']) // 2}"
         ":format=auto",
         "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv444p", "-r", str(FPS),
         video_path(workdir)],
        check=True)


def profile_ini(recordings, g):
    return (
        f"[General]\nName={base.PROFILE}\n"
        "\n[Output]\nMode=Simple\n"
        f"\n[SimpleOutput]\nFilePath={recordings}\n"
        "RecQuality=Stream\nRecEncoder=x264\nRecFormat=mkv\nVBitrate=2500\n"
        "Preset=veryfast\n"
        f"\n[Video]\nBaseCX={g['width']}\nBaseCY={g['height']}\nOutputCX={g['width']}\n"
        f"OutputCY={g['height']}\n"
        f"FPSType=1\nFPSInt={FPS}\nColorFormat=I444\nColorSpace=709\nColorRange=Full\n"
        "ScaleType=bicubic\n"
    )


def network_filter(network):
    """A shipped network in its filter: 1 inference thread, the network beside the video, the
    similarity skip off so the network runs all the time."""
    name, filter_id, model = network
    return ("Sorrelcut " + name, filter_id,
            {"model_select": model, "numThreads": 1, "async_inference": True,
             "enable_image_similarity": False})


def collection(video, source_filter):
    """The scene: the video on a media source, with `source_filter` ((name, filter id,
    settings), or None) on it."""
    media = {"id": "ffmpeg_source", "versioned_id": "ffmpeg_source", "name": "video",
             "settings": {"local_file": video, "looping": True, "is_local_file": True,
                          "hw_decode": False, "restart_on_activate": True},
             "filters": []}
    if source_filter:
        name, filter_id, settings = source_filter
        media["filters"].append({"id": filter_id, "versioned_id": filter_id, "name": name,
                                 "settings": settings})
    item = {"name": "video", "id": 1, "visible": True, "locked": False,
            "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
            "align": 5, "bounds_type": 0, "bounds": {"x": 0.0, "y": 0.0}, "bounds_align": 0,
            "crop_left": 0, "crop_top": 0, "crop_right": 0, "crop_bottom": 0}
    scene = {"id": "scene", "versioned_id": "scene", "name": "Scene",
             "settings": {"id_counter": 1, "custom_size": False, "items": [item]}}
    return {"name": base.COLLECTION, "current_scene": "Scene", "current_program_scene": "Scene",
            "scene_order": [{"name": "Scene"}], "sources": [media, scene], "groups": [],
            "transitions": [], "current_transition": "Fade", "transition_duration": 300}


def write_runs(workdir, runs):
    """Per run (name, filter or None), its OBS configuration; prints the names in order."""
    g = geometry(workdir)
    for run, source_filter in runs:
        config = base.config_dir(workdir, run)
        recordings = os.path.join(base.scene_dir(workdir, run), "recordings")
        os.makedirs(recordings, exist_ok=True)
        base.write(os.path.join(config, "global.ini"), base.global_ini())
        base.write(os.path.join(config, "basic", "profiles", base.PROFILE, "basic.ini"),
                   profile_ini(recordings, g))
        base.write(os.path.join(config, "basic", "scenes", base.COLLECTION + ".json"),
                   json.dumps(collection(video_path(workdir), source_filter), indent=1))
        base.write(os.path.join(config, "plugin_config", "obs-sorrelcut", "config.ini"),
                   "[config]\ncheck_for_updates=false\n")
        print(run)


def prepare(workdir, models):
    make_video(workdir, "1280x720")
    installed = [n for n in NETWORKS if os.path.isfile(os.path.join(models, n[2][len("models/"):]))]
    runs = []
    for i, network in enumerate(installed):
        runs.append((f"baseline-{i + 1}", None))
        runs.append((network[0], network_filter(network)))
    runs.append((f"baseline-{len(installed) + 1}", None))
    write_runs(workdir, runs)


def prepare_host(workdir, rounds):
    make_video(workdir, "1920x1080")
    # SORRELCUT_LAG_KINDS (e.g. "colour,segmentation,none") keeps only those runs of a round.
    kinds = os.environ.get("SORRELCUT_LAG_KINDS", "")
    chosen = [step for step in HOST_ROUND if not kinds or step[0] in kinds.split(",")]
    runs = []
    for r in range(rounds):
        for step, (kind, source_filter) in enumerate(chosen):
            # The kind first: the report groups by it; round and step keep the names apart.
            runs.append((f"{kind}-{r + 1}.{step + 1}", source_filter))
    write_runs(workdir, runs)


def lagged(workdir, run):
    log = base.newest_log(workdir, run)
    if not log:
        return None
    with open(log, errors="replace") as f:
        text = f.read()
    match = re.search(r"Number of lagged frames due to rendering lag/stalls: (\d+) \(([\d.]+)%\)",
                      text)
    attempted = re.search(r"Output '[^']*': Total drawn frames: \d+ \((\d+) attempted\)", text)
    if match:
        # The share from the counts (of the frames OBS attempted to draw, lagged ones among
        # them, as OBS's own share): the log rounds it to a tenth of a percent.
        count = int(match.group(1))
        return count, (100.0 * count / int(attempted.group(1)) if attempted
                       else float(match.group(2)))
    # OBS leaves the lagged line out when no frame lagged; its drawn-frames line then has no
    # "(N attempted)" either.
    if re.search(r"Output '[^']*': Total drawn frames: \d+\s*$", text, re.MULTILINE):
        return 0, 0.0
    return None


def log_text(workdir, run):
    log = base.newest_log(workdir, run)
    if not log:
        return ""
    with open(log, errors="replace") as f:
        return f.read()


def mask_behind(workdir, run):
    """What the segmentation filter logs when it goes: the frames its mask was behind the
    picture on average and at most, and in how many frames more than 2 (of how many), or None."""
    match = re.search(r"Mask behind the picture: ([\d.]+) frames on average over (\d+) frames, "
                      r"at most (\d+), more than 2 in (\d+)", log_text(workdir, run))
    if not match:
        return None
    return float(match.group(1)), int(match.group(2)), int(match.group(3)), int(match.group(4))


def keep_up_choice(workdir, run):
    """The network the filter's measured choice settled on, with its runs' time, or ""."""
    chosen = re.findall(r"Network that keeps up: (.+, runs of [\d.]+ ms)", log_text(workdir, run))
    return chosen[-1] if chosen else ""


def centre_x(frame):
    lit = frame.max(axis=2) > base.BLACK_LEVEL
    cols = np.nonzero(lit)[1]
    return float(cols.mean()) if cols.size else float("nan")


def recording(workdir, run):
    folder = os.path.join(base.scene_dir(workdir, run), "recordings")
    files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    return os.path.join(folder, files[0]) if files else None


def frame_at(path, seconds, g):
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-ss", str(seconds), "-i", path, "-frames:v", "1",
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(g["height"], g["width"], 3)


def kind(run):
    return run.split("-")[0]


def paired_differences(runs, figures, reference):
    """Per kind, each run's share less the mean of the reference runs of its own round (runs
    named KIND-ROUND.STEP, as prepare-host names them): the machine's load drifts less within a
    round than over the whole measurement."""
    by_round = {}
    for run in runs:
        match = re.fullmatch(r"([a-z0-9_]+)-(\d+)\.\d+", run)
        if match and figures[run]:
            by_round.setdefault(match.group(2), {}).setdefault(match.group(1), []).append(
                figures[run][1])
    differences = {}
    for kinds in by_round.values():
        if reference not in kinds:
            continue
        base_share = sum(kinds[reference]) / len(kinds[reference])
        for name, values in kinds.items():
            if name != reference:
                differences.setdefault(name, []).extend(v - base_share for v in values)
    return differences


def report(workdir):
    """Every run's figure, then each case's mean over its runs against the reference's mean
    + LAG_MARGIN (a single run moves by several points on a busy machine); 1 when a case's
    mean is above it, a run has no figure or a filtered picture does not follow the video."""
    g = geometry(workdir)
    runs = [r for r in sorted(os.listdir(workdir)) if os.path.isdir(os.path.join(workdir, r))]
    figures = {r: lagged(workdir, r) for r in runs}
    references = [r for r in runs if kind(r) in REFERENCE_KINDS]
    shares = [figures[r][1] for r in references if figures[r]]
    failed = False
    print("| run | lagged frames (share) | follows the video (moved / expected px) | mask behind the "
          "picture: mean / most frames (frames more than 2 behind) | network chosen |")
    print("|---|---|---|---|---|")
    for run in references:
        value = figures[run]
        print(f"| {run} | {value[0]} ({value[1]:.2f} %) | | | |" if value
              else f"| {run} | no figure | | | |")
    if not shares:
        print("no figure of the reference runs")
        return 1
    reference_mean = sum(shares) / len(shares)
    by_kind = {}
    ages = {}
    for run in runs:
        if kind(run) in REFERENCE_KINDS:
            continue
        value = figures[run]
        path = recording(workdir, run)
        moved = float("nan")
        if path:
            a, b = (centre_x(frame_at(path, t, g)) for t in SAMPLE_AT)
            moved = b - a
        expected = g["speed"] * (SAMPLE_AT[1] - SAMPLE_AT[0])
        follows = abs(moved - expected) <= FOLLOW_TOLERANCE * expected
        failed = failed or value is None or not follows
        if value:
            by_kind.setdefault(kind(run), []).append(value[1])
        figure = f"{value[0]} ({value[1]:.2f} %)" if value else "no figure"
        behind = mask_behind(workdir, run)
        behind_text = (f"{behind[0]:.2f} / {behind[2]} ({behind[3]} of {behind[1]})" if behind
                       else "")
        if behind:
            ages.setdefault(kind(run), []).append(behind)
        print(f"| {run} | {figure} | {moved:.0f} / {expected:.0f} "
              f"({'yes' if follows else 'NO'}) | {behind_text} | {keep_up_choice(workdir, run)} |")
    reference = kind(references[0])
    print()
    print(f"| case | runs | lagged share: mean (range) | above {reference} (points) | "
          f"above its round's {reference}, median (points) | bound |")
    print("|---|---|---|---|---|---|")
    print(f"| {reference} | {len(shares)} | {reference_mean:.2f} % ({min(shares):.2f} to "
          f"{max(shares):.2f}) | | | |")
    means = {name: sum(values) / len(values) for name, values in by_kind.items()}
    paired = paired_differences(runs, figures, reference)
    pass_cost = reference_mean - means["none"] if "none" in means else None
    for name, values in by_kind.items():
        mean = means[name]
        checked = name not in UNCHECKED
        met = mean <= reference_mean + LAG_MARGIN
        bound = f"at most {reference} + {LAG_MARGIN:g}"
        if name == BLUR_KIND and pass_cost is not None and BLURRED_KIND in means:
            met = mean - means[BLURRED_KIND] <= BLUR_FULL_FRAME_PASSES * pass_cost
            bound = f"adds at most {BLUR_FULL_FRAME_PASSES} host passes (below)"
        failed = failed or (checked and not met)
        verdict = f"{bound}: {'met' if met else 'NOT met'}" if checked else ""
        differences = sorted(paired.get(name, []))
        median = f"{differences[len(differences) // 2]:+.2f}" if differences else ""
        print(f"| {name} | {len(values)} | {mean:.2f} % ({min(values):.2f} to {max(values):.2f}) "
              f"| {mean - reference_mean:+.2f} | {median} | {verdict} |")
    if pass_cost is not None and BLUR_KIND in means and BLURRED_KIND in means:
        added = means[BLUR_KIND] - means[BLURRED_KIND]
        print(f"\n{BLUR_KIND}: {added:+.2f} points over {BLURRED_KIND}; one full-frame pass of the "
              f"host ({reference} less none) {pass_cost:+.2f} points: {added / pass_cost:.2f} "
              f"passes (at most {BLUR_FULL_FRAME_PASSES}: "
              f"{'met' if added <= BLUR_FULL_FRAME_PASSES * pass_cost else 'NOT met'})")
    for name, values in ages.items():
        frames = sum(v[1] for v in values)
        mean = sum(v[0] * v[1] for v in values) / frames if frames else float("nan")
        over = sum(v[3] for v in values)
        print(f"\n{name}: the mask {mean:.2f} frames behind the picture on average over {frames} "
              f"frames, at most {max(v[2] for v in values)}; more than 2 behind in {over} "
              f"({100.0 * over / frames if frames else 0:.2f} %)")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "prepare":
        prepare(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "prepare-host":
        prepare_host(argv[2], int(argv[3]))
        return 0
    if len(argv) == 3 and argv[1] == "report":
        return report(argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
