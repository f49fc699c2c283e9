#!/usr/bin/env bash
# Configures and builds into build/<kind> (kind: release, sanitize or hostile):
# every target, or only the targets named after the kind. Unity builds by default
# (LOOMSTEAD_UNITY=OFF: a source at a time); BUILD_JOBS parallel jobs.
#
#   scripts/build.sh [release|sanitize|hostile] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
targets=("${@:2}")
case "$kind" in
  release)  opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  # The programs the hostile-input tables start, unsanitized so that an
  # address-space cap fits them: -O1, a quarter cheaper to compile than the
  # release build's -O3, and still quick enough for the tables' time limits.
  hostile)  opts=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG"
                  -DLOOMSTEAD_BENCHMARKS=OFF) ;;
  # The test build: clang-19 with sanitizers and libFuzzer's coverage hooks on,
  # so the tests and the fuzz targets share its objects; no benchmark programs
  # (those are built by the release build, with g++). No debug information:
  # line tables cost a quarter of its compile time, and the sanitizers' reports
  # name each frame's function without them (SANITIZE_DEBUG=1 keeps them).
  # Without clang-19 it falls back to g++, and the fuzz targets replay their
  # corpus instead of fuzzing.
  sanitize) debug=$([ "${SANITIZE_DEBUG:-0}" = 1 ] && echo -g1 || echo -g0)
            opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $debug -DNDEBUG"
                  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $debug -DNDEBUG" -DLOOMSTEAD_SANITIZE=ON -DLOOMSTEAD_BENCHMARKS=OFF)
            if command -v clang++-19 >/dev/null 2>&1; then
              opts+=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)
            else
              echo "build.sh: clang++-19 not found; the sanitizer build uses the default compiler and does not fuzz" >&2
            fi ;;
  *) echo "build.sh: unknown build kind '$kind' (release, sanitize or hostile)" >&2; exit 2 ;;
esac
# A build folder configured with another compiler starts afresh.
cache=build/$kind/CMakeCache.txt
if [ -f "$cache" ]; then
  want=$(printf '%s\n' "${opts[@]}" | sed -n 's/^-DCMAKE_CXX_COMPILER=//p')
  have=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
  if [ "$(basename "${have:-c++}")" != "$(basename "${want:-c++}")" ]; then rm -rf "$cache" "build/$kind/CMakeFiles"; fi
fi
# Unity builds (each target's sources compiled in batches) unless
# LOOMSTEAD_UNITY=OFF asks for a source at a time, as an edit-compile loop may.
opts+=("-DLOOMSTEAD_UNITY=${LOOMSTEAD_UNITY:-ON}")
cmake -S . -B "build/$kind" -G Ninja "${opts[@]}" >/dev/null
cmake --build "build/$kind" -j "${BUILD_JOBS:-$(nproc)}" ${targets[@]+--target "${targets[@]}"}
