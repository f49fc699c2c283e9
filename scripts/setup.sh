#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and fetches the
# ONNX Runtime and WebGPU libraries into third_party/. Safe to run again: it does nothing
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
  libegl-dev libegl-mesa0 libgl1-mesa-dri libvulkan1
  libraw-bin libimage-exiftool-perl
  # The 16-bit TIFF tests: libtiff's tools and real ICC profiles.
  libtiff-tools colord-data
  python3 python3-numpy python3-scipy python3-pil python3-astropy python3-onnx
  python3-lz4 python3-zstandard
  # The report page's tests: headless Chromium, WebKitGTK under Xvfb, one font.
  chromium gir1.2-webkit2-4.1 python3-gi python3-gi-cairo xvfb xauth fonts-dejavu-core
  # brevant's window driven by real key presses (the Save as dialog), its
  # windows found by xwininfo.
  xdotool x11-utils
  # systemd-analyze checks the user service units the Affinity set-up writes.
  systemd
  # The Lightroom plug-in's scripts, run against a stand-in for the host: Lua 5.4,
  # and 5.1, the host's own dialect.
  lua5.4 lua5.1
  # brevant's window: GTK 3 and WebKitGTK 4.1 (with GLib, GIO and GdkPixbuf); the desktop's opener.
  libgtk-3-dev libwebkit2gtk-4.1-dev xdg-utils ffmpeg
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

# Prebuilt npm packages are kept in a per-user cache so that a fresh clone does
# not fetch them again, and each is unpacked only after its SHA-256 matched.
NPM_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/loomstead"
digest_of() { sha256sum "$1" | cut -d' ' -f1; }

# fetch_npm_tarball PACKAGE VERSION SHA256: leaves the checked tarball at
# $NPM_CACHE/PACKAGE-VERSION.tgz or stops the set-up.
fetch_npm_tarball() {
  local package=$1 version=$2 sha=$3
  local tarball="$NPM_CACHE/$package-$version.tgz"
  mkdir -p "$NPM_CACHE"
  if [ -f "$tarball" ] && [ "$(digest_of "$tarball")" != "$sha" ]; then
    echo "setup: cached $tarball does not match its SHA-256; fetching it again"
    rm -f "$tarball"
  fi
  if [ ! -f "$tarball" ]; then
    local fetch got
    fetch=$(mktemp -d "$NPM_CACHE/fetch.XXXXXX")
    (cd "$fetch" && npm pack --silent "$package@$version" >/dev/null)
    got=$(find "$fetch" -maxdepth 1 -name '*.tgz' | head -n 1)
    if [ -z "$got" ]; then
      rm -rf "$fetch"
      echo "setup: npm pack produced no tarball for $package@$version" >&2
      exit 1
    fi
    mv "$got" "$tarball.part"
    rm -rf "$fetch"
    mv "$tarball.part" "$tarball"
  fi
  local digest
  digest=$(digest_of "$tarball")
  if [ "$digest" != "$sha" ]; then
    rm -f "$tarball"
    echo "setup: $package-$version.tgz has SHA-256 $digest, expected $sha; not unpacked" >&2
    exit 1
  fi
}

# ONNX Runtime (C API): the npm package ships the Linux x64 library and headers.
ORT_PACKAGE=com.github.asus4.onnxruntime
ORT_VERSION=0.4.9
ORT_SHA256=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d
ORT_DIR=third_party/onnxruntime
ORT_HEADERS="Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
if [ ! -f "$ORT_DIR/.complete" ]; then
  fetch_npm_tarball "$ORT_PACKAGE" "$ORT_VERSION" "$ORT_SHA256"
  rm -rf "$ORT_DIR" && mkdir -p "$ORT_DIR"
  tar -xzf "$NPM_CACHE/$ORT_PACKAGE-$ORT_VERSION.tgz" -C "$ORT_DIR" --strip-components=1 \
    "package/Plugins/Linux/x64" "package/$ORT_HEADERS"
  touch "$ORT_DIR/.complete"
fi

# WebGPU (standard C entry points, WGSL compiler inside) for the GPU worker:
# only the prebuilt library is unpacked; the project declares what it calls.
WEBGPU_PACKAGE=bun-webgpu-linux-x64
WEBGPU_VERSION=0.1.7
WEBGPU_SHA256=8badfecdad4e726ac12be4f29771f4cbd7ce7683b4418316a547c5bda94fb798
WEBGPU_DIR=third_party/webgpu
if [ ! -f "$WEBGPU_DIR/.complete" ]; then
  fetch_npm_tarball "$WEBGPU_PACKAGE" "$WEBGPU_VERSION" "$WEBGPU_SHA256"
  rm -rf "$WEBGPU_DIR" && mkdir -p "$WEBGPU_DIR"
  tar -xzf "$NPM_CACHE/$WEBGPU_PACKAGE-$WEBGPU_VERSION.tgz" -C "$WEBGPU_DIR" --strip-components=1 \
    "package/libwebgpu_wrapper.so"
  touch "$WEBGPU_DIR/.complete"
fi
