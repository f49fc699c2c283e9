"""A test script that cannot run for want of something scripts/setup.sh
installs: under CI=true it fails (exit 1) naming it, so that a green run has
run every test; elsewhere it is skipped (exit 77, ctest's skip status),
saying so."""
import os
import sys


def missing(what):
    if os.environ.get("CI") == "true":
        print(f"{what} is missing (scripts/setup.sh installs it); under CI every test must run", file=sys.stderr)
        sys.exit(1)
    print(f"skipped: {what} is missing (scripts/setup.sh installs it)")
    sys.exit(77)
