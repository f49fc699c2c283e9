#!/usr/bin/env bash
# The arch solver's acceptance runs on rendered Milky Way landscapes, judged
# on the truth grid of the visible sky (right, loose, wrong, none; centre and
# edge errors: see solver/tests/bench/solve_bench.py):
#
#   scripts/arch-acceptance.sh [--panoramas N] [--fisheyes N] [--guards N] [--width PX]
#                              [--seed S] [--jobs N] [--groups pano,fe,guards,exits]
#
# pano:   N arch panoramas (default 21: plate carree, Mercator and
#         s_az / s_alt = 1.25 in turn, 180 to 320 degrees, the arch 30 to 50
#         degrees high over a hilly horizon and a dark ground, random
#         observers, --width px wide, default 6000) through wide-solve --arch
#         and through sorvenna blind with default options.
# fe:     N frames of the fisheye family (default 20; a3 0.08 to 0.16, the
#         axis within 0.5 degrees of the pole 90 degrees below the arch's top,
#         6000 x 4000) through wide-solve --arch; the result should carry
#         'RA---ARC' cards (shown on each line).
# guards: N frames each (default 6) of the first panoramas' skies without the
#         Milky Way, over a lit speckled ground, and of ordinary 180-degree
#         fisheye landscapes, through both; none may come back wrong. Each
#         line of no result shows the arch solver's refusing debug line.
# exits:  a 499 x 4000 frame and a frame with fewer than 20 detections through
#         wide-solve --arch under SORVENNA_CYL_DEBUG: no result, no line.
# Frames are rendered once into build/release/bench-frames/ and reused.
set -euo pipefail
cd "$(dirname "$0")/.."

panoramas=21
fisheyes=20
guards=6
width=6000
seed=1
jobs=3
groups=pano,fe,guards,exits
while (($#)); do
  case "$1" in
    --panoramas) panoramas=$2; shift 2 ;;
    --fisheyes) fisheyes=$2; shift 2 ;;
    --guards) guards=$2; shift 2 ;;
    --width) width=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --groups) groups=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "arch-acceptance: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$panoramas" "$fisheyes" "$guards" "$width" "$seed" "$jobs"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "arch-acceptance: '$n' is not a whole number" >&2; exit 2; }
done

build=build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 3 --target sorvenna wide-solve synth-frame default_index >/dev/null
py=${PYTHON:-/usr/bin/python3}
root=$build/bench-frames/arch-acceptance-w$width-s$seed
synth=$build/solver/synth-frame

# Renders one set once: render DIR KIND COUNT [more synth-frame arguments].
render() {
  local dir=$1 kind=$2 count=$3
  shift 3
  if [ ! -f "$dir/truth.json" ]; then
    echo "arch-acceptance: rendering $count $kind frames into $dir"
    rm -rf "$dir"
    "$synth" --out-dir "$dir" --kind "$kind" --count "$count" --seed "$seed" "$@" >/dev/null
  fi
}

bench() {
  "$py" solver/tests/bench/solve_bench.py --sorvenna "$build/solver/sorvenna" --wide-solve "$build/solver/wide-solve" \
    --index "$build/data/index" --peer none --jobs "$jobs" --timeout 600 "$@"
}

IFS=, read -r -a wanted <<<"$groups"
for g in "${wanted[@]}"; do
  case "$g" in
    pano)
      render "$root/pano" arch-panorama "$panoramas" --width "$width"
      echo "== arch panoramas"
      bench --set "arch-panorama=$root/pano/truth.json" --mode arch --mode blind ;;
    fe)
      render "$root/fe" arch-fisheye "$fisheyes"
      echo "== fisheye family"
      bench --set "arch-fisheye=$root/fe/truth.json" --mode arch ;;
    guards)
      render "$root/no-mw" arch-panorama "$guards" --width "$width" --no-milky-way
      render "$root/lit" arch-panorama "$guards" --width "$width" --lit
      render "$root/fe180" fisheye-landscape "$guards"
      echo "== guards"
      bench --set "no-milky-way=$root/no-mw/truth.json" --set "lit-ground=$root/lit/truth.json" \
        --set "fisheye-180=$root/fe180/truth.json" --mode arch --mode blind ;;
    exits)
      render "$root/tall" arch-panorama 1 --width 499 --height 4000
      if [ ! -f "$root/few/frame-000.fits" ]; then
        mkdir -p "$root/few"
        # A noise-free 1600 x 900 frame, a smooth gradient with twelve stars:
        # fewer than 20 detections.
        "$py" - "$root/few/frame-000.fits" <<'PY'
import sys
import numpy as np
from astropy.io import fits
rng = np.random.default_rng(3)
yy, xx = np.mgrid[0:900, 0:1600]
img = 1000.0 + 200.0 * yy / 900
for k in range(12):
    x, y = rng.uniform(100, 1500), rng.uniform(60, 500)
    img += 100.0 * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * 1.5 ** 2))
fits.PrimaryHDU(img.astype(np.float32)).writeto(sys.argv[1], overwrite=True)
PY
      fi
      echo "== guards: the two silent exits"
      for f in "$root/tall/frame-000.fits" "$root/few/frame-000.fits"; do
        err=$(mktemp)
        out=$(SORVENNA_CYL_DEBUG=1 "$build/solver/wide-solve" --index "$build/data/index" --image "$f" --arch 2>"$err" || true)
        lines=$(grep -c '^\[ARCH' "$err" || true)
        rm -f "$err"
        verdict=ok
        [[ "$out" == *'"nosolution"'* && "$lines" == 0 ]] || verdict=FAILED
        echo "  $(basename "$(dirname "$f")")/$(basename "$f"): $verdict  result $out, $lines debug lines"
      done ;;
    *) echo "arch-acceptance: unknown group '$g' (pano, fe, guards, exits)" >&2; exit 2 ;;
  esac
done
