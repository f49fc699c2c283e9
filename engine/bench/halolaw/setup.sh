#!/usr/bin/env bash
# The yardstick of the bright-star removal benchmark (benchmark only: the build and the tests never need it).
# Installs only what is missing; needs root (or sudo).
set -euo pipefail
"$(dirname "$0")/../install_missing.sh" python3-numpy python3-scipy
/usr/bin/python3 -c "import scipy.ndimage" && echo "halolaw bench setup: scipy ready"
