#!/usr/bin/env bash
# Sets up, builds with the sanitizers on, runs every test, then runs every
# fuzz target for a bounded time (FUZZ_SECONDS, 20 s each by default).
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
./scripts/setup.sh
t1=$(date +%s)
./scripts/build.sh sanitize
t2=$(date +%s)
if command -v llvm-symbolizer-19 >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19)
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)" --timeout 900 || status=$?
t3=$(date +%s)
./scripts/fuzz.sh --build build/sanitize --seconds "${FUZZ_SECONDS:-20}" || status=1
t4=$(date +%s)
echo "times: setup $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s, fuzzing $((t4 - t3)) s"
exit $status
