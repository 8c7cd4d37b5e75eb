# Sourced by the fetch scripts: fetches one npm package's tarball into the cache with npm pack
# and checks it against npm's integrity record, so that a tampered cache cannot slip other files
# into the build.
#
#   npm_fetch PACKAGE VERSION INTEGRITY TARBALL_NAME   # prints the tarball's path

CACHE="${SORRELCUT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/obs-sorrelcut}"

npm_fetch() {
  local package="$1" version="$2" integrity="$3" name="$4"
  command -v npm >/dev/null || { echo "npm is needed to fetch $package" >&2; return 1; }
  mkdir -p "$CACHE/npm"
  local tarball="$CACHE/npm/$name"
  if [[ ! -f "$tarball" ]]; then
    (cd "$CACHE/npm" && npm pack --silent "$package@$version" >/dev/null)
  fi
  local actual
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [[ "$actual" != "$integrity" ]]; then
    echo "integrity mismatch for $tarball" >&2
    echo "  expected $integrity" >&2
    echo "  got      $actual" >&2
    rm -f "$tarball"
    return 1
  fi
  echo "$tarball"
}
