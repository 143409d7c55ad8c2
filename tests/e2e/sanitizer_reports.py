#!/usr/bin/env python3
"""Runs an end-to-end test of a sanitizer build and fails it on any report of the sanitizers.

Every program the test starts that was built with AddressSanitizer (and so LeakSanitizer) or
UndefinedBehaviorSanitizer writes its reports to a file of a folder of this run's own, whatever
the test does with the program's output and exit status: a program ended by a signal, or one
whose failure the test expects, is seen as well. The options already in the environment (the
test preset's suppressions) stay; the reports are printed, and the exit status is then 1.
Otherwise the status is the test's own (77 for a skip).

usage: sanitizer_reports.py <command> [<argument>...]
"""

import os
import pathlib
import subprocess
import sys
import tempfile


def with_option(options, option):
    return f"{options}:{option}" if options else option


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="nudgelet-sanitizer-reports-") as tmp:
        folder = pathlib.Path(tmp)
        env = dict(os.environ)
        # Each process writes <prefix>.<pid>.
        env["ASAN_OPTIONS"] = with_option(env.get("ASAN_OPTIONS", ""), f"log_path={folder / 'asan'}")
        env["UBSAN_OPTIONS"] = with_option(env.get("UBSAN_OPTIONS", ""), f"log_path={folder / 'ubsan'}")
        status = subprocess.run(sys.argv[1:], env=env).returncode
        reports = sorted(p for p in folder.iterdir() if p.read_text(errors="replace").strip())
        for report in reports:
            print(f"--- sanitizer report {report.name} ---")
            print(report.read_text(errors="replace").strip(), flush=True)
        if reports:
            print(f"FAILED: {len(reports)} sanitizer report(s) from the programs the test started")
            return 1
        return status


if __name__ == "__main__":
    sys.exit(main())
