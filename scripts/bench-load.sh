#!/usr/bin/env bash
# Wide-sweep cells of the solve benchmark under load: COPIES copies of the
# benchmark run at once on the CPUs given, ROUNDS times over, so that the
# solver's deadline and thread timing meet a loaded machine. Prints every
# copy's counters and, at the end, the sum of solved, wrong and none; exits 1
# when any copy gave a wrong solution.
#
#   scripts/bench-load.sh [--cpus 0,1] [--copies 8] [--rounds 5]
#                         [--filter 'BM_WideSweep/100/15/10/1/'] [--build build/release]
#
# The default cell is the 100-degree field with a barrel of -0.15 measured on
# the frame: ten frames per copy, solved with the default time budget.
set -euo pipefail
cd "$(dirname "$0")/.."

cpus=0,1
copies=8
rounds=5
filter='BM_WideSweep/100/15/10/1/'
build=build/release
while [[ $# -gt 0 ]]; do
    case "$1" in
        --cpus) cpus=$2; shift 2 ;;
        --copies) copies=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --filter) filter=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) echo "bench-load.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

bench=$build/solver/tests/sorvenna_bench
[[ -x $bench ]] || { echo "bench-load.sh: $bench not built" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

solved=0 wrong=0 none=0
for ((round = 1; round <= rounds; ++round)); do
    pids=()
    for ((k = 1; k <= copies; ++k)); do
        SORVENNA_WIDE_BENCH_VERBOSE=1 taskset -c "$cpus" "$bench" --benchmark_filter="$filter" \
            >"$out/$round.$k.txt" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || true; done
    for ((k = 1; k <= copies; ++k)); do
        line=$(grep -E '^BM_' "$out/$round.$k.txt" | tail -1 || true)
        [[ -n $line ]] || { echo "round $round copy $k: no result"; cat "$out/$round.$k.txt" >&2; exit 2; }
        get() { sed -nE "s/.*[ ]$1=([0-9.]+).*/\1/p" <<<"$line"; }
        s=$(get solved) w=$(get wrong) n=$(get none)
        echo "round $round copy $k: solved $s wrong $w none $n"
        if [[ ${w%.*} -gt 0 ]]; then
            grep -E "^  ra " "$out/$round.$k.txt" | grep -v "none (" || true
        fi
        solved=$((solved + ${s%.*})) wrong=$((wrong + ${w%.*})) none=$((none + ${n%.*}))
    done
done
echo "total: solved $solved wrong $wrong none $none over $rounds rounds of $copies copies on CPUs $cpus"
[[ $wrong -eq 0 ]]
