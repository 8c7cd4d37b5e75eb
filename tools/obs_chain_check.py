#!/usr/bin/python3
"""Background then Low-light on one source in the real OBS Studio application, through
switch-offs of Background and scene switches away and back: prepares OBS's configuration and
judges every frame OBS recorded. check_obs_chain.sh runs OBS between the two steps.

    obs_chain_check.py prepare WORKDIR    # prints the run's name
    obs_chain_check.py verify WORKDIR

The canvas is 1024 x 512: on its left half the darkened astronaut photograph as an Image source
with our two filters, Background (segmentation) first and Low-light (enhancement) after it, both
with the settings of a filter added with the "+" button; on its right half the same picture as a
second Image source without filters, which shows in every frame what the source shows. A Lua
script (OBS's own scripting) runs, from the moment the recording starts, three rounds of:
Background switched off and on again 1.5 s later, then the program switched to a scene "Away"
(one colour), the picture changed while it is away (the photograph and its mirror image take
turns, so the person stands elsewhere) and the program switched back 1 s later. The transition
is a cut.

`verify` decodes the whole recording and sorts every frame: "away" (the colour), or a frame of
the chain scene, whose current picture P is the one the right half shows. On the left half each
pixel must be explained by P alone: black (a transparent pixel over the black canvas), P as it is
(a filter passing its source), or one of the two settled pictures the chain makes of P, with
Background on (the person enhanced, the room transparent) and off (all of it enhanced). The
settled pictures are the per-pixel median of the recording's own frames of P in each state, so
the few wrong frames do not make them. Pixels near the person's outline in either picture (the
traced outline of tests/data/astronaut_person_polygon.json and its mirror image) are left out:
the mask's edge moves there from frame to frame. A frame is wrong when more than
WRONG_SHARE of its checked pixels are unexplained; each wrong pixel is named by what it looks
like: the other picture (scraps of an old picture), brighter than every settled picture of P
(over-brightened), or neither (grey or any other colour). `verify` prints the figures and every
wrong frame, writes the worst frames as PNG files beside the recording and exits 1 when a frame
is wrong.
"""

import json
import os
import subprocess
import sys

import numpy as np
import scipy.ndimage
import skimage.draw
import skimage.io

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "obs_app"))
import obs_app_check as base  # noqa: E402  (global.ini, the photograph, paths, logs)

RUN = "Chain"
COLLECTION = base.COLLECTION
PROFILE = base.PROFILE
FPS = 30
SIDE = 512  # the photograph's size
DARKEN = 0.5  # the picture's values times this: dark, and the person still found
AWAY_COLOUR = (255, 0, 255)  # RGB of the scene the program switches to

# The script's timeline, in tenths of a second from the start of the recording.
ROUNDS = 3
ROUND = 75
BACKGROUND_OFF, BACKGROUND_ON = 30, 45
AWAY, CHANGE, BACK = 55, 58, 65
END = ROUNDS * ROUND + 20  # the script logs "done"; the recording stops after it

# Checks.
PERSON_MARGIN = 8  # pixels of either outline's inside and outside
BACKGROUND_MARGIN = 16
TOLERANCE = 24  # levels, every channel: the recording's own error (obs_app_check.py)
BLACK_LEVEL = 16
AWAY_SHARE = 0.99  # of a frame's pixels within TOLERANCE of the away colour
WRONG_SHARE = 0.005  # of a frame's checked pixels unexplained
SETTLED_MIN = 15  # frames of a picture in a state needed for its settled picture
SETTLED_MAX = 60
KEEP_WORST = 6  # wrong frames written as PNG files


def pictures():
    """The two pictures the source takes turns showing (RGB): the darkened photograph and its
    mirror image."""
    dark = np.rint(base.photograph().astype(np.float64) * DARKEN).astype(np.uint8)
    return [dark, dark[:, ::-1].copy()]


def picture_paths(workdir):
    return [os.path.join(workdir, name) for name in ("picture_a.png", "picture_b.png")]


def lua_script(paths):
    changes = ", ".join(f'"{path}"' for path in paths)
    return f"""-- The chain check's timeline (tools/obs_chain_check.py), from the recording's start.
obs = obslua
local pictures = {{{changes}}}
local shown = 1
local tick = 0

local function source(name)
  return obs.obs_get_source_by_name(name)
end

local function set_background(enabled)
  local picture = source("Picture")
  local filter = obs.obs_source_get_filter_by_name(picture, "Background")
  obs.obs_source_set_enabled(filter, enabled)
  obs.obs_source_release(filter)
  obs.obs_source_release(picture)
  print("chain: background " .. (enabled and "on" or "off") .. " at " .. tick)
end

-- As the front end switches scenes, through its transition (a cut), but without the front end's
-- own call: the script's timer runs on the graphics thread, and the front end would wait there
-- for its window's thread, which can be waiting for the graphics thread.
local function program(name)
  local scene = source(name)
  local transition = obs.obs_frontend_get_current_transition()
  obs.obs_transition_start(transition, obs.OBS_TRANSITION_MODE_AUTO, 0, scene)
  obs.obs_source_release(transition)
  obs.obs_source_release(scene)
  print("chain: program " .. name .. " at " .. tick)
end

local function change_picture()
  shown = 3 - shown
  for _, name in ipairs({{"Picture", "Reference"}}) do
    local picture = source(name)
    local settings = obs.obs_data_create()
    obs.obs_data_set_string(settings, "file", pictures[shown])
    obs.obs_source_update(picture, settings)
    obs.obs_data_release(settings)
    obs.obs_source_release(picture)
  end
  print("chain: picture " .. shown .. " at " .. tick)
end

local function step()
  tick = tick + 1
  local at = tick % {ROUND}
  if tick > {END} then
    obs.timer_remove(step)
    print("chain: done")
  elseif tick > {ROUNDS * ROUND} then
    return
  elseif at == {BACKGROUND_OFF} then
    set_background(false)
  elseif at == {BACKGROUND_ON} then
    set_background(true)
  elseif at == {AWAY} then
    program("Away")
  elseif at == {CHANGE} then
    change_picture()
  elseif at == {BACK} then
    program("{RUN}")
  end
end

local function on_event(event)
  if event == obs.OBS_FRONTEND_EVENT_RECORDING_STARTED then
    print("chain: recording started")
    obs.timer_add(step, 100)
  end
end

function script_load(settings)
  obs.obs_frontend_add_event_callback(on_event)
end
"""


def image_source(name, path, filters):
    return {"id": "image_source", "versioned_id": "image_source", "name": name,
            "settings": {"file": path}, "filters": filters}


def item(name, index, x):
    return {"name": name, "id": index, "visible": True, "locked": False,
            "pos": {"x": float(x), "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
            "align": 5, "bounds_type": 0, "bounds": {"x": 0.0, "y": 0.0}, "bounds_align": 0,
            "crop_left": 0, "crop_top": 0, "crop_right": 0, "crop_bottom": 0}


def scene_collection(paths, script):
    # Filters as the "+" button adds them: their names and no settings of their own.
    filters = [
        {"id": "sorrelcut_segmentation_filter", "versioned_id": "sorrelcut_segmentation_filter",
         "name": "Background", "settings": {}},
        {"id": "sorrelcut_enhance_filter", "versioned_id": "sorrelcut_enhance_filter",
         "name": "Low-light", "settings": {}},
    ]
    red, green, blue = AWAY_COLOUR
    sources = [
        image_source("Picture", paths[0], filters),
        image_source("Reference", paths[0], []),
        {"id": "color_source", "versioned_id": "color_source_v3", "name": "Away colour",
         "settings": {"color": 0xFF000000 | blue << 16 | green << 8 | red,
                      "width": 2 * SIDE, "height": SIDE}},
        {"id": "scene", "versioned_id": "scene", "name": RUN,
         "settings": {"id_counter": 2, "custom_size": False,
                      "items": [item("Picture", 1, 0), item("Reference", 2, SIDE)]}},
        {"id": "scene", "versioned_id": "scene", "name": "Away",
         "settings": {"id_counter": 1, "custom_size": False,
                      "items": [item("Away colour", 1, 0)]}},
    ]
    return {"name": COLLECTION, "current_scene": RUN, "current_program_scene": RUN,
            "scene_order": [{"name": RUN}, {"name": "Away"}], "sources": sources,
            "groups": [], "transitions": [], "current_transition": "Cut",
            "transition_duration": 300,
            "modules": {"scripts-tool": [{"path": script, "settings": {}}]}}


def prepare(workdir):
    paths = picture_paths(workdir)
    for path, picture in zip(paths, pictures()):
        skimage.io.imsave(path, picture, check_contrast=False)
    run_dir = base.scene_dir(workdir, RUN)
    config = base.config_dir(workdir, RUN)
    recordings = os.path.join(run_dir, "recordings")
    os.makedirs(recordings, exist_ok=True)
    script = os.path.join(run_dir, "chain.lua")
    base.write(script, lua_script(paths))
    base.write(os.path.join(config, "global.ini"), base.global_ini())
    base.write(os.path.join(config, "basic", "profiles", PROFILE, "basic.ini"),
               base.profile_ini(2 * SIDE, SIDE, recordings))
    base.write(os.path.join(config, "basic", "scenes", COLLECTION + ".json"),
               json.dumps(scene_collection(paths, script), indent=1))
    base.write(os.path.join(config, "plugin_config", "obs-sorrelcut", "config.ini"),
               "[config]\ncheck_for_updates=false\n")
    print(RUN)


# ---- verify -----------------------------------------------------------------------------------


def decode(recording):
    width, height = 2 * SIDE, SIDE
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin", "-i", recording, "-f", "rawvideo", "-pix_fmt",
         "rgb24", "-"], check=True, stdout=subprocess.PIPE).stdout
    frames = len(raw) // (width * height * 3)
    return np.frombuffer(raw, np.uint8)[:frames * width * height * 3].reshape(
        frames, height, width, 3)


def outline(mirrored):
    with open(base.POLYGON) as f:
        vertices = np.array(json.load(f)["vertices"], np.float64)
    person = skimage.draw.polygon2mask((SIDE, SIDE), vertices[:, ::-1] - 0.5)
    return person[:, ::-1] if mirrored else person


def checked_pixels():
    """Pixels well away from both pictures' outlines."""
    near = np.zeros((SIDE, SIDE), bool)
    for mirrored in (False, True):
        person = outline(mirrored)
        inside = scipy.ndimage.distance_transform_edt(person)
        outside = scipy.ndimage.distance_transform_edt(~person)
        near |= (person & (inside <= PERSON_MARGIN)) | (~person & (outside <= BACKGROUND_MARGIN))
    return ~near


def close(a, b):
    return (np.abs(a.astype(np.int16) - b.astype(np.int16)) <= TOLERANCE).all(axis=-1)


def verify(workdir):
    run_dir = base.scene_dir(workdir, RUN)
    recordings = os.path.join(run_dir, "recordings")
    files = sorted(os.listdir(recordings)) if os.path.isdir(recordings) else []
    if len(files) != 1:
        print(f"FAIL one recording: {', '.join(files) or 'none'}")
        return 1
    frames = decode(os.path.join(recordings, files[0]))
    source_pictures = pictures()
    checked = checked_pixels()
    rooms = [~outline(False), ~outline(True)]
    away = np.array(AWAY_COLOUR, np.uint8)
    print(f"recording: {len(frames)} frames ({len(frames) / FPS:.1f} s); "
          f"{checked.sum()} of {SIDE * SIDE} pixels of the filtered half checked")

    # Sort the frames: away, or the picture the reference half shows and the state of Background
    # (the room of the filtered half black: on).
    kinds = []
    for frame in frames:
        if close(frame, away).mean() >= AWAY_SHARE:
            kinds.append(("away", None, None))
            continue
        reference = frame[:, SIDE:]
        errors = [np.abs(reference.astype(np.int16) - p).mean() for p in source_pictures]
        shown = int(np.argmin(errors))
        if errors[shown] > TOLERANCE / 2:
            kinds.append(("unknown", None, None))
            continue
        filtered = frame[:, :SIDE]
        room = rooms[shown] & checked
        on = (filtered[room].max(axis=1) <= BLACK_LEVEL).mean() > 0.5
        kinds.append(("chain", shown, on))

    settled = {}
    for shown in (0, 1):
        for on in (True, False):
            chosen = [i for i, k in enumerate(kinds) if k == ("chain", shown, on)]
            name = f"picture {'AB'[shown]}, Background {'on' if on else 'off'}"
            print(f"{name}: {len(chosen)} frames")
            if len(chosen) >= SETTLED_MIN:
                # At most SETTLED_MAX frames spread over all of them bound the median's memory.
                chosen = chosen[::max(1, len(chosen) // SETTLED_MAX)]
                settled[(shown, on)] = np.median(frames[chosen][:, :, :SIDE], axis=0).astype(
                    np.uint8)
    for shown in (0, 1):
        if (shown, True) not in settled:
            print(f"FAIL too few frames of picture {'AB'[shown]} with Background on")
            return 1

    counts = {"away": 0, "unknown": 0, "chain": 0}
    wrong = []
    worst = []
    for index, (frame, kind) in enumerate(zip(frames, kinds)):
        counts[kind[0]] += 1
        if kind[0] != "chain":
            continue
        _, shown, _ = kind
        filtered = frame[:, :SIDE]
        own = [np.zeros_like(filtered), source_pictures[shown]]
        own += [settled[key] for key in settled if key[0] == shown]
        other = [source_pictures[1 - shown]] + [settled[k] for k in settled if k[0] != shown]
        explained = np.zeros((SIDE, SIDE), bool)
        for picture in own:
            explained |= close(filtered, picture)
        unexplained = checked & ~explained
        share = unexplained.sum() / checked.sum()
        worst.append((share, index))
        if share <= WRONG_SHARE:
            continue
        old = np.zeros((SIDE, SIDE), bool)
        for picture in other:
            old |= close(filtered, picture)
        brightest = np.max([p.astype(np.int16).sum(axis=-1) for p in own], axis=0)
        bright = filtered.astype(np.int16).sum(axis=-1) > brightest + 3 * TOLERANCE
        old &= unexplained
        bright &= unexplained & ~old
        rest = unexplained & ~old & ~bright
        wrong.append((index, share, old.sum(), bright.sum(), rest.sum()))

    print(f"frames: {counts['chain']} of the chain scene, {counts['away']} away, "
          f"{counts['unknown']} neither")
    shares = np.array([s for s, _ in worst])
    print(f"unexplained share of the checked pixels per frame: median {np.median(shares):.5f}, "
          f"99th percentile {np.percentile(shares, 99):.5f}, largest {shares.max():.5f} "
          f"(a frame is wrong above {WRONG_SHARE})")
    for index, share, old, bright, rest in wrong:
        print(f"  WRONG frame {index} ({index / FPS:.2f} s): {share:.4f} unexplained; "
              f"{old} px like the other picture, {bright} px over-brightened, {rest} px other")
    for share, index in sorted(worst, reverse=True)[:KEEP_WORST]:
        skimage.io.imsave(os.path.join(run_dir, f"frame-{index:04d}-{share:.4f}.png"),
                          frames[index], check_contrast=False)
    failed = bool(wrong) or counts["unknown"] > 0 or counts["away"] == 0
    if counts["away"] == 0:
        print("FAIL the program never showed the away scene: the script did not run")
    print(f"{len(wrong)} wrong frames")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "prepare":
        prepare(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "verify":
        return verify(argv[2])
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
