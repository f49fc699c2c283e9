#!/usr/bin/env bash
# The peers of the star-map benchmark (benchmark only: the build and the tests never need them).
# Installs only what is missing; needs root (or sudo).
set -euo pipefail
"$(dirname "$0")/../install_missing.sh" source-extractor python3-photutils python3-astropy python3-numpy
/usr/bin/python3 -c "import photutils, astropy" && command -v source-extractor >/dev/null && echo "starmap bench setup: peers ready"
