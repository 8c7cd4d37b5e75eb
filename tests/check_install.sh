#!/usr/bin/env bash
# Installs the build into a temporary per-user plug-in folder and checks the layout OBS Studio
# on Linux looks for, and that the plug-in finds its runtime library there by itself.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

plugin="$prefix/obs-sorrelcut/bin/64bit/obs-sorrelcut.so"
failed=0
for file in "$plugin" "$prefix/obs-sorrelcut/bin/64bit/libonnxruntime.so.1" \
  "$prefix/obs-sorrelcut/data/locale/en-US.ini" \
  "$prefix/obs-sorrelcut/data/effects/mask_alpha_filter.effect" \
  "$prefix/obs-sorrelcut/data/effects/kawase_blur.effect" \
  "$prefix/obs-sorrelcut/data/effects/focal_blur_share.effect" \
  "$prefix/obs-sorrelcut/data/effects/blend_images.effect" \
  "$prefix/obs-sorrelcut/data/models/mediapipe.onnx"; do
  if [[ ! -f "$file" ]]; then
    echo "missing: ${file#"$prefix"/}"
    failed=1
  fi
done

# Without LD_LIBRARY_PATH the loader must take the runtime beside the plug-in ($ORIGIN).
resolved="$(env -u LD_LIBRARY_PATH ldd "$plugin" | awk '$1 == "libonnxruntime.so.1" {print $3}')"
if [[ "$resolved" != "$prefix/obs-sorrelcut/bin/64bit/libonnxruntime.so.1" ]]; then
  echo "libonnxruntime.so.1 resolves to '$resolved', not the copy beside the plug-in"
  failed=1
fi

if ((failed)); then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
