#!/usr/bin/env bash
# Screenshots of both filters' property pages in the real OBS Studio application, for README:
# installs the build into a temporary HOME, starts `obs` on a private Xvfb with a window manager
# (openbox; dialogs paint only with one), opens each source's Filters dialog through the
# obs-websocket built into Debian's OBS (tools/property_pages.py), and grabs the dialog's window.
#
#   tools/property_screenshots.sh BUILD_DIR [OUTPUT_DIR]    # make screenshots; default docs/images
#
# OBS runs in a network namespace of its own (obs-websocket listens there on loopback only).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
output="$(mkdir -p "${2:-$here/../docs/images}" && cd "${2:-$here/../docs/images}" && pwd)"

work_name=sorrelcut-property-pages
xvfb_limit=600
start_limit=60
run_limit=300
xvfb_screen=1600x2100x24
source "$here/../tests/obs_app/obs_app_common.sh" "$@"
for tool in openbox xdotool ip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
# A fresh network namespace has its loopback down.
[[ -z "${SORRELCUT_OBS_APP_ISOLATED:-}" ]] || ip link set lo up

openbox --sm-disable >"$work/openbox.log" 2>&1 &
home="$work/home"
cmake --install "$build" --prefix "$home/.config/obs-studio/plugins" >/dev/null
mapfile -t pages < <(/usr/bin/python3 "$here/property_pages.py" prepare "$work")

HOME="$home" XDG_CONFIG_HOME="$home/.config" QT_QPA_PLATFORM=xcb \
  timeout --foreground -s INT -k 15 "$run_limit" \
  obs --collection SorrelcutCheck --profile SorrelcutCheck --multi --disable-updater \
  >"$work/obs.out" 2>&1 &
obs_pid=$!

for page in "${pages[@]}"; do
  IFS=$'\t' read -r source_name file_name dialog_height <<<"$page"
  file="$output/$file_name"
  /usr/bin/python3 "$here/property_pages.py" open 4455 "$source_name"
  window="$(timeout "$start_limit" xdotool search --sync --onlyvisible --name "^Filters for '$source_name'\$" | head -n 1)"
  # OBS's default width, as tall as the page needs; the pointer out of the way. The
  # dialog builds the page of its selected filter after it is shown: let it paint.
  xdotool windowsize "$window" "$(xwininfo -id "$window" | awk '/^  Width:/ {print $2}')" "$dialog_height"
  xdotool mousemove "${xvfb_screen%%x*}" 0
  sleep 8
  geometry="$(xwininfo -id "$window")"
  x="$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")"
  y="$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")"
  width="$(awk '/^  Width:/ {print $2}' <<<"$geometry")"
  height="$(awk '/^  Height:/ {print $2}' <<<"$geometry")"
  ffmpeg -v error -nostdin -y -f x11grab -video_size "${width}x${height}" -i "$DISPLAY+$x,$y" \
    -frames:v 1 "$file"
  echo "$file (${width} x ${height})"
  xdotool windowclose "$window" 2>/dev/null || xdotool key --window "$window" Escape
done

obs="$(pgrep -P "$obs_pid" -x obs | head -n 1 || true)"
if [[ -z "$obs" ]] || ! "$close_window" "$obs"; then
  kill -INT "$obs_pid"
fi
wait "$obs_pid" || echo "OBS exit status $?"
