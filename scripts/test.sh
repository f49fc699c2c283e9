#!/usr/bin/env bash
# Sets up, builds with the sanitizers on, runs every test, then runs the
# hostile-input tables against an unsanitized build of only the programs they
# start (a sanitized program fits no address-space cap), then runs every fuzz
# target for a bounded time. Any failure fails the run, and so does a group of
# tests that must run but ran nothing (the hostile tables, the window tests);
# the counts of tests run, skipped and failed and the times of the stages are
# printed last.
#
# FUZZ_SECONDS sets each fuzz target's time; by default 20 s, less on a
# machine of few cores, so that the fuzzing stage takes about two minutes
# (never under 4 s a target). Every target's corpus is replayed by the tests
# before, however short its fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
./scripts/setup.sh
t1=$(date +%s)
# The hostile tables' programs build at the lowest priority beside the
# sanitizer build and the tests, on the cores they leave idle.
mkdir -p build
hostile_log=build/hostile-build.log
setsid nice -n 19 ./scripts/build.sh hostile hostile_programs >"$hostile_log" 2>&1 &
hostile_build=$!
trap 'kill -- -$hostile_build 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM HUP
./scripts/build.sh sanitize
t2=$(date +%s)

if command -v llvm-symbolizer-19 >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19)
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Each ctest run leaves its JUnit file in its build folder for the summary;
# an earlier run's files go first, so a run that did not happen cannot count.
rm -f build/sanitize/ctest-junit.xml build/hostile/ctest-junit.xml
junit=(--output-junit ctest-junit.xml --test-output-size-passed 1048576)
status=0
ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)" --timeout 900 -LE hostile "${junit[@]}" || status=$?
t3=$(date +%s)

echo "Hostile tables: waiting for the build of their programs ($hostile_log)"
hostile=0
wait "$hostile_build" || hostile=$?
t4=$(date +%s)
if ((hostile == 0)); then
  echo "Hostile tables (build/hostile, ctest -L hostile):"
  ctest --test-dir build/hostile --output-on-failure -j "$(nproc)" --timeout 900 -L hostile "${junit[@]}" || hostile=$?
else
  echo "Hostile tables: the build of their programs failed (exit $hostile); the tables did not run. The end of $hostile_log:"
  tail -n 30 "$hostile_log" | sed 's/^/  /'
fi
((hostile == 0)) || status=1
t5=$(date +%s)

if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds=$FUZZ_SECONDS
else
  targets=$(grep -c '^[^#]' build/sanitize/fuzz-targets.tsv 2>/dev/null || true)
  if ! ((targets > 0)); then targets=1; fi
  seconds=$((120 * $(nproc) / targets))
  if ((seconds > 20)); then seconds=20; fi
  if ((seconds < 4)); then seconds=4; fi
fi
./scripts/fuzz.sh --build build/sanitize --seconds "$seconds" || status=1
t6=$(date +%s)

echo "Test counts:"
python3 scripts/ctest-summary.py \
  --require 'hostile tables=^hostile_(?!table_checks)|^brevant_test_hostile_readers$' \
  --require 'window tests=^brevant_test_(lr_)?window|^brevant_test_update_window$|^brevant_window_tests$' \
  build/sanitize/ctest-junit.xml build/hostile/ctest-junit.xml || status=1
echo "times: setup $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s (the tables' build beside both)," \
     "the tables' build after the tests $((t4 - t3)) s, hostile tables $((t5 - t4)) s, fuzzing $((t6 - t5)) s" \
     "($seconds s a target), in all $((t6 - t0)) s"
exit $status
