#!/usr/bin/env bash
# The Debian package: builds it as `make deb` does (tools/make_deb.sh, in BUILD_DIR/deb-build,
# a package build folder of its own), checks its control fields against the libraries this
# release's packages provide, the plug-in's hardening and that no build path is left in it, its
# file list, lets lintian judge it (no error), installs and removes it with apt in a
# copy-on-write view of the machine (apt_install_view.sh), unpacks it into a temporary root and
# loads the plug-in from there in the headless host (test_package).
#
#   tests/check_package.sh BUILD_DIR
#
# Exits 77 (skipped) where dpkg-deb is missing (not a Debian system).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
command -v lintian >/dev/null || { echo "lintian is missing (scripts/setup.sh installs it)"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/sorrelcut-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
source_dir="$(dirname "$here")"
package_build="$build/deb-build"
deb="$("$here/../tools/make_deb.sh" "$package_build" "$work" | tail -n 1)"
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

dpkg-deb -x "$deb" "$work/root"
plugins=/usr/lib/x86_64-linux-gnu/obs-plugins
plugin="$work/root$plugins/obs-sorrelcut.so"
runtime="$work/root$plugins/obs-sorrelcut/libonnxruntime.so.1"

# Depends: for every library the plug-in and the runtime link (but the runtime the package
# carries), the package of this release that owns the file the loader resolves, with a version;
# and obs-studio at least of the libobs built against. Nothing else.
owner() {
  local file
  for file in "$1" "$(readlink -f "$1")"; do
    # "package:arch: /path"; diversions are listed too ("diversion by package from: /path").
    dpkg-query -S "$file" 2>/dev/null | grep -v '^diversion ' | sed -n '1s/[:,].*//p' | grep . &&
      return 0
  done
  return 1
}
declare -A expected_depends=()
libobs_package=""
for binary in "$plugin" "$runtime"; do
  ldd_out="$(env -u LD_LIBRARY_PATH ldd "$binary")"
  for soname in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # "name => /path (address)", or "/path (address)" for the dynamic loader.
    file="$(awk -v name="$soname" '$1 == name && $2 == "=>" {print $3}
      $1 ~ "^/" && $1 ~ ("/" name "$") {print $1}' <<<"$ldd_out")"
    [[ -n "$file" && "$file" != "not" ]] || { fail "$soname of $(basename "$binary") not found"; continue; }
    [[ "$file" != "$work/root/"* ]] || continue
    if ! library_package="$(owner "$file")"; then
      fail "no package owns $file ($soname)"
      continue
    fi
    expected_depends["$library_package"]=1
    [[ "$soname" != libobs.so.* ]] || libobs_package="$library_package"
  done
done
[[ -n "$libobs_package" ]] || fail "the plug-in links no libobs"
depends="$(field Depends)"
declare -A named=()
IFS=',' read -ra entries <<<"$depends"
for entry in "${entries[@]}"; do
  entry="${entry# }"
  name="${entry%% *}"
  named["$name"]=1
  [[ -n "${expected_depends[$name]:-}" || "$name" == obs-studio ]] || fail "Depends names $name: $depends"
  [[ "$entry" == "$name (>= "*")" ]] || fail "Depends entry without a version: $entry"
done
for name in "${!expected_depends[@]}" obs-studio; do
  [[ -n "${named[$name]:-}" ]] || fail "Depends lacks $name: $depends"
done
# The libobs built against, as its pkg-config file gives it (e.g. 30.2.3.1, the last number a
# packaging tweak): obs-studio at least of its first three numbers.
obs_version="$(pkg-config --modversion libobs | cut -d. -f1-3)"
[[ ", $depends," == *", obs-studio (>= $obs_version),"* ]] ||
  fail "Depends lacks obs-studio (>= $obs_version): $depends"
[[ -z "$(field Recommends)" ]] || fail "Recommends: $(field Recommends)"
echo "Depends: $depends"

# Hardening of the plug-in, which reads answers from the network: full RELRO (read-only
# relocations bound at load), the stack protector and fortified libc calls; no path of the
# machine that built it (source, build folders, the runtime's folder) in its bytes.
dynamic="$(readelf -dW "$plugin")"
grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "plug-in not linked with -z now"
grep -q GNU_RELRO <<<"$(readelf -lW "$plugin")" || fail "plug-in has no RELRO segment"
symbols="$(readelf --dyn-syms -W "$plugin" | awk '$7 == "UND" {print $8}')"
grep -q '^__stack_chk_fail@' <<<"$symbols" || fail "plug-in built without the stack protector"
fortified="$(grep -E '^__[a-z_0-9]+_chk@' <<<"$symbols" | grep -v '^__stack_chk_fail@' || true)"
[[ -n "$fortified" ]] || fail "plug-in calls no fortified libc function"
echo "hardening: $(grep -oE '(BIND_NOW|NOW)$' <<<"$dynamic" | sort -u | tr '\n' ' ')RELRO," \
  "$(grep -c . <<<"$fortified") fortified function(s): $(tr '\n' ' ' <<<"$fortified")"
runtime_dir="$(sed -n 's/^SORRELCUT_ONNXRUNTIME_DIR:PATH=//p' "$package_build/CMakeCache.txt")"
# The runtime's version, from the name of the library file the build took: the packaged runtime
# holds it, and the description and README.Debian name it.
runtime_version="$(basename "$(readlink -f "$runtime_dir/lib/libonnxruntime.so.1")")"
runtime_version="${runtime_version#libonnxruntime.so.}"
[[ "$runtime_version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "runtime version: $runtime_version"
strings -a "$runtime" >"$work/runtime.strings"
grep -qxF "$runtime_version" "$work/runtime.strings" ||
  fail "the packaged runtime does not hold its version string $runtime_version"
[[ "$(field Description)" == *"ONNX Runtime $runtime_version "* ]] ||
  fail "the description does not name ONNX Runtime $runtime_version"
grep -qF "ONNX Runtime $runtime_version " "$work/root/usr/share/doc/obs-sorrelcut/README.Debian" ||
  fail "README.Debian does not name ONNX Runtime $runtime_version"
strings -a "$plugin" >"$work/plugin.strings"
for path in "$source_dir" "$package_build" "$build" "$runtime_dir"; do
  if grep -qF "$path" "$work/plugin.strings"; then
    fail "the plug-in holds the build path $path:"
    grep -F "$path" "$work/plugin.strings" | head -n 5
  fi
done

# The file list: the plug-in and its runtime where Debian's OBS and the $ORIGIN run path find
# them, the data, exactly the networks that may be shipped, the licences.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | LC_ALL=C sort >"$work/files"
data=/usr/share/obs/obs-plugins/obs-sorrelcut
doc=/usr/share/doc/obs-sorrelcut
expected=(
  "$plugins/obs-sorrelcut.so" "$plugins/obs-sorrelcut/libonnxruntime.so.1"
  "$data/locale/en-US.ini" "$data/effects/mask_alpha_filter.effect"
  "$data/effects/kawase_blur.effect" "$data/effects/focal_blur_share.effect"
  "$data/effects/blend_images.effect"
  "$doc/copyright" "$doc/changelog.gz" "$doc/NOTICE" "$doc/README.Debian" "$doc/onnxruntime/LICENSE"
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
