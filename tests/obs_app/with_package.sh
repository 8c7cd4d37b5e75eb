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
  # The overlays must not show outside the namespace: its mounts are made private. In a chroot
  # the root is no mount point and unshare cannot do that; there the namespace keeps the
  # machine's propagation, which is good enough only when no mount of the machine is shared.
  propagation=private
  if ! unshare --mount --propagation private true 2>/dev/null; then
    if [[ ! -r /proc/1/mountinfo ]] || grep -q ' shared:' /proc/1/mountinfo; then
      echo "no private mount namespace here, and the machine's mounts are shared" >&2
      exit 1
    fi
    propagation=unchanged
  fi
  SORRELCUT_PACKAGE_NAMESPACE=1 exec unshare --mount --propagation "$propagation" "$BASH" "$0" "$root" "$@"
fi
unset SORRELCUT_PACKAGE_NAMESPACE
for dir in /usr/lib/x86_64-linux-gnu/obs-plugins /usr/share/obs/obs-plugins; do
  [[ -d "$root$dir" ]] || { echo "$root$dir is missing: not an unpacked package" >&2; exit 1; }
  mount -t overlay overlay -o "lowerdir=$root$dir:$dir" "$dir"
done
exec "$@"
