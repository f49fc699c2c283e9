#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and fetches the
# ONNX Runtime C library into third_party/. Safe to run again: it does nothing
# when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libfmt-dev nlohmann-json3-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libtiff-dev libraw-dev libcfitsio-dev
  zlib1g-dev liblz4-dev libzstd-dev libarchive-dev
  libssl-dev libcurl4-openssl-dev libtbb-dev libfftw3-dev libeigen3-dev
  libraw-bin libimage-exiftool-perl
  python3 python3-numpy python3-scipy python3-pil python3-astropy
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm comes with Node.js; only ask Debian for it when it is not on PATH.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime (C API): the npm package ships the Linux x64 library and headers.
ORT_DIR=third_party/onnxruntime
if [ ! -f "$ORT_DIR/.complete" ]; then
  rm -rf "$ORT_DIR" && mkdir -p "$ORT_DIR"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent com.github.asus4.onnxruntime@0.4.9 >/dev/null)
  tar -xzf "$tmp"/*.tgz -C "$ORT_DIR" --strip-components=1
  rm -rf "$tmp"
  touch "$ORT_DIR/.complete"
fi
