#!/usr/bin/env bash
# The UCAC4 catalogue's speed, in one run: Ucac4Catalog::open on the full
# all-sky folder against a bare baseline (the same index file, one buffered
# read loop, strtoull per field), and the identity stage of a dense Milky Way
# field (5000 resolved) with a cold and a warm page cache, per 1000 stars.
#
#   scripts/bench-ucac4.sh
#
# Writes the full folder (about 70 MB, all 594,950 stars of the bundled
# catalogue, a twentieth with synthetic proper motions) once into
# build/release/data/ucac4-full.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "${BUILD_JOBS:-3}" --target sorvenna_bench ucac4-build default_index >/dev/null
full=$build/data/ucac4-full
if [ ! -f "$full/PROVENANCE.txt" ]; then
  "$build/solver/ucac4-build" --catalog data/stars/stars-mag10.csv.gz --out "$full" --pm-share 0.05 --pm-epoch 2016 \
    --seed 7
fi
du -sh "$full"
UCAC4_BENCH_DIR="$full" "$build/solver/tests/sorvenna_bench" --benchmark_filter='BM_Ucac4' \
  --benchmark_counters_tabular=true
