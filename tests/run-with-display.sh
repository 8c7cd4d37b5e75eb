#!/usr/bin/env bash
# Runs a command with an X display: the current one, or a private Xvfb when there is none.
# -noreset: by default the X server resets whenever its last client leaves and drops the
# connections that arrive meanwhile, so a test starting just as another one ends could not
# open the display.
set -euo pipefail
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x720x24 -nolisten tcp -noreset" "$@"
