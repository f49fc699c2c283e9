#!/usr/bin/env bash
# The peers of the star-kernel benchmark (benchmark only: the build and the tests never need them).
# Installs only what is missing; needs root (or sudo).
set -euo pipefail
"$(dirname "$0")/../install_missing.sh" python3-numpy python3-scipy python3-opencv python3-astropy \
  python3-photutils source-extractor
/usr/bin/python3 -c "import cv2, astropy, photutils" && command -v source-extractor >/dev/null &&
  echo "kernels bench setup: OpenCV, astropy, photutils and source-extractor ready"
