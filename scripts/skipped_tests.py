#!/usr/bin/env python3
"""Lists the tests a run skipped, with their reasons, from the reports
GoogleTest writes for each batch (<tree>/test_results/*.xml, see
cmake/gtest_batches.cmake).

  skipped_tests.py [--must-run LIST] NAME=FOLDER...

Prints "N tests skipped:" and one line per test: its name, the trees that
skipped it (when several were read) and its reason. With --must-run, LIST
names test source files (one a line, from the checkout's top, '#' starts a
comment) none of whose tests may skip: each that did is printed and the
exit status is 1.
"""
import argparse
import os
import sys
import xml.etree.ElementTree as ET


def read_reports(folder):
    """(test name, source file, reason) of every skipped test in folder."""
    found = []
    if not os.path.isdir(folder):
        return found
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".xml"):
            continue
        try:
            root = ET.parse(os.path.join(folder, entry)).getroot()
        except (ET.ParseError, OSError) as e:
            print(f"unreadable test report {entry}: {e}", file=sys.stderr)
            continue
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if case.get("result") != "skipped" and skipped is None:
                continue
            name = f"{case.get('classname', '')}.{case.get('name', '')}"
            message = skipped.get("message", "") if skipped is not None else ""
            lines = [l.strip() for l in message.splitlines() if l.strip()]
            # GoogleTest's first line is where the test skipped (file:line).
            where = lines.pop(0) if lines and lines[0].rsplit(":", 1)[-1].isdigit() else ""
            reason = " ".join(lines) or f"no reason given{' (' + where + ')' if where else ''}"
            found.append((name, case.get("file", ""), reason))
    return found


def listed_file(path, listed):
    """The entry of listed that path is (compiled paths may be absolute or
    relative to the build tree), or None."""
    path = os.path.normpath(path)
    for entry in listed:
        if path == entry or path.endswith("/" + entry):
            return entry
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--must-run", metavar="LIST")
    parser.add_argument("trees", nargs="+", metavar="NAME=FOLDER")
    args = parser.parse_args()

    # Several programs have suites of the same name: a test is its name
    # and its source file.
    skipped = {}  # (name, file) -> [reason, [trees]]
    for tree in args.trees:
        label, _, folder = tree.partition("=")
        for name, source, reason in read_reports(folder):
            entry = skipped.setdefault((name, source), [reason, []])
            if label not in entry[1]:
                entry[1].append(label)

    if args.must_run:
        with open(args.must_run) as f:
            listed = [os.path.normpath(l.split("#", 1)[0].strip()) for l in f]
        listed = [l for l in listed if l and l != "."]
        wrong = [(k, e) for k, e in sorted(skipped.items()) if listed_file(k[1], listed)]
        if wrong:
            print(f"{len(wrong)} tests skipped that must run as root when the group exists "
                  f"({args.must_run}):")
            for (name, source), (reason, trees) in wrong:
                print(f"  {name} ({listed_file(source, listed)}, {', '.join(trees)}): {reason}")
            return 1
        return 0

    several = len(args.trees) > 1
    print(f"{len(skipped)} tests skipped{':' if skipped else '.'}")
    for (name, _), (reason, trees) in sorted(skipped.items()):
        where = f" ({', '.join(trees)})" if several else ""
        print(f"  {name}{where}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
