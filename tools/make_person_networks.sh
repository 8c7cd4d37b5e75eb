#!/usr/bin/env bash
# Regenerates the two shipped person-segmentation networks from MediaPipe's TFLite files:
#   data/models/selfie_segmentation.onnx  [1,256,256,3] -> [1,256,256,1] person probability
#   data/models/mediapipe.onnx            [1,144,256,3] -> [1,144,256,2] (background, person)
#
#   tools/make_person_networks.sh            # writes into data/models/
#   tools/make_person_networks.sh OUTDIR     # writes into OUTDIR instead
#
# The conversion is deterministic: the same package gives the same bytes.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$repo/data/models}"
package="$("$repo/scripts/fetch-mediapipe.sh" | tail -n 1)"
mkdir -p "$out"

/usr/bin/python3 "$repo/tools/tflite_to_onnx.py" \
  "$package/selfie_segmentation.tflite" "$out/selfie_segmentation.onnx"
/usr/bin/python3 "$repo/tools/tflite_to_onnx.py" --two-class \
  "$package/selfie_segmentation_landscape.tflite" "$out/mediapipe.onnx"
