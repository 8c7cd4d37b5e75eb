#!/usr/bin/env bash
# Lagged frames in the real OBS Studio application on a few cores (a measurement, not part of the
# test suite): OBS is held to CORES processors (taskset) so that the filters' cost shows, and
# records 20 s of a 1920 x 1080, 30 fps moving video per run, ROUNDS rounds of six runs in turn:
# the host's Color Correction filter on the media source, our segmentation filter (default
# settings), no filter, our enhancement filter (default settings), Color Correction, the
# segmentation filter with the background blurred by 20 passes. obs_app_lag.py then sets each of
# ours against the mean share of the Color Correction runs (at most 1 point above it).
#
#   tests/obs_app/measure_obs_lag_cores.sh BUILD_DIR [ROUNDS] [CORES]
#
# ROUNDS defaults to 4; CORES (a taskset list) to the machine's last four processors. One OBS
# at a time, so the whole measurement takes 2 to 3 minutes a round and uses only those cores
# (and Xvfb, which is not held to them and does little).
# SORRELCUT_LAG_KINDS=colour,segmentation,none keeps only those runs of each round.
# Exits 77 (skipped) when OBS Studio is not installed; SORRELCUT_OBS_APP_KEEP=1 keeps the work
# folder. The network isolation and the end of each run are those of measure_obs_lag.sh.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
rounds="${2:-4}"
processors="$(nproc --all)"
cores="${3:-$((processors > 4 ? processors - 4 : 0))-$((processors - 1))}"

record_seconds=20
work_name=sorrelcut-obs-lag-cores
xvfb_limit=$((rounds * 6 * 300 + 600)) # seconds; ends the display should this script be killed
start_limit=120                        # seconds until the recording must have started
run_limit=240                          # hard limit of one OBS run; SIGINT then, SIGKILL 15 s later
obs_prefix="taskset -c $cores"
source "$here/obs_app_common.sh" "$@"

/usr/bin/python3 "$here/obs_app_lag.py" prepare-host "$work" "$rounds" >"$work/runs.txt"
mapfile -t runs <"$work/runs.txt"
for run in "${runs[@]}"; do
  cmake --install "$build" --prefix "$work/$run/home/.config/obs-studio/plugins" >/dev/null
done
source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")"
echo "OBS on processors $cores; build of $(git -C "$source_dir" describe --always --dirty 2>/dev/null || echo "?")"
record_and_report runs "$record_seconds"
