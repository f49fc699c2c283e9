#!/usr/bin/env bash
# The peers of the image-operation benchmark and reference comparison (benchmark only: the build and the
# tests never need them). Installs only what is missing; needs root (or sudo).
set -euo pipefail
PACKAGES=(python3-numpy python3-scipy python3-opencv)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
/usr/bin/python3 -c "import scipy, cv2" && echo "imgops bench setup: scipy and OpenCV ready"
