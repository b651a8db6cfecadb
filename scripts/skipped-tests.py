#!/usr/bin/env python3
"""Names the tests that did not run, and why, from CTest's JUnit reports.

    scripts/skipped-tests.py <report.xml>...

A test program runs many GoogleTest cases; each skipped one ("[  SKIPPED ]")
counts, with the message of its GTEST_SKIP (the line after "Skipped"). A
CTest test that did not run at all counts once, with CTest's reason. Prints
one line with the number and then one line per cause, most frequent first;
as root, the causes that ask for root are named again, as none should skip.
"""
import collections
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# "<file>:<line>: Skipped", the message's lines, then "[  SKIPPED ] <name> (<n> ms)".
SKIP = re.compile(r"^.*: Skipped\n(?P<message>(?:(?!\[  SKIPPED \]).*\n)*?)\[  SKIPPED \] (?P<name>\S+)",
                  re.MULTILINE)


def causes(reports):
    found = collections.Counter()
    for report in reports:
        for case in ElementTree.parse(report).getroot().iter("testcase"):
            program = case.get("name", "?")
            if case.get("status") == "notrun":
                skipped = case.find("skipped")
                reason = skipped.get("message", "") if skipped is not None else ""
                found[f"(not run by CTest) {reason or 'no reason given'}"] += 1
                continue
            output = case.findtext("system-out") or ""
            seen = set()
            for skip in SKIP.finditer(output):
                name = skip.group("name")
                if (program, name) in seen:
                    continue
                seen.add((program, name))
                lines = [line.strip() for line in skip.group("message").splitlines() if line.strip()]
                found[lines[0] if lines else "no reason given"] += 1
    return found


def main(reports):
    present = [r for r in reports if os.path.exists(r)]
    found = causes(present)
    total = sum(found.values())
    print(f"== skipped: {total} test{'s' if total != 1 else ''}" + (", by cause:" if total else ""))
    for cause, count in sorted(found.items(), key=lambda item: (-item[1], item[0])):
        print(f"  {count:4d}  {cause}")
    if os.geteuid() == 0:
        for_root = sum(count for cause, count in found.items() if re.search(r"\broot\b", cause))
        if for_root:
            print(f"  {for_root} of them ask for root, and this run is root's: they should have run")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
