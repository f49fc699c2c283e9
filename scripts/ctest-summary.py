#!/usr/bin/env python3
"""Counts of one or more ctest runs: tests run, passed, failed and skipped,
and the Python unittest cases skipped inside ctest tests that passed (a
unittest file whose cases skip itself is "Passed" to ctest). Fails when a
group of tests that must run ran nothing.

    scripts/ctest-summary.py [--require NAME=REGEX]... JUNIT [JUNIT...]

JUNIT is the file of `ctest --output-junit FILE` (a relative FILE is written
into the build folder). The output of passed tests in it is cut short by
ctest unless the run keeps it whole (`--test-output-size-passed 1048576`);
when a Testing/Temporary/LastTest.log stands beside the file, as it does in
a build folder, the tests' whole output is read from there.

--require NAME=REGEX: the tests whose names match REGEX (Python's re.search)
form the group NAME, and at least one of them must have run something: not
skipped by ctest, and not a unittest file all of whose cases skipped.

Exit status: 0, 1 when a required group ran nothing, 2 for a file that cannot
be read.
"""
import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

CUT = "This part of the test output was removed since it exceeds the threshold"
RAN = re.compile(r"^Ran (\d+) tests? in ", re.M)
# unittest's last line: "OK", "OK (skipped=2)", "FAILED (failures=1, skipped=3)".
VERDICT = re.compile(r"^(?:OK|FAILED)(?: \((.*)\))?\s*$", re.M)
# unittest -v: "test_x (module.Class.test_x) ... skipped 'why'" and a class's
# "setUpClass (module.Class) ... skipped 'why'".
SKIP_LINE = re.compile(r"^(\S+) \(([^)]*)\)(?: \.\.\.)? skipped '(.*)'\s*$", re.M)


def inside_counts(output):
    """(cases run, cases skipped, reasons) of a unittest run's output, or
    None when it has no unittest summary."""
    ran = RAN.findall(output)
    verdicts = VERDICT.findall(output)
    if not ran or not verdicts:
        return None
    skipped = 0
    for fields in verdicts:
        for part in fields.split(","):
            k, _, v = part.strip().partition("=")
            if k == "skipped" and v.isdigit():
                skipped += int(v)
    reasons = [f"{m[0]} ({m[1]}): {m[2]}" for m in SKIP_LINE.findall(output)]
    return sum(int(n) for n in ran), skipped, reasons


def last_test_log(path):
    """The whole output of each test in a LastTest.log, by name."""
    out = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return out
    for m in re.finditer(r"^\d+/\d+ Test: (.+?)\n.*?^Output:\n-+\n(.*?)<end of output>", text, re.M | re.S):
        out[m.group(1).strip()] = m.group(2)
    return out


def read_run(path):
    """The tests of one JUnit file: (name, status, message, output), status
    one of passed, failed, skipped."""
    root = ET.parse(path).getroot()
    whole = last_test_log(os.path.join(os.path.dirname(os.path.abspath(path)), "Testing", "Temporary",
                                       "LastTest.log"))
    tests = []
    for case in root.iter("testcase"):
        name = case.get("name", "")
        status = case.get("status", "")
        failure, skipped = case.find("failure"), case.find("skipped")
        if failure is not None or case.find("error") is not None or status == "fail":
            verdict, why = "failed", (failure.get("message", "") if failure is not None else "")
        elif skipped is not None or status in ("notrun", "disabled"):
            verdict, why = "skipped", (skipped.get("message", "") if skipped is not None else status)
        else:
            verdict, why = "passed", ""
        out = case.find("system-out")
        output = whole.get(name, out.text if out is not None and out.text else "")
        tests.append((name, verdict, why, output))
    return tests


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--require", action="append", default=[], metavar="NAME=REGEX",
                    help="a group of tests (names matching REGEX) that must run something")
    ap.add_argument("junit", nargs="+")
    a = ap.parse_args()
    groups = []
    for spec in a.require:
        name, sep, regex = spec.partition("=")
        if not sep or not regex:
            ap.error(f"--require {spec}: expected NAME=REGEX")
        groups.append((name, re.compile(regex)))

    status = 0
    ran_something = {name: 0 for name, _ in groups}
    for path in a.junit:
        try:
            tests = read_run(path)
        except (OSError, ET.ParseError) as e:
            print(f"ctest-summary: {path}: {e}", file=sys.stderr)
            status = 2
            continue
        counts = {"passed": 0, "failed": 0, "skipped": 0}
        inside_skipped, inside_lines, cut = 0, [], []
        for name, verdict, why, output in tests:
            counts[verdict] += 1
            inside = inside_counts(output) if verdict == "passed" else None
            ran_here = verdict != "skipped"
            if verdict == "passed" and not inside and CUT in output:
                cut.append(name)
            if inside:
                cases, skipped, reasons = inside
                if skipped:
                    inside_skipped += skipped
                    inside_lines.append(f"  skipped inside {name}: {skipped} cases ({cases} run)"
                                        + "".join(f"\n    {r}" for r in reasons))
                if skipped >= cases:
                    ran_here = False
            for group, regex in groups:
                if ran_here and regex.search(name):
                    ran_something[group] += 1
        run = counts["passed"] + counts["failed"]
        print(f"{path}: {len(tests)} tests: {run} run ({counts['passed']} passed, {counts['failed']} failed), "
              f"{counts['skipped']} skipped; {inside_skipped} Python cases skipped inside passed tests")
        for name, verdict, why, _ in tests:
            if verdict != "passed":
                print(f"  {verdict}: {name}" + (f" ({why})" if why else ""))
        for line in inside_lines:
            print(line)
        if cut:
            print(f"  {len(cut)} passed tests' output was cut short by ctest, so skips inside them are not counted "
                  f"(run ctest with --test-output-size-passed 1048576): {' '.join(cut)}")
    for group, _ in groups:
        n = ran_something[group]
        print(f"{group}: {n} tests ran" + ("" if n else "; it must run, and ran nothing"))
        if not n and status == 0:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
