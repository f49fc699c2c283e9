#!/usr/bin/env bash
# Solve benchmark: sorvenna against astrometry.net's solve-field, blind, on the
# five bundled sample pictures and on synthetic frames of the real sky with
# known truth; prints per picture solved or not and the time, then per set the
# solve rate, wrong solutions, median and worst time of both and the ratio.
#
#   scripts/bench-solve.sh [--sets samples,narrow,wide,fisheye,panorama,seeded,landscape,deep] [--narrow N]
#                          [--wide N] [--fisheye N] [--panorama N] [--seeded N] [--landscape N] [--deep N]
#                          [--fov-min DEG] [--fov-max DEG] [--fovs DEG,DEG]
#                          [--seed S] [--jobs N] [--no-peer] [--baseline-build DIR]
#                          [--peer-cpulimit S] [--render-only] [-- MORE DRIVER ARGUMENTS]
#
# narrow: N frames (default 10) of 2048 x 1536 with diagonal fields from
# --fov-min to --fov-max (1.98 to 10 degrees, the narrowest tier's field up);
# wide: N frames (default 3) for each diagonal field of --fovs
# (default 20,40) of 6000 x 4000 with lens distortion. Frames are rendered once
# into build/release/bench-frames/ and reused. Arguments after -- go to
# solver/tests/bench/solve_bench.py (see its --help: --mode, --tol-px, ...).
# fisheye: N frames (default 5) for each of the equidistant, equisolid and
# stereographic lenses of 120, 150 and 180 degrees across the diagonal
# (6000 x 4000, optical centres up to 15 px off, half mirrored), and one
# circular all-sky frame with a horizon ring: 46 frames. panorama: N frames
# (default 2) for each of the plate-carree, tangent and Mercator laws of 180,
# 240, 300 and 360 degrees of azimuth, the two of a pair in both hands, every
# other pair with a hilly foreground: 24 frames.
# seeded: N fisheye frames (default 2) for each of 130, 150 and 180 degrees
# with optical centres up to 20 px off, each as a centred crop of a third of
# each side and the first also as an off-centre crop, and a centred crop of
# a 240-degree panorama, through the wide-solve tool. landscape: N Milky
# Way panoramas (default 3; plate carree, Mercator and s_az / s_alt = 1.25 in
# turn, 180 to 320 degrees, the arch 30 to 50 degrees high over a hilly
# horizon and a dark ground) and N frames of the arch solver's fisheye family
# (6000 x 4000), random observers, through sorvenna blind (the road that gave
# each result is shown). These sets are judged on the truth grid of the
# visible sky (see solve_bench.py).
# deep: N frames (default 10) for each field of 0.4, 0.7, 1 and 1.5 degrees
# across the frame's width, rendered from the deep catalogue
# (stars-tycho2) to V 12.5, 2000 to 6000 px wide (3:2 or 4:3), pointings at
# |b| > 50 degrees, random rotations, half mirrored, a SIP-like distortion of
# up to 1 px at the corners; right within 1 px and 0.5 % of the scale, and
# summed per field as well. --baseline-build DIR solves every picture a
# second time, blind, with DIR's sorvenna and index (for example a build of
# main), in the same pool: both columns under the same load.
# --jobs runs (default 4) go at a time, both solvers mixed, as a batch of
# pictures is solved in practice. Needs scripts/bench-peer-setup.sh once for
# the peer (or --no-peer). --render-only renders the sets' frames and prints
# one NAME=TRUTH-LIST line per set instead of solving them.
set -euo pipefail
cd "$(dirname "$0")/.."

sets=samples,narrow,wide
narrow=10
wide=3
fisheye=5
panorama=2
seeded=2
landscape=3
deep=10
baseline=""
fovs=20,40
fov_min=1.98
fov_max=10
seed=1
jobs=4
peer=solve-field
cpulimit=60
extra=()
render_only=0
while (($#)); do
  case "$1" in
    --sets) sets=$2; shift 2 ;;
    --narrow) narrow=$2; shift 2 ;;
    --wide) wide=$2; shift 2 ;;
    --fisheye) fisheye=$2; shift 2 ;;
    --panorama) panorama=$2; shift 2 ;;
    --seeded) seeded=$2; shift 2 ;;
    --landscape) landscape=$2; shift 2 ;;
    --deep) deep=$2; shift 2 ;;
    --baseline-build) baseline=$2; shift 2 ;;
    --fovs) fovs=$2; shift 2 ;;
    --fov-min) fov_min=$2; shift 2 ;;
    --fov-max) fov_max=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --no-peer) peer=none; shift ;;
    --render-only) render_only=1; shift ;;
    --peer-cpulimit) cpulimit=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-solve: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$narrow" "$wide" "$fisheye" "$panorama" "$seeded" "$landscape" "$deep" "$seed" "$cpulimit" "$jobs"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "bench-solve: '$n' is not a whole number" >&2; exit 2; }
done
[[ "$fovs" =~ ^[0-9.]+(,[0-9.]+)*$ ]] || { echo "bench-solve: bad --fovs '$fovs'" >&2; exit 2; }
for f in "$fov_min" "$fov_max"; do
  [[ "$f" =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "bench-solve: '$f' is not a field in degrees" >&2; exit 2; }
done

# Release build of the solver, the index and the frame renderer.
build=build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 4 --target sorvenna wide-solve synth-frame default_index >/dev/null

frames_root=$build/bench-frames
set_args=()
IFS=, read -r -a wanted <<<"$sets"
for s in "${wanted[@]}"; do
  case "$s" in
    samples)
      set_args+=(--set "samples=data/samples/samples.json") ;;
    narrow)
      dir=$frames_root/narrow-n$narrow-f${fov_min}_$fov_max-s$seed
      if [ ! -f "$dir/truth.json" ]; then
        echo "bench-solve: rendering $narrow narrow frames into $dir"
        rm -rf "$dir"
        "$build/solver/synth-frame" --out-dir "$dir" --kind narrow --count "$narrow" --seed "$seed" \
          --fov-min "$fov_min" --fov-max "$fov_max" >/dev/null
      fi
      set_args+=(--set "narrow=$dir/truth.json") ;;
    wide)
      dir=$frames_root/wide-n$wide-f${fovs//,/_}-s$seed
      if [ ! -f "$dir/truth.json" ]; then
        echo "bench-solve: rendering $wide wide frames per field ($fovs degrees) into $dir"
        rm -rf "$dir"
        "$build/solver/synth-frame" --out-dir "$dir" --kind wide --count "$wide" --fovs "$fovs" --seed "$seed" >/dev/null
      fi
      # Lens distortion moves a fit's centre and scale a little: looser bounds.
      set_args+=(--set "wide=$dir/truth.json" --set-tol "wide=10,0.03") ;;
    fisheye)
      dir=$frames_root/fisheye-n$fisheye-s$seed
      if [ ! -f "$dir/truth.json" ]; then
        echo "bench-solve: rendering $fisheye fisheye frames per lens and field into $dir"
        rm -rf "$dir"
        "$build/solver/synth-frame" --out-dir "$dir" --kind fisheye --count "$fisheye" --seed "$seed" --all-sky >/dev/null
      fi
      set_args+=(--set "fisheye=$dir/truth.json") ;;
    panorama)
      dir=$frames_root/panorama-n$panorama-s$seed
      if [ ! -f "$dir/truth.json" ]; then
        echo "bench-solve: rendering $panorama panoramas per law and span into $dir"
        rm -rf "$dir"
        "$build/solver/synth-frame" --out-dir "$dir" --kind panorama --count "$panorama" --seed "$seed" >/dev/null
      fi
      set_args+=(--set "panorama=$dir/truth.json") ;;
    seeded)
      dir=$frames_root/seeded-n$seeded-s$seed
      if [ ! -f "$dir/truth.json" ]; then
        echo "bench-solve: rendering the seeded set into $dir"
        rm -rf "$dir"
        "$build/solver/synth-frame" --out-dir "$dir/fe" --kind fisheye --count "$seeded" --seed "$seed" \
          --fovs 130,150,180 --laws equidistant --centre-max 20 >/dev/null
        "$build/solver/synth-frame" --out-dir "$dir/pano" --kind panorama --count 1 --seed "$seed" \
          --spans 240 --laws plate-carree >/dev/null
        # Centred crops of a third of each side; the first fisheye frame
        # also off centre (its crop centre 20 % of the diagonal away).
        "${PYTHON:-/usr/bin/python3}" - "$dir" <<'PY'
import json, os, sys
root = sys.argv[1]
out = []
for sub in ("fe", "pano"):
    with open(os.path.join(root, sub, "truth.json")) as f:
        for k, fr in enumerate(json.load(f)):
            fr["file"] = os.path.join(sub, fr["file"])
            fr["grid"] = os.path.join(sub, fr["grid"])
            w, h = fr["width"], fr["height"]
            cw, ch = w // 3, h // 3
            out.append(dict(fr, seeded=[(w - cw) // 2, (h - ch) // 2, cw, ch]))
            if sub == "fe" and k == 0:
                off = dict(fr, seeded=[int(0.08 * w), int(0.2 * h), cw, ch])
                off["file"] = fr["file"]
                out.append(off)
with open(os.path.join(root, "truth.json"), "w") as f:
    json.dump(out, f, indent=1)
PY
      fi
      set_args+=(--set "seeded=$dir/truth.json") ;;
    landscape)
      dir=$frames_root/landscape-n$landscape-s$seed
      if [ ! -f "$dir/truth.json" ]; then
        echo "bench-solve: rendering $landscape Milky Way panoramas and $landscape fisheye-family frames into $dir"
        rm -rf "$dir"
        "$build/solver/synth-frame" --out-dir "$dir/pano" --kind arch-panorama --count "$landscape" --seed "$seed" >/dev/null
        "$build/solver/synth-frame" --out-dir "$dir/fe" --kind arch-fisheye --count "$landscape" --seed "$seed" >/dev/null
        "${PYTHON:-/usr/bin/python3}" - "$dir" <<'PY'
import json, os, sys
root = sys.argv[1]
out = []
for sub in ("pano", "fe"):
    with open(os.path.join(root, sub, "truth.json")) as f:
        for fr in json.load(f):
            fr["file"] = os.path.join(sub, fr["file"])
            fr["grid"] = os.path.join(sub, fr["grid"])
            out.append(fr)
with open(os.path.join(root, "truth.json"), "w") as f:
    json.dump(out, f, indent=1)
PY
      fi
      set_args+=(--set "landscape=$dir/truth.json") ;;
    deep)
      dir=$frames_root/deep-n$deep-s$seed
      if [ ! -f "$dir/truth.json" ]; then
        echo "bench-solve: rendering $deep deep narrow frames per field (0.4, 0.7, 1, 1.5 degrees) into $dir"
        rm -rf "$dir"
        "$build/solver/synth-frame" --out-dir "$dir" --kind narrow --count "$deep" --seed "$seed" \
          --sky deep --mag-limit 12.5 --field-widths 0.4,0.7,1,1.5 --width-min 2000 --width-max 6000 \
          --corner-px 1 --min-abs-b 50 >/dev/null
      fi
      set_args+=(--set "deep=$dir/truth.json" --set-tol "deep=1,0.005") ;;
    *) echo "bench-solve: unknown set '$s' (samples, narrow, wide, fisheye, panorama, seeded, landscape, deep)" >&2; exit 2 ;;
  esac
done

if ((render_only)); then
  for ((i = 0; i < ${#set_args[@]}; i++)); do
    [ "${set_args[i]}" = --set ] && echo "${set_args[i + 1]}"
  done
  exit 0
fi

baseline_args=()
if [ -n "$baseline" ]; then
  baseline_args=(--baseline "$baseline/solver/sorvenna,$baseline/data/index")
fi

# Debian's python3, which has numpy and astropy (a python3 earlier on PATH may not).
exec "${PYTHON:-/usr/bin/python3}" solver/tests/bench/solve_bench.py "${set_args[@]}" \
  --sorvenna "$build/solver/sorvenna" --wide-solve "$build/solver/wide-solve" --index "$build/data/index" \
  --peer "$peer" --peer-cpulimit "$cpulimit" --jobs "$jobs" "${baseline_args[@]}" "${extra[@]}"
