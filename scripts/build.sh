#!/usr/bin/env bash
# Configures and builds into build/<kind> (kind: release or sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release)  opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  # The test build: sanitizers on, line tables only, no benchmark programs
  # (those are built by the release build).
  sanitize) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DLOOMSTEAD_SANITIZE=ON -DLOOMSTEAD_BENCHMARKS=OFF) ;;
  *) echo "build.sh: unknown build kind '$kind' (release or sanitize)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${opts[@]}" >/dev/null
cmake --build "build/$kind" -j "$(nproc)"
