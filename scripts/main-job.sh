#!/usr/bin/env bash
# Sets up, builds and runs sorvenna on the bundled sample picture against the
# default index (made by the build): prints its version and the one result.
# The script ends with status 0; the solver's own exit status is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release >/dev/null
bin=build/release/solver/sorvenna
"$bin" --version
index=build/release/data/index
picture=data/samples/m31.png
set +e
"$bin" --index "$index" --image "$picture"
status=$?
set -e
echo "exit status: $status"
exit 0
