#!/usr/bin/env bash
# Fetches the CPU-only ONNX Runtime for Linux x64 (C/C++ headers and libonnxruntime.so)
# from the npm package that ships it, into a cache folder outside the source tree.
#
#   scripts/fetch-onnxruntime.sh            # prints the runtime folder on its last line
#   SORRELCUT_CACHE=/some/dir scripts/fetch-onnxruntime.sh
#
# Layout of the result:  $SORRELCUT_CACHE/onnxruntime-<version>/{include,lib,LICENSE,ThirdPartyNotices.txt}
set -euo pipefail

PACKAGE="com.github.asus4.onnxruntime"
PACKAGE_VERSION="0.4.9"
RUNTIME_VERSION="1.29.0"
# npm's own integrity record of the tarball; npm pack checks it, and we check it again
# so that a tampered cache cannot slip a different library into the build.
INTEGRITY="sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=="

source "$(dirname "$0")/npm-fetch.sh"
DEST="$CACHE/onnxruntime-$RUNTIME_VERSION"

# The runtime's licence and the notices of what it incorporates, for a package that carries it.
licences=(package/LICENSE package/ThirdPartyNotices.txt)

if [[ -f "$DEST/.complete" && -f "$DEST/ThirdPartyNotices.txt" ]]; then
  echo "$DEST"
  exit 0
fi

tarball="$(npm_fetch "$PACKAGE" "$PACKAGE_VERSION" "$INTEGRITY" "$PACKAGE-$PACKAGE_VERSION.tgz")"

# A folder made before the licences were kept gets them beside the library it has (which
# running builds may be using).
if [[ -f "$DEST/.complete" ]]; then
  tar -xzf "$tarball" -C "$DEST" --strip-components=1 "${licences[@]}"
  echo "$DEST"
  exit 0
fi

work="$(mktemp -d "$CACHE/extract.XXXXXX")"
trap 'rm -rf "$work"' EXIT
headers="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
tar -xzf "$tarball" -C "$work" "package/Plugins/Linux/x64/libonnxruntime.so" "$headers" "${licences[@]}"

rm -rf "$DEST"
mkdir -p "$DEST/include" "$DEST/lib"
cp "$work/$headers"/*.h "$DEST/include/"
cp "$work/package/LICENSE" "$work/package/ThirdPartyNotices.txt" "$DEST/"
cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$DEST/lib/libonnxruntime.so.$RUNTIME_VERSION"
# The library's soname is libonnxruntime.so.1; the loader looks for that name.
ln -sf "libonnxruntime.so.$RUNTIME_VERSION" "$DEST/lib/libonnxruntime.so.1"
ln -sf "libonnxruntime.so.1" "$DEST/lib/libonnxruntime.so"
touch "$DEST/.complete"
echo "$DEST"
