#!/usr/bin/env bash
# Installs a Debian package with apt, checks it, and removes it again, in a copy-on-write view
# of this machine: a private mount namespace where an overlay of / (its changes in a folder of
# the caller's) is the root of a chroot. The machine itself is not changed, and the view has no
# network: apt installs from the file and the packages already installed, or fails.
#
#   tests/apt_install_view.sh PACKAGE.deb WORK_DIR
#
# Prints what apt did and the plug-in's runtime as the loader resolves it. Exits 77 when the
# view cannot be made here (no right to make mount namespaces, or / cannot be overlaid).
set -euo pipefail
deb="$1"
work="$2"
if [[ -z "${SORRELCUT_APT_VIEW:-}" ]]; then
  unshare --mount --net --propagation private true 2>/dev/null ||
    { echo "no mount namespace"; exit 77; }
  SORRELCUT_APT_VIEW=1 exec unshare --mount --net --propagation private "$BASH" "$0" "$@"
fi
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" \
  "$work/root" 2>/dev/null || { echo "/ cannot be overlaid here"; exit 77; }
mount -t proc proc "$work/root/proc"
mount --rbind /dev "$work/root/dev"
mkdir -p "$work/root/tmp/package"
cp "$deb" "$work/root/tmp/package/"
name="$(basename "$deb")"
in_view() { chroot "$work/root" env -u LD_LIBRARY_PATH DEBIAN_FRONTEND=noninteractive "$@"; }

in_view apt-get install -y -q "/tmp/package/$name" 2>&1 | grep -E '^(Setting up|Unpacking|E:)' || true
status="$(in_view dpkg-query -W -f='${Status}' obs-sorrelcut 2>/dev/null || true)"
echo "installed: $status"
[[ "$status" == "install ok installed" ]] || exit 1
plugin=/usr/lib/x86_64-linux-gnu/obs-plugins/obs-sorrelcut.so
runtime="$(in_view ldd "$plugin" | awk '$1 == "libonnxruntime.so.1" {print $3}')"
echo "runtime: $runtime"
[[ "$runtime" == /usr/lib/x86_64-linux-gnu/obs-plugins/obs-sorrelcut/libonnxruntime.so.1 ]] || exit 1
libraries="$(in_view ldd "$plugin")"
[[ "$libraries" != *"not found"* ]] || { echo "$libraries"; exit 1; }

in_view apt-get remove -y -q obs-sorrelcut 2>&1 | grep -E '^(Removing|E:)' || true
left="$(in_view find /usr/lib/x86_64-linux-gnu/obs-plugins /usr/share/obs/obs-plugins \
  -name 'obs-sorrelcut*' 2>/dev/null || true)"
echo "left after removal: ${left:-nothing}"
[[ -z "$left" ]]
