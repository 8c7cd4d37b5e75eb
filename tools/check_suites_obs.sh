#!/usr/bin/env bash
# Both filters of the installed Debian package in the real OBS Studio: starts `obs` on a private
# Xvfb with a prepared HOME (check_suites_obs.py: one Image source carrying both filters, nothing
# installed in HOME), records the program output for a few seconds, ends OBS by closing its
# window, and lets check_suites_obs.py judge the logs, the recorded frame and, should OBS die of a
# signal, the stacks gdb took. The display, the network namespace and the OBS runs under gdb are
# the application check's (tests/obs_app/obs_app_common.sh).
# Run by check_suites.sh inside a suite's root once the package is installed:
#
#   tools/check_suites_obs.sh BUILD_DIR OUT_DIR    # OUT_DIR: each run's logs and frame
#
# A run that crashed at exit, or recorded too little to hold the checked frame (a loaded
# machine drops frames), is followed by another, three runs at most; the short one's next run
# records twice as long.
set -euo pipefail

tools="$(cd "$(dirname "$0")" && pwd)"
here="$(dirname "$tools")/tests/obs_app" # obs_app_common.sh finds its helpers beside it
build="$(cd "$1" && pwd)"
out="$2"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

work_name=sorrelcut-suite-obs
xvfb_limit=900 # seconds; ends the display should this script be killed
start_limit=90 # seconds until the recording must have started
run_limit=180  # hard limit of one OBS run
obs_debug=1    # OBS under gdb: every thread's stack should it die of a signal
source "$here/obs_app_common.sh" "$@"

recorded_at=3 # RECORDED_AT of obs_app_check.py
seconds=6
for run in 1 2 3; do
  dir="$work/run-$run"
  /usr/bin/python3 "$tools/check_suites_obs.py" prepare "$dir"
  record_scene "run-$run" "$seconds"
  files=("$dir"/recordings/*)
  got=0
  if [[ -f "${files[0]}" ]]; then
    got="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "${files[0]}" 2>/dev/null || echo 0)"
  fi
  echo "run $run: $(cat "$dir/run.txt"), $got s recorded; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  short=0
  awk -v got="$got" -v need="$recorded_at" 'BEGIN { exit !(got < need + 0.5) }' && short=1
  if [[ "$(cat "$dir/run.txt")" == "exit status 0" ]] && ((!short)); then
    break
  fi
  ((short)) && seconds=$((seconds * 2))
done

status=0
/usr/bin/python3 "$tools/check_suites_obs.py" verify "$work" "$version" || status=$?
for dir in "$work"/run-*; do
  keep="$out/$(basename "$dir")"
  mkdir -p "$keep"
  for file in obs.out run.txt crash.json crash.txt; do
    if [[ -f "$dir/$file" ]]; then cp -p "$dir/$file" "$keep/"; fi
  done
  cp -rp "$dir/home/.config/obs-studio/logs" "$keep/" 2>/dev/null || true
  if [[ -f "$dir/frame.png" ]]; then cp -p "$dir/frame.png" "$keep/"; fi
done
exit "$status"
