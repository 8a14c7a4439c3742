#!/usr/bin/env python3
"""Prints the slowest tests of a ctest run from its JUnit report.

Usage: slowest_tests.py <report.xml> <title> [count]

The CI run prints them for each tree, so that a change that slows the run
shows itself in the log.
"""
import sys
import xml.etree.ElementTree as ET


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    path, title = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"{title}: no test report ({e})")
        return 0
    cases = []
    for case in root.iter("testcase"):
        try:
            cases.append((float(case.get("time", "0")), case.get("name", "?").split("  # GetParam()")[0]))
        except ValueError:
            continue
    cases.sort(reverse=True)
    total = sum(t for t, _ in cases)
    print(f"== {title}: slowest {min(count, len(cases))} of {len(cases)} tests ({total / 60:.1f} test-minutes) ==")
    for t, name in cases[:count]:
        print(f"{t:8.1f} s  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
