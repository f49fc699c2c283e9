#!/usr/bin/env bash
# The HTML report's speed on a 6000 x 4000 16-bit frame of the real sky, in
# one run: our aperture measure at 16,000 positions against SEP's sum_circle
# with a background annulus at the same positions and radii (subpix=1, the C
# call timed), the whole report photometry (8000 targets, 8000 detections)
# and the whole report writer, then sorvenna solving the same frame with
# --html (its timing line gives the solve and the html step side by side).
#
#   scripts/bench-report.sh [--keep DIR]
#
# Needs scripts/bench-peer-setup.sh once (for SEP).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=""
if [ "${1:-}" = "--keep" ]; then dir=$2; fi
if ! /usr/bin/python3 -c 'import sep' 2>/dev/null; then
  echo "bench-report: SEP not found (run scripts/bench-peer-setup.sh)" >&2
  exit 1
fi
build=build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "${BUILD_JOBS:-4}" --target sorvenna_bench sorvenna sorvenna-convert >/dev/null
index=${SORVENNA_INDEX:-$build/data/index}
if [ -z "$dir" ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi
export SORVENNA_CONVERTER="$PWD/$build/solver/tools/sorvenna-convert/sorvenna-convert"
[ -x "$SORVENNA_CONVERTER" ] || SORVENNA_CONVERTER=$(find "$build/solver" -name sorvenna-convert -type f -perm -u+x | head -1)
REPORT_BENCH_DUMP="$dir" "$build/solver/tests/sorvenna_bench" --benchmark_filter='BM_Report' \
  --benchmark_counters_tabular=true
sep_line=$(/usr/bin/python3 solver/tests/bench/report_sep.py "$dir")
echo "$sep_line"
# Ours, best of five like SEP's figure, as wall-clock and CPU time.
read -r ours ours_cpu < <("$build/solver/tests/sorvenna_bench" --benchmark_filter='BM_ReportAperture' \
  --benchmark_repetitions=5 --benchmark_format=json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print(min(b["real_time"] for b in runs), min(b["cpu_time"] for b in runs))')
sep_ms=${sep_line#sep_sum_circle_ms=}
sep_ms=${sep_ms%% *}
sep_cpu=${sep_line#*cpu_ms=}
sep_cpu=${sep_cpu%% *}
/usr/bin/python3 -c "print(f'aperture at 16000 positions: ours {float($ours):.1f} ms ({float($ours_cpu):.1f} ms CPU), SEP {float($sep_ms):.1f} ms ({float($sep_cpu):.1f} ms CPU), SEP/ours {float($sep_ms)/float($ours):.2f} wall, {float($sep_cpu)/float($ours_cpu):.2f} CPU (goal >= 1)')"
