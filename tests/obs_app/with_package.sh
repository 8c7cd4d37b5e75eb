#!/usr/bin/env bash
# Runs a command where Debian's OBS Studio finds the plug-in as the Debian package installs it,
# without installing anything on the machine: in a mount namespace of its own, the system's
# plug-in folders are read-only overlays of the unpacked package over the folders as they are.
#
#   tests/obs_app/with_package.sh ROOT COMMAND [ARGUMENTS...]    # ROOT: dpkg-deb -x of the package
#
# The command runs in this process (it replaces it), so a caller's process id stays the
# command's. Needs the right to make mount namespaces (root, as the check runs).
set -euo pipefail
root="$1"
shift
if [[ -z "${SORRELCUT_PACKAGE_NAMESPACE:-}" ]]; then
  SORRELCUT_PACKAGE_NAMESPACE=1 exec unshare --mount --propagation private "$BASH" "$0" "$root" "$@"
fi
unset SORRELCUT_PACKAGE_NAMESPACE
for dir in /usr/lib/x86_64-linux-gnu/obs-plugins /usr/share/obs/obs-plugins; do
  [[ -d "$root$dir" ]] || { echo "$root$dir is missing: not an unpacked package" >&2; exit 1; }
  mount -t overlay overlay -o "lowerdir=$root$dir:$dir" "$dir"
done
exec "$@"
