#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for a bounded time, starting from
# its seed corpus, several at once. A crash, leak, undefined behaviour,
# out-of-memory or timeout fails the run; the input that found it is kept
# under <build>/fuzz/<target>/findings/ and, once mended, belongs in the
# target's corpus folder as a regression case. A later run moves earlier
# findings aside to findings.<date-time>/ (never removes them).
#
#   scripts/fuzz.sh [--build DIR] [--work DIR] [--seconds N] [--jobs N] [--timeout S] [TARGET...]
#
# Defaults: build/sanitize, work folder <build>/fuzz, 30 s per target, as many
# at once as there are cores, 10 s per input. New inputs the fuzzer finds go to
# the work folder's corpus, never into the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/sanitize work_root="" seconds=30 jobs=$(nproc) timeout=10
only=()
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --work) work_root=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) only+=("$1"); shift ;;
  esac
done
work_root=${work_root:-$build/fuzz}
list=$build/fuzz-targets.tsv
if [ ! -f "$list" ]; then
  echo "fuzz.sh: $list not found: build first (scripts/build.sh sanitize)" >&2
  exit 2
fi
if ! grep -q '^# mode libfuzzer' "$list"; then
  echo "fuzz.sh: $build is not a libFuzzer build (needs clang-19); its corpus replay tests ran under ctest"
  exit 0
fi
# Stack traces with function names and lines when LLVM's symbolizer is there.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer-19 >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19)
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its log is <work>/log.
fuzz_one() {
  local name=$1 bin=$2 corpus=$3 dict=$4
  local work=$work_root/$name
  # An earlier run's findings are kept, moved aside, so each run's folder
  # holds only what it found.
  if [ -d "$work/findings" ] && [ -n "$(ls -A "$work/findings")" ]; then
    local aside
    aside=$work/findings.$(date -r "$work/findings" +%Y%m%d-%H%M%S)
    while [ -e "$aside" ]; do aside=$aside.1; done
    mv "$work/findings" "$aside"
    echo "fuzz: $name: earlier findings kept in $aside"
  fi
  mkdir -p "$work/corpus" "$work/findings"
  local args=(-max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$work/findings/")
  [ -n "$dict" ] && args+=(-dict="$dict")
  "$bin" "${args[@]}" "$work/corpus" "$corpus" >"$work/log" 2>&1
}

# One line per target: runs, runs per second, edges and features reached.
summary() {
  local name=$1 log=$work_root/$1/log
  local runs rate cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "fuzz: $name: ${runs:-?} runs, ${rate:-?} runs/s, ${cov:-?} edges, ${ft:-?} features"
}

declare -A pid_of=()
names=()
failed=()
finish() {
  local name=$1 status=$2
  if ((status == 0)); then
    summary "$name"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED (exit $status); log $work_root/$name/log:"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|^    #[0-9]' "$work_root/$name/log" | head -n 40 | sed 's/^/  /'
    ls "$work_root/$name/findings/" 2>/dev/null | sed "s|^|  finding: $work_root/$name/findings/|"
  fi
}
reap() {
  local done_pid status=0
  wait -n -p done_pid "${pid_of[@]}" || status=$?
  for n in "${!pid_of[@]}"; do
    if [ "${pid_of[$n]}" = "$done_pid" ]; then
      unset "pid_of[$n]"
      finish "$n" "$status"
      return
    fi
  done
}
while IFS=$'\t' read -r name bin corpus dict; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  if ((${#only[@]})) && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  names+=("$name")
  while ((${#pid_of[@]} >= jobs)); do reap; done
  fuzz_one "$name" "$bin" "$corpus" "$dict" &
  pid_of[$name]=$!
done <"$list"
while ((${#pid_of[@]})); do reap; done
if ((${#names[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets matched" >&2
  exit 2
fi
if ((${#failed[@]})); then
  echo "fuzz: ${#failed[@]} of ${#names[@]} targets found a fault: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#names[@]} targets ran ${seconds} s without a finding"
