#!/usr/bin/env bash
# The plug-in in the real OBS Studio application: installs the build into a temporary HOME as
# the README says, starts `obs` once per scene (a transparent, a blurred and an enhanced Image
# source) on a private Xvfb under gdb, records the program output for a few seconds, asks OBS to
# quit, and lets obs_app_check.py judge the recorded frames, OBS's logs and how OBS ended: a
# crash of OBS's own at exit (OBS 30 has one in about half of its runs) is told apart from a
# fault of the plug-in by the stacks gdb took and the plug-in's log lines (obs_app_ending.py),
# and is reported, not failed. One more scene,
# "Packaged" (transparent), runs with the Debian package (tools/make_deb.sh) in the system's
# plug-in folders of a private mount namespace (with_package.sh) and nothing in its HOME.
#
#   tests/obs_app/check_obs_app.sh BUILD_DIR
#
# Exits 77 (skipped) when OBS Studio is not installed. OBS runs in a private network namespace
# (`unshare -n`) when the system allows one; in any case its HTTP clients are pointed at a closed
# loopback port, so nothing leaves the machine. SORRELCUT_OBS_APP_KEEP=1 keeps the work folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"

record_seconds=5     # the first try; the checked frame is 3 s in (RECORDED_AT of obs_app_check.py)
recorded_at=3
work_name=sorrelcut-obs-app
xvfb_limit=900       # seconds; ends the display should this script be killed
start_limit=60       # seconds until the recording must have started
run_limit=120        # hard limit of one OBS run; SIGINT then, SIGKILL 15 s later
source "$here/obs_app_common.sh" "$@"
# OBS runs under gdb, which records its stacks should it crash (gdb_crash_report.py).
command -v gdb >/dev/null || { echo "gdb is missing (scripts/setup.sh installs it)"; exit 1; }
obs_debug=1

/usr/bin/python3 "$here/obs_app_check.py" prepare "$work" >"$work/scenes.txt"
mapfile -t scenes <"$work/scenes.txt"
declare -A scene_prefix # per scene: the command OBS runs under, when not plainly

# Seconds of video in SCENE's recording (0 when there is none).
recorded_seconds() {
  local files=("$work/$1"/recordings/*)
  [[ -f "${files[0]}" ]] || { echo 0; return; }
  ffprobe -v error -show_entries format=duration -of csv=p=0 "${files[0]}" 2>/dev/null || echo 0
}

# run_scene SCENE: records SCENE until its recording reaches past the checked frame. OBS drops
# the frames it cannot render and encode in time, so on a loaded machine a recording can hold
# less video than the time it ran; such a recording is kept aside (SCENE/short-N, with OBS's
# crash report when it crashed at exit) and the scene recorded again for twice as long. Only a
# run that ended well (a clean exit or OBS's own crash at exit, obs_app_check.py ending) is
# recorded again; the checks judge the last run.
run_scene() {
  local scene="$1" dir="$work/$1" seconds="$record_seconds" attempt ending
  for attempt in 1 2 3; do
    obs_prefix="${scene_prefix[$scene]:-}" record_scene "$scene" "$seconds" --scene "$scene"
    ending="$(/usr/bin/python3 "$here/obs_app_check.py" ending "$work" "$scene")" || return 0
    awk -v got="$(recorded_seconds "$scene")" -v need="$recorded_at" \
      'BEGIN { exit !(got >= need + 0.5) }' && return 0
    ((attempt < 3)) || return 0
    echo "$seconds s run: $(recorded_seconds "$scene") s of video; $ending" >"$dir/short-$attempt.txt"
    mv "$dir/recordings" "$dir/short-$attempt"
    mv "$dir"/crash.* "$dir/short-$attempt/" 2>/dev/null || true
    mkdir "$dir/recordings"
    seconds=$((seconds * 2))
  done
}

# One install per HOME, one after the other (each writes the build's install manifest); the
# packaged scene's OBS gets the package instead.
packaged=Packaged # PACKAGED of obs_app_check.py
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is missing (Debian's dpkg)"; exit 1; }
deb="$("$here/../../tools/make_deb.sh" "$build/deb-build" "$work" | tail -n 1)"
dpkg-deb -x "$deb" "$work/package-root"
for scene in "${scenes[@]}"; do
  if [[ "$scene" == "$packaged" ]]; then
    scene_prefix["$scene"]="$here/with_package.sh $work/package-root"
    continue
  fi
  cmake --install "$build" --prefix "$work/$scene/home/.config/obs-studio/plugins" >/dev/null
done

# The runs share the display and nothing else.
runs=()
for scene in "${scenes[@]}"; do
  run_scene "$scene" &
  runs+=($!)
done
wait "${runs[@]}"

# How each run ended (the end of OBS's output for a failure); verify checks it again with the
# rest.
failed=0
exit_crashes=0
for scene in "${scenes[@]}"; do
  ended_well=1
  ending="$(/usr/bin/python3 "$here/obs_app_check.py" ending "$work" "$scene")" || ended_well=0
  echo "[$scene] OBS run: $ending"
  if ((!ended_well)); then
    tail -n 20 "$work/$scene/obs.out" 2>/dev/null | sed 's/^/    /' || true
  elif [[ "$ending" == "OBS's own crash at exit"* ]]; then
    exit_crashes=$((exit_crashes + 1))
  fi
  for short in "$work/$scene"/short-*.txt; do
    [[ -f "$short" ]] && echo "  recorded again after a $(cat "$short")"
  done
done
/usr/bin/python3 "$here/obs_app_check.py" verify "$work" "$version" || failed=1
echo "OBS crashed at exit on its own in $exit_crashes of ${#scenes[@]} runs (not failures)"
if ((failed)); then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
