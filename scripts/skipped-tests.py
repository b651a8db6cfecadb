#!/usr/bin/env python3
"""Names the tests that did not run, and why, from CTest's JUnit reports.

    scripts/skipped-tests.py <report.xml>...

A test program runs many GoogleTest cases; each skipped one ("[  SKIPPED ]")
counts, with the message of its GTEST_SKIP (the line after "Skipped"). A
CTest test that skipped itself (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION)
counts once, with the reason it printed on a line "skipped: <reason>"; one
that CTest did not run counts once with CTest's reason, and one marked
disabled counts too. Prints one line with the number, then each cause, most
frequent first, with the tests under it ("<program>: <case>" for a
GoogleTest case); as root, the causes that ask for root are named again, as
none should skip.
"""
import collections
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# "<file>:<line>: Skipped", the message's lines, then "[  SKIPPED ] <name> (<n> ms)".
SKIP = re.compile(r"^.*: Skipped\n(?P<message>(?:(?!\[  SKIPPED \]).*\n)*?)\[  SKIPPED \] (?P<name>\S+)",
                  re.MULTILINE)
# A test's own word that it skipped, as the window tests print it.
SAID = re.compile(r"\bskipped: (?P<reason>.*\S)")
# CTest's reasons for a test that ran and then counted as skipped.
SKIPPED_ITSELF = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")


def causes(reports):
    """Each cause with the names of the tests it skipped, in report order."""
    found = collections.defaultdict(list)
    for report in reports:
        for case in ElementTree.parse(report).getroot().iter("testcase"):
            program = case.get("name", "?")
            output = case.findtext("system-out") or ""
            status = case.get("status")
            if status == "disabled":
                found["(disabled in CTest)"].append(program)
                continue
            if status == "notrun":
                skipped = case.find("skipped")
                reason = skipped.get("message", "") if skipped is not None else ""
                if reason.startswith(SKIPPED_ITSELF):
                    said = SAID.search(output)
                    found[said.group("reason") if said else "(skipped by the test) no reason given"].append(program)
                else:
                    found[f"(not run by CTest) {reason or 'no reason given'}"].append(program)
                continue
            seen = set()
            for skip in SKIP.finditer(output):
                name = skip.group("name")
                if name in seen:
                    continue
                seen.add(name)
                lines = [line.strip() for line in skip.group("message").splitlines() if line.strip()]
                found[lines[0] if lines else "no reason given"].append(f"{program}: {name}")
    return found


def main(reports):
    present = [r for r in reports if os.path.exists(r)]
    found = causes(present)
    total = sum(len(names) for names in found.values())
    print(f"== skipped: {total} test{'s' if total != 1 else ''}" + (", by cause:" if total else ""))
    for cause, names in sorted(found.items(), key=lambda item: (-len(item[1]), item[0])):
        print(f"  {len(names):4d}  {cause}")
        for name in names:
            print(f"          {name}")
    if os.geteuid() == 0:
        for_root = sum(len(names) for cause, names in found.items() if re.search(r"\broot\b", cause))
        if for_root:
            print(f"  {for_root} of them ask for root, and this run is root's: they should have run")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
