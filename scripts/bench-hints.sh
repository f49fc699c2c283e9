#!/usr/bin/env bash
# Hint benchmark: how much a correct position and scale hint speeds sorvenna
# up against a blind solve, on synthetic frames of the real sky with known
# truth, and that a wrong hint never ends in a wrong solution. Every frame is
# solved in turn with the true hint (centre within one field, scale +-10 %),
# blind, with a wrong hint (60 degrees away, scale x 2), with the hints of its
# own FITS header (RA, DEC, FOCALLEN, XPIXSZ; with --solver2), and as a copy
# whose header hints are wrong (60 degrees away, focal length x 2: the metadata
# attempt must fall back to blind). Prints per frame and mode the outcome and
# time, then per mode the solve rate, wrong solutions, median and worst time,
# and the ratio of each mode's median time to the hinted one (blind / hint is
# the speed-up a hint brings).
#
#   scripts/bench-hints.sh [--count N] [--seed S] [-- MORE DRIVER ARGUMENTS]
#
# The speed of gathering the hints themselves (target names, FITS headers)
# is a Google Benchmark: build/release/solver/tests/sorvenna_bench --benchmark_filter=Hint
set -euo pipefail
cd "$(dirname "$0")/.."

count=10
seed=2
extra=()
while (($#)); do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-hints: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$count" "$seed"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "bench-hints: '$n' is not a whole number" >&2; exit 2; }
done

build=build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 4 --target sorvenna synth-frame default_index >/dev/null

dir=$build/bench-frames/hinted-n$count-s$seed
if [ ! -f "$dir/truth.json" ]; then
  echo "bench-hints: rendering $count frames with header hints into $dir"
  rm -rf "$dir"
  "$build/solver/synth-frame" --out-dir "$dir" --kind narrow --count "$count" --seed "$seed" --header-hints >/dev/null
fi

# Debian's python3, which has numpy and astropy (a python3 earlier on PATH may not).
exec "${PYTHON:-/usr/bin/python3}" solver/tests/bench/solve_bench.py --set "hinted=$dir/truth.json" \
  --sorvenna "$build/solver/sorvenna" --index "$build/data/index" --peer none \
  --mode hint --mode blind --mode wrong-hint --mode header --mode wrong-header "${extra[@]}"
