#!/usr/bin/env bash
# Sets up, builds and solves the bundled sample picture; prints the result.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release >/dev/null
bin=build/release/solver/sorvenna
"$bin" --version
set +e
"$bin" --index data/index --image data/samples/default.jpg
status=$?
set -e
echo "exit status: $status"
