#!/usr/bin/python3
"""The property pages of both filters in the real OBS Studio application, for README's
screenshots; tools/property_screenshots.sh runs OBS between the steps.

    property_pages.py prepare WORKDIR    # one line per page: SOURCE<TAB>FILE NAME<TAB>HEIGHT
    property_pages.py open PORT SOURCE   # asks OBS (obs-websocket) to open SOURCE's Filters dialog

`prepare` writes WORKDIR/home/.config/obs-studio/ with obs-websocket listening on loopback
without authentication (OBS runs in a network namespace of its own) and a scene collection of
two Image sources, each with one of our filters under its default name (the locale's): the
astronaut photograph with the segmentation filter (its advanced rows shown, the background
blurred) and a darkened copy with the enhancement filter. HEIGHT is the dialog's height that
shows the whole page (at OBS's default width).
"""

import json
import os
import re
import sys
import time

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "obs_app"))
import obs_app_check  # noqa: E402  (the OBS application check's configuration helpers)

PORT = 4455
# Per page: the source, its picture, the filter, the locale key of its name, its stored settings,
# the screenshot's file name, the dialog's height.
PAGES = [
    ("Camera", "photograph", "sorrelcut_segmentation_filter", "Sorrelcut",
     {"advanced": True, "blur_background": 6, "enable_focal_blur": True},
     "background-filter-page.png", 1960),
    ("Dark room", "dark", "sorrelcut_enhance_filter", "EnhancePortrait", {},
     "low-light-filter-page.png", 1100),
]
CONNECT_TRIES = 120  # one every half second while OBS starts


def locale_text(key):
    with open(os.path.join(REPO, "data", "locale", "en-US.ini")) as f:
        for line in f:
            match = re.match(r'(\w+)="(.*)"$', line.strip())
            if match and match.group(1) == key:
                return match.group(2)
    return key


def scene_collection(pictures):
    sources, items = [], []
    for index, (source, picture, filter_id, name_key, settings, _, _) in enumerate(PAGES):
        sources.append({
            "id": "image_source", "versioned_id": "image_source", "name": source,
            "settings": {"file": pictures[picture]},
            "filters": [{"id": filter_id, "versioned_id": filter_id,
                         "name": locale_text(name_key), "settings": settings}],
        })
        items.append({"name": source, "id": index + 1, "visible": index == 0, "locked": False,
                      "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
                      "align": 5, "bounds_type": 0, "bounds": {"x": 0.0, "y": 0.0},
                      "bounds_align": 0, "crop_left": 0, "crop_top": 0, "crop_right": 0,
                      "crop_bottom": 0})
    sources.append({"id": "scene", "versioned_id": "scene", "name": "Scene",
                    "settings": {"id_counter": len(items), "custom_size": False,
                                 "items": items}})
    return {"name": obs_app_check.COLLECTION, "current_scene": "Scene",
            "current_program_scene": "Scene", "scene_order": [{"name": "Scene"}],
            "sources": sources, "groups": [], "transitions": [],
            "current_transition": "Fade", "transition_duration": 300}


def prepare(workdir):
    config = os.path.join(workdir, "home", ".config", "obs-studio")
    dark = obs_app_check.dark_picture_path(workdir)
    obs_app_check.skimage.io.imsave(dark, obs_app_check.dark_picture(), check_contrast=False)
    pictures = {"photograph": obs_app_check.PHOTOGRAPH, "dark": dark}
    profile = obs_app_check.PROFILE
    global_ini = obs_app_check.global_ini().replace(
        "FirstLoad=false\nServerEnabled=false\nAlertsEnabled=false\n",
        f"FirstLoad=false\nServerEnabled=true\nServerPort={PORT}\nAuthRequired=false\n"
        "AlertsEnabled=false\n")
    obs_app_check.write(os.path.join(config, "global.ini"), global_ini)
    height, width = obs_app_check.photograph().shape[:2]
    recordings = os.path.join(workdir, "recordings")
    obs_app_check.write(os.path.join(config, "basic", "profiles", profile, "basic.ini"),
                        obs_app_check.profile_ini(width, height, recordings))
    obs_app_check.write(
        os.path.join(config, "basic", "scenes", obs_app_check.COLLECTION + ".json"),
        json.dumps(scene_collection(pictures), indent=1))
    obs_app_check.write(os.path.join(config, "plugin_config", "obs-sorrelcut", "config.ini"),
                        "[config]\ncheck_for_updates=false\n")
    for source, _, _, _, _, file_name, height in PAGES:
        print(f"{source}\t{file_name}\t{height}")


def request(ws, request_type, data, request_id):
    ws.send(json.dumps({"op": 6, "d": {"requestType": request_type, "requestId": request_id,
                                       "requestData": data}}))
    while True:
        message = json.loads(ws.recv())
        if message.get("op") == 7 and message["d"].get("requestId") == request_id:
            status = message["d"]["requestStatus"]
            if not status.get("result"):
                raise RuntimeError(f"{request_type}: {status}")
            return message["d"].get("responseData")


def open_filters(port, source):
    ws = None
    for _ in range(CONNECT_TRIES):
        try:
            ws = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=30)
            break
        except OSError:
            time.sleep(0.5)
    if ws is None:
        raise RuntimeError(f"obs-websocket does not answer on port {port}")
    hello = json.loads(ws.recv())
    if hello.get("op") != 0:
        raise RuntimeError(f"no Hello from obs-websocket: {hello}")
    ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}}))
    if json.loads(ws.recv()).get("op") != 2:
        raise RuntimeError("obs-websocket did not identify us")
    request(ws, "OpenInputFiltersDialog", {"inputName": source}, "open")
    ws.close()


def main(argv):
    if len(argv) == 3 and argv[1] == "prepare":
        prepare(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "open":
        open_filters(int(argv[2]), argv[3])
        return 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
