#!/usr/bin/env bash
# Sets up, builds and runs sorvenna on the bundled sample picture against the
# default index (made by the build): prints its version and the one result.
# Only what the job runs is built: sorvenna, its picture converter and the
# default index (the tests are built by scripts/test.sh). Each stage prints
# a line with the time it took; a stage that fails prints the last lines of
# its log (kept in build/main-job-<stage>.log) and ends the job with its status.
# The script ends with the solver's own exit status (0 solved), printed last.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build

# stage NAME COMMAND...: runs the command with its output in the stage's log.
stage() {
  local name=$1 log=build/main-job-$1.log start status=0
  shift
  start=$(date +%s)
  echo "main-job: $name ..."
  "$@" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    echo "main-job: $name failed (exit $status) after $(($(date +%s) - start)) s; the end of $log:" >&2
    # The compiler's and the tools' own error lines first, then the log's tail.
    grep -E '(error|Error|ERROR)[: ]|FAILED:' "$log" | head -n 20 | sed 's/^/  /' >&2 || true
    echo "  ..." >&2
    tail -n 30 "$log" | sed 's/^/  /' >&2
    exit "$status"
  fi
  echo "main-job: $name done in $(($(date +%s) - start)) s"
}

stage setup ./scripts/setup.sh
stage build ./scripts/build.sh release sorvenna sorvenna-convert default_index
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
start=$(date +%s)
"$bin" --index "$index" --image "$picture"
status=$?
set -e
echo "main-job: solve done in $(($(date +%s) - start)) s"
echo "exit status: $status"
exit "$status"
