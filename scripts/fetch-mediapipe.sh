#!/usr/bin/env bash
# Fetches MediaPipe's selfie-segmentation package (Apache-2.0), which ships the two TFLite
# person-segmentation networks that tools/tflite_to_onnx.py converts:
#   selfie_segmentation.tflite            [1,256,256,3] -> [1,256,256,1]
#   selfie_segmentation_landscape.tflite  [1,144,256,3] -> [1,144,256,1]
#
#   scripts/fetch-mediapipe.sh            # prints the extracted package folder on its last line
#   SORRELCUT_CACHE=/some/dir scripts/fetch-mediapipe.sh
#
# Layout of the result:  $SORRELCUT_CACHE/npm/mediapipe-selfie_segmentation-<version>/*.tflite
# Neither the tarball nor the .tflite files belong in the source tree.
set -euo pipefail

PACKAGE="@mediapipe/selfie_segmentation"
PACKAGE_VERSION="0.1.1675465747"
# npm's own integrity record of the tarball; npm pack checks it, and we check it again
# so that a tampered cache cannot slip different networks into the conversion.
INTEGRITY="sha512-IxYxNhwE5VwOm52L1yoFWYLP7q9Pd+NJjzOC5tlepfvEGaY3o9hslhUrx9BgseqdfZtKSDtd/4NfCSMjNzQalA=="

source "$(dirname "$0")/npm-fetch.sh"
DEST="$CACHE/npm/mediapipe-selfie_segmentation-$PACKAGE_VERSION"

if [[ -f "$DEST/.complete" ]]; then
  echo "$DEST"
  exit 0
fi

# npm pack names a scoped package's tarball <scope>-<name>-<version>.tgz.
tarball="$(npm_fetch "$PACKAGE" "$PACKAGE_VERSION" "$INTEGRITY" "mediapipe-selfie_segmentation-$PACKAGE_VERSION.tgz")"

work="$(mktemp -d "$CACHE/extract.XXXXXX")"
trap 'rm -rf "$work"' EXIT
files=(selfie_segmentation.tflite selfie_segmentation_landscape.tflite package.json README.md)
tar -xzf "$tarball" -C "$work" "${files[@]/#/package/}"

rm -rf "$DEST"
mkdir -p "$DEST"
for f in "${files[@]}"; do
  # The tarball's modes are odd (some files have no read bit for others); normalise them.
  install -m 0644 "$work/package/$f" "$DEST/$f"
done
touch "$DEST/.complete"
echo "$DEST"
