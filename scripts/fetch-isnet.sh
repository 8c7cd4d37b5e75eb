#!/usr/bin/env bash
# Fetches the reference network of `make quality`: ISNet (16-bit floats) from the npm package
# @imgly/background-removal-data, joined from its chunks into one ONNX file in the cache folder.
# It is a measuring instrument only: AGPL-3.0, so it is never shipped with, linked into or loaded
# by the plug-in; bench/quality.cpp runs it in its own session to make the reference mattes.
#
#   scripts/fetch-isnet.sh            # prints the network's path on its last line
#
# Layout: $SORRELCUT_CACHE/npm/imgly-background-removal-data-<version>/isnet_fp16.onnx
set -euo pipefail

PACKAGE="@imgly/background-removal-data"
PACKAGE_VERSION="1.4.5"
INTEGRITY="sha512-iRXZpPd7YirbJ4eOZ3SlvbdJkAc/LxVjzWLMHOezmRrVThPJPdPc+Y2kHEAVFEVvpDIuvBDyOfTTFBSJT2QR5w=="

source "$(dirname "$0")/npm-fetch.sh"
DEST="$CACHE/npm/imgly-background-removal-data-$PACKAGE_VERSION"
NETWORK="$DEST/isnet_fp16.onnx"

if [[ -f "$DEST/.complete" ]]; then
  echo "$NETWORK"
  exit 0
fi

tarball="$(npm_fetch "$PACKAGE" "$PACKAGE_VERSION" "$INTEGRITY" "imgly-background-removal-data-$PACKAGE_VERSION.tgz")"

work="$(mktemp -d "$CACHE/extract.XXXXXX")"
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work"
rm -rf "$DEST"
mkdir -p "$DEST"
# resources.json lists each model file as chunks (by their hash names) in order.
/usr/bin/python3 - "$work/package/dist" "$NETWORK.part" <<'PY'
import json, os, sys
folder, out = sys.argv[1], sys.argv[2]
resources = json.load(open(os.path.join(folder, "resources.json")))
entry = resources["/models/medium"]  # ISNet in 16-bit floats
with open(out, "wb") as f:
    for chunk in entry["chunks"]:
        f.write(open(os.path.join(folder, chunk["hash"]), "rb").read())
if os.path.getsize(out) != entry["size"]:
    sys.exit(f"joined {os.path.getsize(out)} bytes, resources.json says {entry['size']}")
PY
mv "$NETWORK.part" "$NETWORK"
install -m 0644 "$work/package/package.json" "$DEST/package.json"
touch "$DEST/.complete"
echo "$NETWORK"
