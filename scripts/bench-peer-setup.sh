#!/usr/bin/env bash
# Installs the reference tools the comparison benchmarks run next to sorvenna:
# the astrometry.net plate solver with its Tycho-2 index files (fields from
# 30 arcminutes up), source-extractor for the detection comparison, and
# ImageMagick for the overlay-resampling comparison of the desktop core,
# scipy with OpenCV's Python bindings for the GPU worker's operation benchmark,
# OpenCV's C++ library for the picture readers' demosaicing comparison, and
# SEP's Python binding for the report's aperture photometry comparison, and
# siril for the layer alignment's registration comparison, and scikit-image
# for the deblur road's deconvolution comparison.
# Benchmark-only: the build and the tests never need them. Safe to run again:
# it installs only what is missing. Needs root (or sudo).
set -euo pipefail

PACKAGES=(
  astrometry.net
  astrometry-data-tycho2-08 astrometry-data-tycho2-09 astrometry-data-tycho2-10-19
  source-extractor
  netpbm python3-numpy python3-astropy
  imagemagick
  python3-scipy python3-opencv
  libopencv-dev
  python3-sep
  python3-skimage
  siril
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bench-peer-setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Report what the benchmarks will find.
for tool in solve-field source-extractor; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "bench-peer-setup: $tool is missing after installation" >&2
    exit 1
  fi
done
index_dir=/usr/share/astrometry
count=$(find "$index_dir" -name 'index-*.fits' 2>/dev/null | wc -l)
if [ "$count" -eq 0 ]; then
  echo "bench-peer-setup: no index files in $index_dir" >&2
  exit 1
fi
echo "bench-peer-setup: solve-field, source-extractor and $count index files in $index_dir ready"
