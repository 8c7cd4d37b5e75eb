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

command -v obs >/dev/null || { echo "obs (OBS Studio) is not installed: skipped"; exit 77; }
for tool in Xvfb ffmpeg timeout /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (scripts/setup.sh installs it)"
    exit 1
  fi
done

# Once, re-run the whole check inside a network namespace of its own (as root, or as a user
# mapped to root when user namespaces are allowed); Xvfb and OBS then have no network at all.
if [[ -z "${SORRELCUT_OBS_APP_ISOLATED:-}" ]]; then
  for isolate in "unshare -n" "unshare -n -r"; do
    if $isolate true 2>/dev/null; then
      SORRELCUT_OBS_APP_ISOLATED="$isolate" exec $isolate "$BASH" "$0" "$@"
    fi
  done
  echo "note: no private network namespace; OBS runs with its proxies on a closed loopback port"
fi
echo "network: ${SORRELCUT_OBS_APP_ISOLATED:-shared}"
# The host's service-list update uses libcurl, which honours these.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
export HTTPS_PROXY="$https_proxy" ALL_PROXY="$https_proxy" all_proxy="$https_proxy"
unset no_proxy NO_PROXY

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[[ -n "$version" ]] || { echo "no project version in $build/CMakeCache.txt"; exit 1; }

record_seconds=20
start_limit=90       # seconds until the recording must have started
run_limit=180        # hard limit of one OBS run; SIGINT then, SIGKILL 15 s later

work="$(mktemp -d "${TMPDIR:-/tmp}/sorrelcut-obs-lag.XXXXXX")"
xvfb_pid=""
finish() {
  local status=$?
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # A failed run keeps its recordings, decoded frames, logs and settings for a look.
  if ((status == 0)) && [[ -z "${SORRELCUT_OBS_APP_KEEP:-}" ]]; then
    rm -rf "$work"
  else
    echo "work folder kept: $work"
  fi
}
trap finish EXIT

# A display of our own, on a free number chosen by Xvfb itself; the limit ends it should this
# script be killed. -noreset: otherwise the server resets when its last client leaves and
# drops the connections that arrive meanwhile (an OBS run starting as another one ends).
timeout 3600 Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
[[ -s "$work/display" ]] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
DISPLAY=":$(tr -d '\n' <"$work/display")"
export DISPLAY
unset XAUTHORITY WAYLAND_DISPLAY
echo "display: $DISPLAY"

running() { # PID: the process exists and is not a zombie
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" && [[ "$state" != Z ]]
}

# record_scene SCENE SECONDS: one OBS run in the scene's own HOME, recording for SECONDS; its
# outcome goes to SCENE/run.txt. No --disable-missing-files-check: with it OBS 29 never frees its
# missing-files record (one leak in the count); without it the check finds every file and shows
# nothing.
record_scene() {
  local scene="$1" seconds="$2" dir="$work/$1" pid status=0
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" QT_QPA_PLATFORM=xcb \
    timeout --foreground -s INT -k 15 "$run_limit" \
    obs --collection SorrelcutCheck --profile SorrelcutCheck --multi --disable-updater \
    --startrecording >"$dir/obs.out" 2>&1 &
  pid=$!
  local deadline=$((SECONDS + start_limit))
  until grep -qs "==== Recording Start" "$dir/obs.out"; do
    if ! running "$pid" || ((SECONDS > deadline)); then
      echo "recording did not start" >"$dir/run.txt"
      kill -INT "$pid" 2>/dev/null || true
      wait "$pid" || true
      return
    fi
    sleep 0.2
  done
  sleep "$seconds"
  # OBS 29 on Linux quits on SIGINT as from its window: outputs stopped, scene data and
  # modules released, the leak count logged. timeout passes the signal on to OBS alone (its
  # muxer process must finish the file) and kills it 15 s later should it hang.
  kill -INT "$pid"
  wait "$pid" || status=$?
  echo "exit status $status" >"$dir/run.txt"
}


/usr/bin/python3 "$here/obs_app_lag.py" prepare "$work" "$here/../../data/models" >"$work/runs.txt"
mapfile -t runs <"$work/runs.txt"
for run in "${runs[@]}"; do
  cmake --install "$build" --prefix "$work/$run/home/.config/obs-studio/plugins" >/dev/null
done
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in "${runs[@]}"; do
  record_scene "$run" "$record_seconds"
  echo "[$run] $(cat "$work/$run/run.txt"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
done
/usr/bin/python3 "$here/obs_app_lag.py" report "$work"
