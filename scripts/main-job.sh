#!/usr/bin/env bash
# Sets up, builds and runs sorvenna on the bundled sample picture against the
# default index (made by the build): prints its version and the one result.
# The script ends with the solver's own exit status (0 solved), printed last.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release >/dev/null
bin=build/release/solver/sorvenna
"$bin" --version
index=build/release/data/index
picture=data/samples/m31.png
# Where the picture points, from the sample's own record, to compare with.
python3 - "$picture" <<'PY'
import json, os, sys
name = os.path.basename(sys.argv[1])
for s in json.load(open(os.path.join(os.path.dirname(sys.argv[1]), "samples.json"))):
    if s["file"] == name:
        print(f'{name} (credit: {s["credit"]}): expected centre RA {s["center_ra_deg"]} deg, '
              f'Dec {s["center_dec_deg"]} deg, scale {s["scale_arcsec_per_px"]} arcsec/px')
PY
set +e
"$bin" --index "$index" --image "$picture"
status=$?
set -e
echo "exit status: $status"
exit "$status"
