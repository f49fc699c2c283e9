#!/usr/bin/env bash
# Detection comparison: sorvenna's blob detector with PSF centroid refinement
# against source-extractor on rendered frames of the real sky (FWHM 2.5, 4 and
# 6 px; faintest stars at peak SNR 5 or 20). Prints per frame the recall of
# stars of peak SNR >= 10, the false-detection share and the centroid RMS error
# of stars of peak SNR > 50 for both, then the time of both on one 6000 x 4000
# frame, in one run. The Google Benchmark figures of the detectors themselves
# come from build/release/solver/tests/sorvenna_bench --benchmark_filter=Detect.
#
#   scripts/bench-detect.sh [--no-big] [--keep DIR]
#
# Needs scripts/bench-peer-setup.sh once (for source-extractor).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v source-extractor >/dev/null 2>&1; then
  echo "bench-detect: source-extractor not found (run scripts/bench-peer-setup.sh)" >&2
  exit 1
fi
build=build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 4 --target detect-compare >/dev/null
exec "$build/solver/detect-compare" "$@"
