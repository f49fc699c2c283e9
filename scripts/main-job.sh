#!/usr/bin/env bash
# Sets up, builds and runs sorvenna on the bundled default: prints its version
# and one result. Until a default index exists the result is an error result;
# the script still ends with status 0 (the solver's own status is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release >/dev/null
bin=build/release/solver/sorvenna
"$bin" --version
index=data/index
picture=data/samples/default.jpg
[ -f "$picture" ] || picture=$(ls data/samples/*.png 2>/dev/null | head -n 1 || true)
set +e
"$bin" --index "$index" --image "${picture:-data/samples/default.jpg}"
status=$?
set -e
echo "exit status: $status"
exit 0
