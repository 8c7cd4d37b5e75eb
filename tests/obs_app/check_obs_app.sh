#!/usr/bin/env bash
# The plug-in in the real OBS Studio application: installs the build into a temporary HOME as
# the README says, starts `obs` once per scene (a transparent, a blurred and an enhanced Image
# source) on a private Xvfb, records the program output for a few seconds, makes OBS exit
# cleanly, and lets obs_app_check.py judge the recorded frames and OBS's logs. One more scene,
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
# less video than the time it ran; such a recording is kept aside (SCENE/short-N) and the scene
# recorded again for twice as long. The checks judge the last run.
run_scene() {
  local scene="$1" dir="$work/$1" seconds="$record_seconds" attempt
  for attempt in 1 2 3; do
    obs_prefix="${scene_prefix[$scene]:-}" record_scene "$scene" "$seconds" --scene "$scene"
    [[ "$(cat "$dir/run.txt")" == "exit status 0" ]] || return 0
    awk -v got="$(recorded_seconds "$scene")" -v need="$recorded_at" \
      'BEGIN { exit !(got >= need + 0.5) }' && return 0
    ((attempt < 3)) || return 0
    echo "$seconds s run: $(recorded_seconds "$scene") s of video" >"$dir/short-$attempt.txt"
    mv "$dir/recordings" "$dir/short-$attempt"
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

failed=0
for scene in "${scenes[@]}"; do
  outcome="$(cat "$work/$scene/run.txt" 2>/dev/null || echo "no outcome")"
  echo "[$scene] OBS run: $outcome"
  for short in "$work/$scene"/short-*.txt; do
    [[ -f "$short" ]] && echo "  recorded again after a $(cat "$short")"
  done
  if [[ "$outcome" != "exit status 0" ]]; then
    failed=1
    tail -n 20 "$work/$scene/obs.out" 2>/dev/null | sed 's/^/    /' || true
  fi
done
/usr/bin/python3 "$here/obs_app_check.py" verify "$work" "$version" || failed=1
if ((failed)); then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
