#!/usr/bin/env bash
# Installs the pinned clang-format, 14.0.6 (Debian 12's), from its PyPI wheel into a virtual
# environment of Debian's Python under the repository's .cache/. The format check uses it on
# every Debian release: clang-format 19 (Debian 13) and 21 (unstable) lay out some of the
# sources differently from 14.
#
#   scripts/fetch-clang-format.sh              # installs it if needed; prints the program's path
#   scripts/fetch-clang-format.sh --installed  # prints the path, or fails if it is not installed
set -euo pipefail

VERSION="14.0.6"
# The x86-64 manylinux wheel; pip refuses any other file.
SHA256="d7c1c5e404c58e55f0170f01b3c5611dce6c119e62b5d1020347e0ad97d5a047"
PYTHON=/usr/bin/python3

repo="$(cd "$(dirname "$0")/.." && pwd)"
# A virtual environment works only with the Python that made it, and Debian releases that
# share this tree (chroots of other releases) have different ones.
python_version="$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
venv="$repo/.cache/clang-format-$VERSION-python$python_version"
program="$venv/bin/clang-format"

runs() {
  "$program" --version 2>/dev/null | grep "clang-format version $VERSION " >/dev/null
}
installed() {
  [[ -f "$venv/.complete" ]] && runs
}

if [[ "${1:-}" == "--installed" ]]; then
  if installed; then
    echo "$program"
    exit 0
  fi
  echo "clang-format $VERSION is not installed in $venv (scripts/setup.sh installs it)" >&2
  exit 1
fi

mkdir -p "$repo/.cache"
# Two set-ups of the same release at once install one after the other.
exec 9>"$venv.lock"
flock 9
if ! installed; then
  rm -rf "$venv"
  "$PYTHON" -m venv "$venv"
  requirements="$(mktemp)"
  trap 'rm -f "$requirements"' EXIT
  echo "clang-format==$VERSION --hash=sha256:$SHA256" >"$requirements"
  "$venv/bin/pip" install --quiet --disable-pip-version-check --no-deps --only-binary=:all: \
    --require-hashes -r "$requirements" >&2
  runs || { echo "clang-format $VERSION did not install into $venv" >&2; exit 1; }
  touch "$venv/.complete"
fi
echo "$program"
