#!/usr/bin/python3
"""Both filters of the installed Debian package in the real OBS Studio, for check_suites.sh:
prepares OBS's configuration for one run and judges all runs from their logs, their console
output and the recorded program output. check_suites_obs.sh runs OBS between the two steps.

    check_suites_obs.py prepare RUN_DIR          # RUN_DIR/home/.config/obs-studio/, the picture
    check_suites_obs.py verify WORKDIR VERSION   # judges every WORKDIR/run-N

One scene holds one Image source, the astronaut photograph darkened to a quarter, carrying both
filters with their defaults: the enhancement filter brightens the picture and the segmentation
filter then makes its background transparent. The profile, the global settings and the frame
decoding are the application check's (tests/obs_app/obs_app_check.py). Nothing is installed in
HOME, so the plug-in OBS loads is the one the package put in the system's plug-in folders.

`verify` prints every figure and closes with three lines that check_suites.sh reads:

    filters ran: yes|no
    exit: clean in C of N runs[, OBS's own crash at exit in K][, F failed (how)]
    unloaded without leaks: yes|no|unchecked (no clean exit)

"filters ran" takes the load line, both filters in OBS's list of the loaded scene, the
segmentation filter's own creation line, no error line of the plug-in and no per-frame host error
in every run, and the recorded frame of every run that recorded long enough (one at least).
How each run ended is judged as the application check judges it (obs_app_ending.py, from the
stacks gdb took and the log): a clean exit, OBS's own crash at exit (OBS 30 crashes as it shuts
down now and then, free() in obs_data_release from obs_context_data_free, with no frame of the
plug-in in any thread and after the plug-in had finished), or a failure. The unload line and
"Number of memory leaks: 0" are judged in the runs that exited cleanly; OBS's own crash comes
before the leak count. Exit status 1 when the filters did not run, when a clean run lacks the
unload line or leaks, or when a run ended in a failure.
"""

import json
import os
import re
import sys

import numpy as np
import skimage.io

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "obs_app"))
import obs_app_check as app  # noqa: E402  (the application check's helpers)
import obs_app_ending  # noqa: E402

SEGMENTATION = "sorrelcut_segmentation_filter"
ENHANCEMENT = "sorrelcut_enhance_filter"
SCENE = "Sorrelcut"
SOURCE = "Astronaut"
# Applied in this order: OBS loads a source's filters in the order the collection lists them,
# each one drawing the output of the one before.
FILTERS = ((ENHANCEMENT, "Low-light"), (SEGMENTATION, "Background"))

# Limits for the recorded frame. The darkened person comes out brighter, every enhancement
# network shipped at least doubles the mean; the background is black where the segmentation
# filter made it transparent (the application check's limit).
PERSON_BRIGHTNESS_RATIO_MIN = 1.8
PERSON_NOT_BLACK_MIN = 0.90
BACKGROUND_BLACK_MIN = app.TRANSPARENT_BLACK_MIN


def config_dir(run_dir):
    return os.path.join(run_dir, "home", ".config", "obs-studio")


def dark_path(run_dir):
    return os.path.join(run_dir, "astronaut_dark.png")


def scene_collection(picture):
    filters = [{"id": fid, "versioned_id": fid, "name": name, "settings": {}}
               for fid, name in FILTERS]
    source = {"id": "image_source", "versioned_id": "image_source", "name": SOURCE,
              "settings": {"file": picture}, "filters": filters}
    item = {"name": SOURCE, "id": 1, "visible": True, "locked": False,
            "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
            "align": 5, "bounds_type": 0, "bounds": {"x": 0.0, "y": 0.0}, "bounds_align": 0,
            "crop_left": 0, "crop_top": 0, "crop_right": 0, "crop_bottom": 0}
    scene = {"id": "scene", "versioned_id": "scene", "name": SCENE,
             "settings": {"id_counter": 1, "custom_size": False, "items": [item]}}
    return {"name": app.COLLECTION, "current_scene": SCENE, "current_program_scene": SCENE,
            "scene_order": [{"name": SCENE}], "sources": [source, scene], "groups": [],
            "transitions": [], "current_transition": "Fade", "transition_duration": 300}


def prepare(run_dir):
    os.makedirs(os.path.join(run_dir, "recordings"), exist_ok=True)
    skimage.io.imsave(dark_path(run_dir), app.dark_picture(), check_contrast=False)
    height, width = app.photograph().shape[:2]
    config = config_dir(run_dir)
    app.write(os.path.join(config, "global.ini"), app.global_ini())
    app.write(os.path.join(config, "basic", "profiles", app.PROFILE, "basic.ini"),
              app.profile_ini(width, height, os.path.join(run_dir, "recordings")))
    app.write(os.path.join(config, "basic", "scenes", app.COLLECTION + ".json"),
              json.dumps(scene_collection(dark_path(run_dir)), indent=1))
    # No update check: no request to the release endpoint.
    app.write(os.path.join(config, "plugin_config", "obs-sorrelcut", "config.ini"),
              "[config]\ncheck_for_updates=false\n")


def newest_log(run_dir):
    logs = os.path.join(config_dir(run_dir), "logs")
    names = sorted(os.listdir(logs)) if os.path.isdir(logs) else []
    return os.path.join(logs, names[-1]) if names else None


def log_lines(path):
    with open(path, errors="replace") as f:
        return [re.sub(r"^\d\d:\d\d:\d\d\.\d\d\d: ", "", line.rstrip("\n")) for line in f]


def outcome_of(run_dir):
    try:
        with open(os.path.join(run_dir, "run.txt")) as f:
            return f.read().strip()
    except OSError:
        return "no outcome"


def check_frame(report, run_dir, photo, person, background):
    """Judges the recorded frame; returns False when the recording is too short to have one."""
    recordings = os.path.join(run_dir, "recordings")
    files = sorted(os.listdir(recordings)) if os.path.isdir(recordings) else []
    report.check(SCENE, "one recording", len(files) == 1, ", ".join(files) or "none")
    if len(files) != 1:
        return True
    height, width = photo.shape[:2]
    try:
        frame = app.decode_frame(os.path.join(recordings, files[0]), width, height)
    except Exception as error:  # too short, or not decodable: the caller records again
        print(f"  info no frame at {app.RECORDED_AT} s: {error}")
        return False
    skimage.io.imsave(os.path.join(run_dir, "frame.png"), frame, check_contrast=False)
    dark = app.dark_picture()
    before, after = app.grey(dark)[person].mean(), app.grey(frame)[person].mean()
    report.at_least(SCENE, f"person brightness {after:.1f} relative to the darkened input's "
                    f"{before:.1f} (the enhancement filter)", after / before,
                    PERSON_BRIGHTNESS_RATIO_MIN, "{:.2f}")
    photo_share = 1.0 - app.black(photo)[person].mean()
    share = 1.0 - app.black(frame)[person].mean()
    report.at_least(SCENE, f"person share not black, relative to the photograph's "
                    f"{photo_share:.3f}", share / photo_share, PERSON_NOT_BLACK_MIN)
    report.at_least(SCENE, "background share black (the segmentation filter, transparent over "
                    "the black canvas)", app.black(frame)[background].mean(),
                    BACKGROUND_BLACK_MIN)
    return True


def check_filters(report, run_dir, lines, version):
    loaded = f"[obs-sorrelcut] Plugin loaded successfully (version {version})"
    report.check(SCENE, "plug-in loaded", loaded in lines, loaded)
    for fid, name in FILTERS:
        listed = f"- filter: '{name}' ({fid})"
        report.check(SCENE, f"{fid} created on the source (OBS's scene list)",
                     any(line.strip() == listed for line in lines), listed)
    created = "[obs-sorrelcut] Background filter created"
    report.check(SCENE, "the segmentation filter's own creation line", created in lines, created)
    for error in app.HOST_DRAW_ERRORS:
        count = sum(error in line for line in lines)
        report.check(SCENE, f'host error "{error}"', count == 0, f"{count} times")
    messages = app.console_messages(os.path.join(run_dir, "obs.out"))
    ours = [text for level, text in messages if level == "error" and "[obs-sorrelcut]" in text]
    report.check(SCENE, "no error line of the plug-in", not ours,
                 f"{len(ours)}" + (f', first: "{ours[0]}"' if ours else ""))
    plugins = os.path.join(config_dir(run_dir), "plugins")
    report.check(SCENE, "no plug-in in HOME: OBS loaded the package's",
                 not os.path.exists(plugins), plugins)


def check_clean_exit(report, lines):
    report.check(SCENE, "plug-in unloaded at exit", "[obs-sorrelcut] plugin unloaded" in lines,
                 "[obs-sorrelcut] plugin unloaded")
    leaks = [line for line in lines if line.startswith("Number of memory leaks:")]
    report.check(SCENE, "no memory leaks", leaks == ["Number of memory leaks: 0"],
                 "; ".join(leaks) or "no leak count logged")


def verify(workdir, version):
    photo = app.photograph()
    person, background = app.person_regions(photo.shape[:2])
    runs = sorted((d for d in os.listdir(workdir) if re.fullmatch(r"run-\d+", d)),
                  key=lambda d: int(d.split("-")[1]))
    filters = app.Report()
    exits = app.Report()
    frames = 0
    clean, crashes, other = 0, 0, []
    for run in runs:
        run_dir = os.path.join(workdir, run)
        log = newest_log(run_dir)
        lines = log_lines(log) if log else []
        crash = obs_app_ending.read_crash(os.path.join(run_dir, "crash.json"))
        ending = obs_app_ending.judge(outcome_of(run_dir), crash, lines if log else None)
        print(f"[{run}] OBS run: {ending.verdict}: {ending.detail}")
        filters.check(SCENE, "OBS wrote a log", log is not None, log or "none")
        check_filters(filters, run_dir, lines, version)
        frames += check_frame(filters, run_dir, photo, person, background)
        if ending.verdict == obs_app_ending.CLEAN:
            clean += 1
            check_clean_exit(exits, lines)
        elif ending.verdict == obs_app_ending.OBS_EXIT_CRASH:
            crashes += 1
            print(f"  info OBS's own crash at exit, not a fault of the plug-in (stacks in "
                  f"{os.path.join(run_dir, 'crash.txt')})")
        else:
            other.append(ending.detail)
            exits.check(SCENE, "OBS exited cleanly or crashed at exit on its own", False,
                        ending.detail)
    filters.check(SCENE, "at least one run recorded long enough for its frame", frames > 0,
                  f"{frames} of {len(runs)}")
    ran = filters.failures == 0
    print(f"filters ran: {'yes' if ran else 'no'}")
    summary = f"exit: clean in {clean} of {len(runs)} runs"
    if crashes:
        summary += f", OBS's own crash at exit in {crashes}"
    if other:
        summary += f", {len(other)} failed ({'; '.join(other)})"
    print(summary)
    if clean:
        print(f"unloaded without leaks: {'yes' if exits.failures == 0 else 'no'}")
    else:
        print("unloaded without leaks: unchecked (no clean exit)")
    return 0 if ran and exits.failures == 0 else 1


def main(argv):
    if len(argv) == 3 and argv[1] == "prepare":
        prepare(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "verify":
        return verify(argv[2], argv[3])
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
