#!/usr/bin/env python3
"""The skipped-test summary over CTest reports of every kind of skip: each
skipped test named under its cause, GoogleTest cases, a test CTest did not
run, one marked disabled, and one that skipped itself and said why.

    skipped_tests_test.py <scripts/skipped-tests.py> <fixtures folder>
"""
import os
import subprocess
import sys

EXPECTED = """\
== skipped: 9 tests, by cause:
     3  needs root and setpriv
          platform_installerstate_test: InstallerStateTest.AnotherAccountNeitherHoldsTheBusyLockNorMissesIt
          platform_installerstate_test: InstallerStateTest.ElevatedFolder
          nodehealth_process_test: NodeProcess.StandInOfAnotherAccountAtOurPipe
     2  the installer stand-ins install as root
          window_self_update
          window_self_update_slow
     1  (disabled in CTest)
          context_test
     1  (not run by CTest) Unable to find executable
          fuzz_catalog
     1  (skipped by the test) no reason given
          page_quiet
     1  no loopback listener
          nodehealth_process_test: NodeProcess.UnreachablePipes
"""
FOR_ROOT = "  5 of them ask for root, and this run is root's: they should have run\n"


def main(script, fixtures):
    reports = [os.path.join(fixtures, name) for name in ("unit.junit.xml", "plain.junit.xml", "absent.junit.xml")]
    said = subprocess.run([sys.executable, script] + reports, capture_output=True, text=True)
    expected = EXPECTED + (FOR_ROOT if os.geteuid() == 0 else "")
    if said.returncode != 0 or said.stdout != expected:
        print(f"the summary ended with {said.returncode} and said:\n{said.stdout}{said.stderr}\n"
              f"where it should say:\n{expected}")
        return 1
    print("the summary names each skipped test under its cause")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
