#!/usr/bin/env bash
# The Debian package: builds it from the build folder (tools/make_deb.sh), checks its control
# fields and file list, lets lintian judge it (no error), installs and removes it with apt in a
# copy-on-write view of the machine (apt_install_view.sh), unpacks it into a temporary root and
# loads the plug-in from there in the headless host (test_package).
#
#   tests/check_package.sh BUILD_DIR
#
# Exits 77 (skipped) where dpkg-deb is missing (not a Debian system).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
command -v lintian >/dev/null || { echo "lintian is missing (scripts/setup.sh installs it)"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/sorrelcut-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
deb="$("$here/../tools/make_deb.sh" "$build" "$work" | tail -n 1)"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

[[ "$(basename "$deb")" == "obs-sorrelcut_${version}_${arch}.deb" ]] || fail "package named $deb"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == obs-sorrelcut ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[[ -n "$(field Description)" ]] || fail "no Description"
# Depends names the Debian packages of the libraries the plug-in links, with versions.
depends="$(field Depends)"
for library in libobs0 libopencv-core406 libopencv-imgproc406 libcurl4 libstdc++6 libc6; do
  [[ ", $depends" == *", $library (>= "* ]] || fail "Depends lacks $library: $depends"
done
[[ "$depends" != *onnxruntime* ]] || fail "Depends names the runtime the package carries: $depends"

# The file list: the plug-in and its runtime where Debian's OBS and the $ORIGIN run path find
# them, the data, exactly the networks that may be shipped, the licences.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | LC_ALL=C sort >"$work/files"
plugins=/usr/lib/x86_64-linux-gnu/obs-plugins
data=/usr/share/obs/obs-plugins/obs-sorrelcut
doc=/usr/share/doc/obs-sorrelcut
expected=(
  "$plugins/obs-sorrelcut.so" "$plugins/obs-sorrelcut/libonnxruntime.so.1"
  "$data/locale/en-US.ini" "$data/effects/mask_alpha_filter.effect"
  "$data/effects/kawase_blur.effect" "$data/effects/focal_blur_share.effect"
  "$data/effects/blend_images.effect"
  "$doc/copyright" "$doc/changelog.gz" "$doc/NOTICE" "$doc/onnxruntime/LICENSE"
  "$doc/onnxruntime/ThirdPartyNotices.txt.gz" "$doc/rvm-source/rvm.json" "$doc/rvm-source/rvm.bin"
  "$doc/rvm-source/tfjs_to_onnx.py" "$doc/rvm-source/README"
  /usr/share/lintian/overrides/obs-sorrelcut
)
for file in "${expected[@]}"; do
  grep -qxF "$file" "$work/files" || fail "missing: $file"
done
networks="$(grep '\.onnx$' "$work/files" | tr '\n' ' ')"
shipped="$data/models/mediapipe.onnx $data/models/rvm_mobilenetv3_fp32.onnx "
shipped+="$data/models/selfie_segmentation.onnx $data/models/semantic_guided_llie_180x324.onnx "
shipped+="$data/models/tbefn_fp32.onnx $data/models/uretinex_net_180x320.onnx "
shipped+="$data/models/zero_dce_180x320.onnx "
[[ "$networks" == "$shipped" ]] || fail "networks: $networks"
outside="$(grep -v -e "^$plugins/obs-sorrelcut" -e "^$data/" -e "^$doc/" \
  -e '^/usr/share/lintian/overrides/obs-sorrelcut$' "$work/files" || true)"
[[ -z "$outside" ]] || fail "files outside the plug-in's folders: $outside"
# Only obs-sorrelcut.so may match the host's pattern of modules (*.so) in its folder.
modules="$(grep -E "^$plugins/[^/]+\.so$" "$work/files" | tr '\n' ' ')"
[[ "$modules" == "$plugins/obs-sorrelcut.so " ]] || fail "modules in the host's folder: $modules"
echo "files: $(wc -l <"$work/files"), networks: $(wc -w <<<"$networks")"

# lintian: no error (its overrides are in the package; the remaining tags are informational).
if ! lintian --fail-on error "$deb" >"$work/lintian" 2>&1; then
  fail "lintian:"
  cat "$work/lintian"
fi
grep -E '^[EWI]: ' "$work/lintian" | sed 's/^/  lintian /' || true

# apt installs it (its Depends met by what is installed) and removes it without a trace, in a
# copy-on-write view of this machine.
view_status=0
"$here/apt_install_view.sh" "$deb" "$work/view" | sed 's/^/  apt view: /' || view_status=${PIPESTATUS[0]}
if ((view_status == 77)); then
  echo "note: apt install not tried (no copy-on-write view of the machine here)"
elif ((view_status != 0)); then
  fail "apt install / remove in a view of the machine"
fi

# Unpacked into a root of its own, without the build's library path, the plug-in loads with the
# runtime and data of the package and filters pictures.
# Each case in a process of its own, as the other host tests run (a fresh host each).
dpkg-deb -x "$deb" "$work/root"
program="$build/tests/test_package"
cases="$("$program" --gtest_list_tests | awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}')"
[[ -n "$cases" ]] || fail "test_package lists no case"
for case in $cases; do
  if ! env -u LD_LIBRARY_PATH SORRELCUT_PACKAGE_ROOT="$work/root" "$program" \
    --gtest_filter="$case" --gtest_brief=1; then
    fail "test_package $case"
  fi
done

if ((failed)); then
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
