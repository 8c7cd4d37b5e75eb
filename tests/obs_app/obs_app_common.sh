# The set-up shared by check_obs_app.sh and measure_obs_lag.sh, sourced by them with their own
# arguments once they have set `work_name`, `xvfb_limit`, `start_limit` and `run_limit`:
#
#   source "$here/obs_app_common.sh" "$@"
#
# `xvfb_screen` may set the display's size (default 1280x720x24). It checks the tools, re-runs the calling script in a network namespace of its own, points the
# host's HTTP clients at a closed loopback port, reads the build's version into `version`, makes
# the work folder `work` (removed at exit unless the run failed or SORRELCUT_OBS_APP_KEEP is set),
# starts a private Xvfb as DISPLAY, and defines `running` and `record_scene`, which ends each OBS
# run by closing its window (close_window.c).

command -v obs >/dev/null || { echo "obs (OBS Studio) is not installed: skipped"; exit 77; }
for tool in Xvfb ffmpeg timeout /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (scripts/setup.sh installs it)"
    exit 1
  fi
done

# Once, re-run the whole script inside a network namespace of its own (as root, or as a user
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
close_window="$build/tests/obs_app_close_window" # built with the tests (close_window.c)
[[ -x "$close_window" ]] || { echo "$close_window is missing: build the tests first"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/$work_name.XXXXXX")"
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

# A display of our own, on a free number chosen by Xvfb itself; the limit ends it should the
# script be killed. -noreset: otherwise the server resets when its last client leaves and
# drops the connections that arrive meanwhile (an OBS run starting as another one ends).
timeout "$xvfb_limit" Xvfb -displayfd 3 -screen 0 "${xvfb_screen:-1280x720x24}" -nolisten tcp -noreset \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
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

# obs_process PID: the process id of the OBS that PID is or runs (under timeout, gdb and
# with_package.sh, which replaces itself); nothing when there is none.
obs_process() {
  local pids=("$1") children pid _
  for _ in 1 2 3 4; do
    children=()
    for pid in "${pids[@]}"; do
      if [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == obs ]]; then
        echo "$pid"
        return
      fi
      mapfile -t -O "${#children[@]}" children < <(pgrep -P "$pid" || true)
    done
    ((${#children[@]})) || return 0
    pids=("${children[@]}")
  done
}

# record_scene SCENE SECONDS [OBS ARGUMENTS...]: one OBS run in the scene's own HOME, recording
# for SECONDS; its outcome goes to SCENE/run.txt. `obs_prefix`, when set, is a command (with its
# arguments, split at spaces) that OBS is run under, which must replace itself with OBS. With
# `obs_debug` set, OBS runs under gdb (gdb_crash_report.py), which writes SCENE/crash.json and
# crash.txt, every thread's stack, should OBS die of a signal or hang until the limit. No
# --disable-missing-files-check: with it OBS 29 never frees its missing-files record (one leak
# in the count); without it the check finds every file and shows nothing.
record_scene() {
  local scene="$1" seconds="$2" dir="$work/$1" pid status=0 debugger=()
  shift 2
  rm -f "$dir/crash.json" "$dir/crash.txt"
  if [[ -n "${obs_debug:-}" ]]; then
    debugger=(gdb -q -nx -batch -x "$here/gdb_crash_report.py" --args)
  fi
  # shellcheck disable=SC2086 # obs_prefix: a command and its arguments, or empty
  HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" QT_QPA_PLATFORM=xcb \
    SORRELCUT_CRASH_REPORT="$dir/crash" \
    timeout --foreground -s INT -k 15 "$run_limit" ${obs_prefix:-} "${debugger[@]}" \
    obs --collection SorrelcutCheck --profile SorrelcutCheck --multi --disable-updater \
    "$@" --startrecording >"$dir/obs.out" 2>&1 &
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
  # OBS quits as from its window's close button: outputs stopped, scene data and modules
  # released, the leak count logged. Not by SIGINT: OBS 29 quits from inside its signal handler,
  # which now and then deadlocks in libxcb or crashes in Qt when the signal arrives while the
  # window is being drawn (7 of about 90 runs here, and once without our filters). SIGINT only
  # when the window cannot be found; should OBS hang, timeout ends it at the run's limit.
  local obs_pid
  obs_pid="$(obs_process "$pid")"
  if [[ -z "$obs_pid" ]] || ! "$close_window" "$obs_pid"; then
    kill -INT "${obs_pid:-$pid}" 2>/dev/null || true # or OBS has ended already
  fi
  wait "$pid" || status=$?
  echo "exit status $status" >"$dir/run.txt"
}

# Records every scene of the array named by $1 for SECONDS ($2), one OBS at a time, printing each
# outcome with the load average, then the lag report of obs_app_lag.py over them.
record_and_report() {
  local -n scenes="$1"
  local seconds="$2" scene
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for scene in "${scenes[@]}"; do
    record_scene "$scene" "$seconds"
    echo "[$scene] $(cat "$work/$scene/run.txt"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  /usr/bin/python3 "$here/obs_app_lag.py" report "$work"
}
