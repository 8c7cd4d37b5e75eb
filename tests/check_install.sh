#!/usr/bin/env bash
# Installs the build into a temporary per-user plug-in folder and checks the layout OBS Studio
# on Linux looks for, and that the plug-in finds its runtime library by itself: the copy beside
# it, or the system's when the build uses that one.
#
#   tests/check_install.sh BUILD SONAME bundled|system
set -euo pipefail
build="$1"
soname="${2:-libonnxruntime.so.1}"
runtime="${3:-bundled}"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

plugin="$prefix/obs-sorrelcut/bin/64bit/obs-sorrelcut.so"
beside="$prefix/obs-sorrelcut/bin/64bit/libonnxruntime.so.1"
failed=0
if [[ "$runtime" == bundled ]]; then
  expected_files=("$beside")
else
  expected_files=()
  if [[ -e "$beside" ]]; then
    echo "a runtime was installed beside the plug-in, which uses the system's"
    failed=1
  fi
fi
for file in "$plugin" "${expected_files[@]}" \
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

# Without LD_LIBRARY_PATH the loader must take the runtime beside the plug-in ($ORIGIN), or the
# system's from the system's folders.
resolved="$(env -u LD_LIBRARY_PATH ldd "$plugin" | awk -v name="$soname" '$1 == name {print $3}')"
if [[ "$runtime" == bundled && "$resolved" != "$beside" ]]; then
  echo "$soname resolves to '$resolved', not the copy beside the plug-in"
  failed=1
elif [[ "$runtime" == system && ( ! -f "$resolved" || "$resolved" == "$prefix"/* ) ]]; then
  echo "$soname resolves to '$resolved', not the system's runtime"
  failed=1
fi

if ((failed)); then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
