#!/usr/bin/env bash
# The stage benchmark's realistic network (a 7.8 MB U-Net), made with the onnx helper into the build's
# bench-models folder: engine/bench/stage/setup.sh [build dir, default build/release].
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../../build/release}"
/usr/bin/python3 "$here/make_unet.py" "$build/engine/bench-models"
