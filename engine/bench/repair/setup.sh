#!/usr/bin/env bash
# The peers of the starless-repair benchmark (benchmark only: the build and the tests never need them).
# Installs only what is missing; needs root (or sudo).
set -euo pipefail
"$(dirname "$0")/../install_missing.sh" python3-numpy python3-scipy python3-opencv
/usr/bin/python3 -c "import numpy, scipy.ndimage, cv2" && echo "repair bench setup: numpy, scipy and OpenCV ready"
