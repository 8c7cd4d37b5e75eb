#!/usr/bin/python3
"""The plug-in in the real OBS Studio application: prepares OBS's configuration for each scene
and checks what OBS recorded and logged. check_obs_app.sh runs OBS between the two steps.

    obs_app_check.py prepare WORKDIR    # prints the scene names, one a line
    obs_app_check.py verify WORKDIR VERSION
    obs_app_check.py ending WORKDIR SCENE    # how its last run ended; exits 1 for a failure

`prepare` writes WORKDIR/<scene>/home/.config/obs-studio/ (global settings, a profile that
records the program output near-losslessly into WORKDIR/<scene>/recordings/, a scene collection with
the four scenes below, the plug-in's own config.ini) and the darkened photograph. `verify`
decodes the frame RECORDED_AT seconds into each scene's recording (also written as
WORKDIR/<scene>/frame.png), measures it against the photograph and the traced outline of the
person in tests/data/astronaut_person_polygon.json, checks the OBS log of the run and how OBS
ended (obs_app_ending.py: a clean exit, or a crash of OBS's own at exit, told apart from a fault
of the plug-in by the stacks gdb took), prints every figure and exits 1 when a check fails.

The recording is near-lossless: the Simple output's "indistinguishable quality" preset (x264,
CRF 16) over a 4:4:4 full-range canvas, decoded by ffmpeg with the BT.709 full-range tags the
encoder writes. Against the same frames recorded losslessly, the decoded pixels are off by 0.8
to 1.1 levels on average, 8 at the 99th percentile and 24 at most, so the limits below are set
by what the filters do (edge smoothing, the network's own errors), not by the encoding. The
lossless preset would be exact, but it goes through the host's in-process FFmpeg output, which
now and then leaks a packet array that arrives as it stops, and the leak count must be 0.
"""

import collections
import json
import os
import re
import subprocess
import sys

import numpy as np
import scipy.ndimage
import skimage.data
import skimage.draw
import skimage.io

import obs_app_ending

HERE = os.path.dirname(os.path.abspath(__file__))
POLYGON = os.path.join(os.path.dirname(HERE), "data", "astronaut_person_polygon.json")
PHOTOGRAPH = os.path.join(os.path.dirname(skimage.data.__file__), "astronaut.png")

COLLECTION = "SorrelcutCheck"
PROFILE = "SorrelcutCheck"
FPS = 30
RECORDED_AT = 3.0  # seconds into the recording; the check script records for longer
DARKEN = 0.25  # the enhancement scene shows the photograph with its values times this

# Per scene: the Image source's picture and the filter on it. The scene PACKAGED runs with the
# Debian package in the system's plug-in folders (check_obs_app.sh: with_package.sh) and nothing
# in its HOME; the others with the build installed into their HOME.
PACKAGED = "Packaged"
# The segmentation filter's network is named: the default chooses by the machine's speed, and
# Robust Video Matting, which it chooses on a fast one, leaves out the helmet the astronaut holds,
# which the traced outline takes in.
SEGMENTATION = {"model_select": "models/selfie_segmentation.onnx"}
SCENES = collections.OrderedDict(
    [
        ("Transparent", ("photograph", "sorrelcut_segmentation_filter", SEGMENTATION)),
        (PACKAGED, ("photograph", "sorrelcut_segmentation_filter", SEGMENTATION)),
        ("Blurred", ("photograph", "sorrelcut_segmentation_filter",
                     dict(SEGMENTATION, blur_background=10))),
        ("Enhanced", ("dark", "sorrelcut_enhance_filter",
                      {"model_select": "models/zero_dce_180x320.onnx"})),
    ]
)

# Pixels this close to the traced outline (inside / outside, in pixels) are left out of the
# person and background regions: the silhouette is smoothed there.
PERSON_MARGIN = 8
BACKGROUND_MARGIN = 16
BLACK_LEVEL = 16  # a pixel whose largest channel is at most this counts as black
CLOSE_LEVEL = 24  # a pixel within this of the photograph in every channel counts as kept

# Limits. The figures of a correct composite, measured in this application with the filters on
# a nested scene (which the read-back draws correctly): person pixels close to the photograph
# 0.999; person share not black, relative to the photograph's own (its helmet and collar are
# black) 1.00; transparent background black 0.991; blurred background black 0.038, its mean
# colour 5.5 levels off, its gradient energy 0.042 of the photograph's; enhanced picture 4.34
# times as bright as the darkened input, correlation with the photograph 0.869, share not black
# 1.04 of the photograph's.
PERSON_CLOSE_MIN = 0.95
PERSON_NOT_BLACK_MIN = 0.90
TRANSPARENT_BLACK_MIN = 0.90
BLURRED_BLACK_MAX = 0.10
BLURRED_MEAN_COLOUR_MAX = 20.0
BLURRED_GRADIENT_RATIO_MAX = 0.25
ENHANCED_BRIGHTNESS_RATIO_MIN = 3.0
ENHANCED_CORRELATION_MIN = 0.75
ENHANCED_NOT_BLACK_MIN = 0.90

# The host's per-frame complaints when a source is drawn without an effect.
HOST_DRAW_ERRORS = (
    "effect_setval_inline: invalid param",
    "No vertex shader specified",
    "device_draw (GL) failed",
)
REPEATED_MAX = 4  # an error or warning logged more often than this is a per-frame one


def scene_dir(workdir, scene):
    return os.path.join(workdir, scene)


def config_dir(workdir, scene):
    return os.path.join(scene_dir(workdir, scene), "home", ".config", "obs-studio")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def dark_picture_path(workdir):
    return os.path.join(workdir, "astronaut_dark.png")


def photograph():
    return skimage.io.imread(PHOTOGRAPH)[..., :3]


def dark_picture():
    return np.rint(photograph().astype(np.float64) * DARKEN).astype(np.uint8)


def global_ini():
    return (
        "[General]\n"
        "FirstRun=true\n"
        "LastVersion=486539266\n"
        "EnableAutoUpdates=false\n"
        "ConfirmOnExit=false\n"
        "WarnBeforeStartingStream=false\n"
        "WarnBeforeStoppingStream=false\n"
        "WarnBeforeStoppingRecord=false\n"
        "\n[BasicWindow]\n"
        "SysTrayEnabled=false\n"
        "PreviewEnabled=false\n"
        "\n[Basic]\n"
        f"Profile={PROFILE}\nProfileDir={PROFILE}\n"
        f"SceneCollection={COLLECTION}\nSceneCollectionFile={COLLECTION}\n"
        # obs-websocket stays closed: no listening port, no first-start dialog.
        "\n[OBSWebSocket]\n"
        "FirstLoad=false\nServerEnabled=false\nAlertsEnabled=false\n"
    )


def profile_ini(width, height, recordings):
    return (
        f"[General]\nName={PROFILE}\n"
        "\n[Output]\nMode=Simple\n"
        f"\n[SimpleOutput]\nFilePath={recordings}\n"
        "RecQuality=HQ\nRecEncoder=x264\nRecFormat=mkv\n"
        f"\n[Video]\nBaseCX={width}\nBaseCY={height}\nOutputCX={width}\nOutputCY={height}\n"
        f"FPSType=1\nFPSInt={FPS}\nColorFormat=I444\nColorSpace=709\nColorRange=Full\n"
        "ScaleType=bicubic\n"
    )


def scene_collection(pictures):
    sources, order = [], []
    for scene, (picture, filter_id, settings) in SCENES.items():
        source = scene + " picture"
        sources.append({
            "id": "image_source", "versioned_id": "image_source", "name": source,
            "settings": {"file": pictures[picture]},
            "filters": [{"id": filter_id, "versioned_id": filter_id, "name": "Sorrelcut " + scene,
                         "settings": settings}],
        })
        item = {"name": source, "id": 1, "visible": True, "locked": False,
                "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
                "align": 5, "bounds_type": 0, "bounds": {"x": 0.0, "y": 0.0}, "bounds_align": 0,
                "crop_left": 0, "crop_top": 0, "crop_right": 0, "crop_bottom": 0}
        sources.append({"id": "scene", "versioned_id": "scene", "name": scene,
                        "settings": {"id_counter": 1, "custom_size": False, "items": [item]}})
        order.append({"name": scene})
    first = next(iter(SCENES))
    return {"name": COLLECTION, "current_scene": first, "current_program_scene": first,
            "scene_order": order, "sources": sources, "groups": [], "transitions": [],
            "current_transition": "Fade", "transition_duration": 300}


def prepare(workdir):
    skimage.io.imsave(dark_picture_path(workdir), dark_picture(), check_contrast=False)
    pictures = {"photograph": PHOTOGRAPH, "dark": dark_picture_path(workdir)}
    height, width = photograph().shape[:2]
    for scene in SCENES:
        config = config_dir(workdir, scene)
        recordings = os.path.join(scene_dir(workdir, scene), "recordings")
        os.makedirs(recordings, exist_ok=True)
        write(os.path.join(config, "global.ini"), global_ini())
        write(os.path.join(config, "basic", "profiles", PROFILE, "basic.ini"),
              profile_ini(width, height, recordings))
        write(os.path.join(config, "basic", "scenes", COLLECTION + ".json"),
              json.dumps(scene_collection(pictures), indent=1))
        # The plug-in's own flags: no update check, so no request to the release endpoint.
        write(os.path.join(config, "plugin_config", "obs-sorrelcut", "config.ini"),
              "[config]\ncheck_for_updates=false\n")
        print(scene)


# ---- verify -----------------------------------------------------------------------------------


def decode_frame(recording, width, height):
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin", "-ss", str(RECORDED_AT), "-i", recording,
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        check=True, stdout=subprocess.PIPE).stdout
    if len(raw) != width * height * 3:
        raise RuntimeError(f"{recording}: decoded {len(raw)} bytes at {RECORDED_AT} s, "
                           f"expected one {width} x {height} RGB frame")
    return np.frombuffer(raw, np.uint8).reshape(height, width, 3)


def person_regions(shape):
    """The person well inside the traced outline and the background well outside it."""
    with open(POLYGON) as f:
        vertices = np.array(json.load(f)["vertices"], np.float64)
    # polygon2mask takes (row, column) and tests pixel centres at integer coordinates; the
    # outline's coordinates put pixel centres at +0.5.
    person = skimage.draw.polygon2mask(shape, vertices[:, ::-1] - 0.5)
    inside = scipy.ndimage.distance_transform_edt(person)
    outside = scipy.ndimage.distance_transform_edt(~person)
    return inside > PERSON_MARGIN, outside > BACKGROUND_MARGIN


def grey(picture):
    return picture.astype(np.float64) @ np.array([0.299, 0.587, 0.114])


def black(picture):
    return picture.max(axis=2) <= BLACK_LEVEL


def gradient_energy(picture, region):
    """Mean squared difference of neighbouring grey values, over neighbours both in region."""
    g = grey(picture)
    dx = np.diff(g, axis=1) ** 2
    dy = np.diff(g, axis=0) ** 2
    in_x = region[:, 1:] & region[:, :-1]
    in_y = region[1:] & region[:-1]
    return (dx[in_x].sum() + dy[in_y].sum()) / (in_x.sum() + in_y.sum())


class Report:
    def __init__(self):
        self.failures = 0

    def check(self, scene, what, ok, detail):
        print(f"  {'ok  ' if ok else 'FAIL'} {what}: {detail}")
        self.failures += 0 if ok else 1

    def at_least(self, scene, what, value, limit, fmt="{:.3f}"):
        self.check(scene, what, value >= limit,
                   f"{fmt.format(value)} (at least {fmt.format(limit)})")

    def at_most(self, scene, what, value, limit, fmt="{:.3f}"):
        self.check(scene, what, value <= limit,
                   f"{fmt.format(value)} (at most {fmt.format(limit)})")


def check_person_kept(report, scene, frame, photo, person):
    close = np.abs(frame.astype(np.int16) - photo.astype(np.int16)).max(axis=2) <= CLOSE_LEVEL
    report.at_least(scene, "person pixels close to the photograph", close[person].mean(),
                    PERSON_CLOSE_MIN)
    photo_share = 1.0 - black(photo)[person].mean()
    share = 1.0 - black(frame)[person].mean()
    report.at_least(scene,
                    f"person share not black, relative to the photograph's {photo_share:.3f}",
                    share / photo_share, PERSON_NOT_BLACK_MIN)


def check_transparent(report, scene, frame, photo, person, background):
    check_person_kept(report, scene, frame, photo, person)
    report.at_least(scene, "background share black (transparent over the black canvas)",
                    black(frame)[background].mean(), TRANSPARENT_BLACK_MIN)


def check_blurred(report, scene, frame, photo, person, background):
    check_person_kept(report, scene, frame, photo, person)
    report.at_most(scene, "background share black", black(frame)[background].mean(),
                   BLURRED_BLACK_MAX)
    colour = np.abs(frame[background].mean(axis=0) - photo[background].mean(axis=0)).max()
    report.at_most(scene, "background mean colour off the photograph's (levels, worst channel)",
                   colour, BLURRED_MEAN_COLOUR_MAX, "{:.1f}")
    sharp = gradient_energy(photo, background)
    report.at_most(scene, f"background gradient energy relative to the photograph's {sharp:.1f}",
                   gradient_energy(frame, background) / sharp, BLURRED_GRADIENT_RATIO_MAX)


def check_enhanced(report, scene, frame, photo, person, background):
    dark = dark_picture()
    before, after = grey(dark).mean(), grey(frame).mean()
    report.at_least(scene,
                    f"mean brightness {after:.1f} relative to the darkened input's {before:.1f}",
                    after / before, ENHANCED_BRIGHTNESS_RATIO_MIN, "{:.2f}")
    photo_share = 1.0 - black(photo).mean()
    report.at_least(scene, f"share not black, relative to the photograph's {photo_share:.3f}",
                    (1.0 - black(frame).mean()) / photo_share, ENHANCED_NOT_BLACK_MIN)
    a, b = grey(frame).ravel(), grey(photo).ravel()
    a, b = a - a.mean(), b - b.mean()
    spread = np.sqrt((a * a).sum() * (b * b).sum())
    correlation = (a * b).sum() / spread if spread > 0 else 0.0  # a uniform picture: 0
    report.at_least(scene, "correlation of its grey values with the photograph's", correlation,
                    ENHANCED_CORRELATION_MIN)


PICTURE_CHECKS = {"Transparent": check_transparent, PACKAGED: check_transparent,
                  "Blurred": check_blurred, "Enhanced": check_enhanced}


def newest_log(workdir, scene):
    logs = os.path.join(config_dir(workdir, scene), "logs")
    names = sorted(os.listdir(logs)) if os.path.isdir(logs) else []
    return os.path.join(logs, names[-1]) if names else None


def console_messages(path):
    """(level, text) of each message OBS printed to its console (level prefixes are only there;
    the log file has none). Lines without a prefix continue the previous message."""
    messages = []
    with open(path, errors="replace") as f:
        for line in f:
            match = re.match(r"(error|warning|info|debug): (.*)", line.rstrip("\n"))
            if match:
                messages.append((match.group(1), match.group(2)))
    return messages


def ending(workdir, scene):
    """How the scene's last OBS run ended (obs_app_ending.judge)."""
    try:
        with open(os.path.join(scene_dir(workdir, scene), "run.txt")) as f:
            outcome = f.read()
    except FileNotFoundError:
        outcome = "no outcome"
    log = newest_log(workdir, scene)
    crash = obs_app_ending.read_crash(os.path.join(scene_dir(workdir, scene), "crash.json"))
    return obs_app_ending.judge(outcome, crash, obs_app_ending.log_lines(log) if log else None)


def check_ending(report, scene, workdir):
    result = ending(workdir, scene)
    report.check(scene, "OBS exited cleanly or crashed at exit on its own",
                 result.verdict != obs_app_ending.FAILURE, f"{result.verdict}: {result.detail}")
    if result.verdict == obs_app_ending.OBS_EXIT_CRASH:
        print(f"  note OBS's own crash at exit, not a fault of the plug-in (stacks in "
              f"{os.path.join(scene_dir(workdir, scene), 'crash.txt')})")
    return result


def check_logs(report, scene, workdir, version, result):
    log = newest_log(workdir, scene)
    report.check(scene, "OBS wrote a log", log is not None, log or "none")
    if log is None:
        return
    lines = obs_app_ending.log_lines(log)
    loaded = f"[obs-sorrelcut] Plugin loaded successfully (version {version})"
    report.check(scene, "plug-in loaded", loaded in lines, loaded)
    for error in HOST_DRAW_ERRORS:
        count = sum(error in line for line in lines)
        report.check(scene, f'host error "{error}"', count == 0, f"{count} times")
    # OBS's own crash at exit can come before it unloads its modules and counts its leaks.
    crashed = result.verdict == obs_app_ending.OBS_EXIT_CRASH
    unloaded = obs_app_ending.UNLOADED in lines
    if crashed and not unloaded:
        print("  info plug-in not unloaded: OBS crashed at exit before it unloads its modules")
    else:
        report.check(scene, "plug-in unloaded at exit", unloaded, obs_app_ending.UNLOADED)
    ok, excused, leaks = obs_app_ending.judge_leaks(lines, crashed)
    if excused:
        print(f"  note {leaks}")
    else:
        report.check(scene, "no memory leaks", ok, leaks)
    lagged = [line for line in lines if "Number of lagged frames" in line]
    print(f"  info {lagged[0] if lagged else 'no lagged-frames line'}")

    messages = console_messages(os.path.join(scene_dir(workdir, scene), "obs.out"))
    ours = [text for level, text in messages if level == "error" and "[obs-sorrelcut]" in text]
    report.check(scene, "no error from the plug-in", not ours,
                 f"{len(ours)}" + (f', first: "{ours[0]}"' if ours else ""))
    counts = collections.Counter(text for level, text in messages if level in ("error", "warning"))
    repeated = [f'{n} x "{text}"' for text, n in counts.most_common() if n > REPEATED_MAX]
    report.check(scene, f"no error or warning logged more than {REPEATED_MAX} times", not repeated,
                 "; ".join(repeated[:3]) or "none")


def verify(workdir, version):
    photo = photograph()
    height, width = photo.shape[:2]
    person, background = person_regions((height, width))
    print(f"regions: {person.sum()} person pixels (more than {PERSON_MARGIN} px inside the "
          f"outline), {background.sum()} background pixels (more than {BACKGROUND_MARGIN} px "
          "outside)")
    report = Report()
    for scene in SCENES:
        print(f"[{scene}]")
        recordings = os.path.join(scene_dir(workdir, scene), "recordings")
        files = sorted(os.listdir(recordings)) if os.path.isdir(recordings) else []
        report.check(scene, "one recording", len(files) == 1, ", ".join(files) or "none")
        frame = None
        if len(files) == 1:
            try:
                frame = decode_frame(os.path.join(recordings, files[0]), width, height)
            except (subprocess.CalledProcessError, RuntimeError) as error:
                report.check(scene, "recording decodes", False, str(error))
        if frame is not None:
            skimage.io.imsave(os.path.join(scene_dir(workdir, scene), "frame.png"), frame,
                              check_contrast=False)
            PICTURE_CHECKS[scene](report, scene, frame, photo, person, background)
        if scene == PACKAGED:
            plugins = os.path.join(config_dir(workdir, scene), "plugins")
            report.check(scene, "no plug-in in HOME: the one loaded is the package's",
                         not os.path.exists(plugins), plugins)
        check_logs(report, scene, workdir, version, check_ending(report, scene, workdir))
    print(f"{report.failures} checks failed")
    return 1 if report.failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "prepare":
        prepare(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "verify":
        return verify(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "ending":
        result = ending(argv[2], argv[3])
        print(f"{result.verdict}: {result.detail}")
        return 1 if result.verdict == obs_app_ending.FAILURE else 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
