#!/usr/bin/env bash
# Lagged frames in the real OBS Studio application (a measurement, not part of the test suite):
# installs the build into a temporary HOME per run, then records 20 s of a 1280 x 720, 30 fps
# moving video, one OBS run at a time, alternating runs without our filters with runs of each
# shipped network in its filter, and lets obs_app_lag.py compare OBS's "Number of lagged frames
# due to rendering lag/stalls" and check that the picture still follows the video.
#
#   tests/obs_app/measure_obs_lag.sh BUILD_DIR
#
# Exits 77 (skipped) when OBS Studio is not installed. OBS runs in a private network namespace
# (`unshare -n`) when the system allows one; in any case its HTTP clients are pointed at a closed
# loopback port, so nothing leaves the machine. SORRELCUT_OBS_APP_KEEP=1 keeps the work folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"

record_seconds=20
work_name=sorrelcut-obs-lag
xvfb_limit=3600      # seconds; ends the display should this script be killed
start_limit=90       # seconds until the recording must have started
run_limit=180        # hard limit of one OBS run; SIGINT then, SIGKILL 15 s later
source "$here/obs_app_common.sh" "$@"

/usr/bin/python3 "$here/obs_app_lag.py" prepare "$work" "$here/../../data/models" >"$work/runs.txt"
mapfile -t runs <"$work/runs.txt"
for run in "${runs[@]}"; do
  cmake --install "$build" --prefix "$work/$run/home/.config/obs-studio/plugins" >/dev/null
done
record_and_report runs "$record_seconds"
