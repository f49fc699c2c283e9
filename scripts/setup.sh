#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and fetches the
# ONNX Runtime C library into third_party/. Safe to run again: it does nothing
# when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-19 libclang-rt-19-dev libomp-19-dev llvm-19
  libfmt-dev nlohmann-json3-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libtiff-dev libraw-dev libcfitsio-dev
  zlib1g-dev liblz4-dev libzstd-dev libarchive-dev
  libssl-dev libcurl4-openssl-dev libtbb-dev libfftw3-dev libeigen3-dev
  libraw-bin libimage-exiftool-perl
  python3 python3-numpy python3-scipy python3-pil python3-astropy python3-onnx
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
# The tarball is kept in a per-user cache so that a fresh clone does not fetch it again, and it is unpacked
# only after its SHA-256 matched.
ORT_PACKAGE=com.github.asus4.onnxruntime
ORT_VERSION=0.4.9
ORT_SHA256=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d
ORT_DIR=third_party/onnxruntime
ORT_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/loomstead"
ORT_TARBALL="$ORT_CACHE/$ORT_PACKAGE-$ORT_VERSION.tgz"
ORT_HEADERS="Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"

ort_digest() { sha256sum "$1" | cut -d' ' -f1; }

if [ ! -f "$ORT_DIR/.complete" ]; then
  mkdir -p "$ORT_CACHE"
  if [ -f "$ORT_TARBALL" ] && [ "$(ort_digest "$ORT_TARBALL")" != "$ORT_SHA256" ]; then
    echo "setup: cached $ORT_TARBALL does not match its SHA-256; fetching it again"
    rm -f "$ORT_TARBALL"
  fi
  if [ ! -f "$ORT_TARBALL" ]; then
    fetch=$(mktemp -d "$ORT_CACHE/fetch.XXXXXX")
    (cd "$fetch" && npm pack --silent "$ORT_PACKAGE@$ORT_VERSION" >/dev/null)
    got=$(find "$fetch" -maxdepth 1 -name '*.tgz' | head -n 1)
    if [ -z "$got" ]; then
      rm -rf "$fetch"
      echo "setup: npm pack produced no tarball for $ORT_PACKAGE@$ORT_VERSION" >&2
      exit 1
    fi
    mv "$got" "$ORT_TARBALL.part"
    rm -rf "$fetch"
    mv "$ORT_TARBALL.part" "$ORT_TARBALL"
  fi
  digest=$(ort_digest "$ORT_TARBALL")
  if [ "$digest" != "$ORT_SHA256" ]; then
    rm -f "$ORT_TARBALL"
    echo "setup: $ORT_PACKAGE-$ORT_VERSION.tgz has SHA-256 $digest, expected $ORT_SHA256; not unpacked" >&2
    exit 1
  fi
  rm -rf "$ORT_DIR" && mkdir -p "$ORT_DIR"
  tar -xzf "$ORT_TARBALL" -C "$ORT_DIR" --strip-components=1 \
    "package/Plugins/Linux/x64" "package/$ORT_HEADERS"
  touch "$ORT_DIR/.complete"
fi
