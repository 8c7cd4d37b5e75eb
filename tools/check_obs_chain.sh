#!/usr/bin/env bash
# Background then Low-light on one source in the real OBS Studio application, through
# switch-offs of Background and scene switches away and back (a check of the recorded frames,
# not part of the test suite): installs the build into a temporary HOME, records 26 s of the
# program output while OBS's Lua scripting drives the filters and the scenes, and lets
# tools/obs_chain_check.py judge every recorded frame.
#
#   tools/check_obs_chain.sh BUILD_DIR
#
# Exits 77 (skipped) when OBS Studio is not installed. As tests/obs_app/check_obs_app.sh: a
# private Xvfb, a private network namespace where the system allows one, HTTP clients pointed
# at a closed loopback port. SORRELCUT_OBS_APP_KEEP=1 keeps the work folder (the recording and
# the worst frames as PNG files).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"

record_seconds=26 # the script's timeline ends at 24.5 s (obs_chain_check.py)
work_name=sorrelcut-obs-chain
xvfb_screen=1280x720x24
xvfb_limit=600 # seconds; ends the display should this script be killed
start_limit=90 # seconds until the recording must have started
run_limit=180  # hard limit of the OBS run; SIGINT then, SIGKILL 15 s later
source "$here/../tests/obs_app/obs_app_common.sh" "$@"

run="$(/usr/bin/python3 "$here/obs_chain_check.py" prepare "$work")"
cmake --install "$build" --prefix "$work/$run/home/.config/obs-studio/plugins" >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
record_scene "$run" "$record_seconds"
echo "[$run] OBS run: $(cat "$work/$run/run.txt"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
log="$(ls -t "$work/$run/home/.config/obs-studio/logs/"* 2>/dev/null | head -n 1 || true)"
[[ -n "$log" ]] && grep -h "chain:" "$log" | sed 's/^/  /' || echo "  no script lines in the log"
/usr/bin/python3 "$here/obs_chain_check.py" verify "$work"
