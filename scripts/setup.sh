#!/usr/bin/env bash
# Installs what building and testing Sorrelcut needs on Debian 12: the Debian packages that
# are missing (with apt-get) and the pinned ONNX Runtime (with npm, into a cache folder).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git openssl ca-certificates
  libobs-dev obs-studio libopencv-dev libcurl4-openssl-dev libssl-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth ffmpeg fonts-dejavu-core
  # the pinned clang-format of the format check goes into a virtual environment
  python3-venv
  python3-onnx python3-numpy python3-flatbuffers python3-skimage python3-torch
  lintian openbox xdotool x11-utils python3-websocket
  # the OBS application check runs OBS under gdb, which takes its stacks should it crash
  gdb
  # photographs (OpenCV's samples, matplotlib's) for the mask quality benchmark, `make quality`,
  # and for the enhanced-picture test's well-lit frames
  opencv-doc python-matplotlib-data
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

# npm fetches the runtime; some machines have it from a Node.js of their own, not Debian's.
if ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$(dirname "$0")/fetch-onnxruntime.sh" >/dev/null
"$(dirname "$0")/fetch-clang-format.sh" >/dev/null

# Robust Video Matting is converted here from its published TensorFlow.js model rather than
# kept in the repository (see data/models/NOTICE); again whenever the converter changes.
rvm="$(dirname "$0")/../data/models/rvm_mobilenetv3_fp32.onnx"
tools="$(dirname "$0")/../tools"
if [[ ! -f "$rvm" || "$tools/tfjs_to_onnx.py" -nt "$rvm" || "$tools/onnx_graph.py" -nt "$rvm" ||
      "$tools/make_rvm_network.sh" -nt "$rvm" ]]; then
  "$tools/make_rvm_network.sh" >/dev/null
fi
