#!/usr/bin/env python3
"""Runs an end-to-end test of a sanitizer build and fails it on any report of the sanitizers.

Every program the test starts that was built with AddressSanitizer (and so LeakSanitizer) or
UndefinedBehaviorSanitizer writes its reports to a file of a folder of this run's own, named
after the kind, the program and its process (asan.<program>.<pid>, ubsan.<program>.<pid>),
whatever the test does with the program's output and exit status: a program ended by a signal,
or one whose failure the test expects, is seen as well. (UBSan's reports reach the file through
cmake/ubsan_report_path.cpp, which a GCC build links into each executable.) The options already
in the environment (the test preset's suppressions) stay, and the programs that a test starts
with an environment of its own keep them (e2e_harness.sanitizer_environ).
NUDGELET_E2E_SANITIZER_BUILD=1 tells the test that it runs here, where a limit that a sanitizer
inflates is not asserted.

Each report is printed: what it found, the frames of this project's code, then its first lines;
the exit status is then 1. Otherwise the status is the test's own (77 for a skip).

usage: sanitizer_reports.py <command> [<argument>...]
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
FIRST_LINES = 12
LINE_WIDTH = 200
# The lines that say what a report found: ASan's and LSan's error, each leak, UBSan's runtime error.
FINDING = re.compile(r"ERROR: (Address|Leak)Sanitizer|^(Direct|Indirect) leak of |runtime error: |^SUMMARY: ")
FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+ in (.*) (\S+)$")


def with_options(options, *added):
    return ":".join([options, *added] if options else added)


def sanitizer_env(folder):
    env = dict(os.environ, NUDGELET_E2E_SANITIZER_BUILD="1")
    # log_exe_name: the program's name in the file's; print_stacktrace: UBSan's frames (ASan always
    # prints them). UBSan's halt_on_error follows the build's -fno-sanitize-recover.
    env["ASAN_OPTIONS"] = with_options(env.get("ASAN_OPTIONS", ""), f"log_path={folder / 'asan'}", "log_exe_name=1")
    env["UBSAN_OPTIONS"] = with_options(env.get("UBSAN_OPTIONS", ""), f"log_path={folder / 'ubsan'}",
                                        "log_exe_name=1", "print_stacktrace=1")
    return env


def short_name(function):
    """A frame's function without its parameters and template arguments."""
    if function.startswith("operator()"):
        return "operator()"
    return re.split(r"[(<]", function, maxsplit=1)[0]


def digest(text):
    """What a report found and where in this project's code: its finding lines, each followed by
    the frames of the stack after it that lie in this project's sources (with the file relative to
    the project)."""
    lines = []
    for line in text.splitlines():
        frame = FRAME.match(line)
        if FINDING.search(line):
            lines.append(line.strip())
        elif frame and frame.group(3).startswith(f"{SOURCE_ROOT}/"):
            number, function, where = frame.groups()
            lines.append(f"    #{number} {short_name(function)} {pathlib.Path(where).relative_to(SOURCE_ROOT)}")
    return lines


def show(report):
    lines = report.read_text(errors="replace").strip().splitlines()
    print(f"--- sanitizer report {report.name} ---")
    print("found, and the frames of our code:")
    for line in digest("\n".join(lines)) or ["(no finding line; see the report)"]:
        print(f"  {line}")
    print(f"its first {min(FIRST_LINES, len(lines))} of {len(lines)} lines:")
    for line in lines[:FIRST_LINES]:
        print(line if len(line) <= LINE_WIDTH else line[:LINE_WIDTH] + " ...")
    sys.stdout.flush()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="nudgelet-sanitizer-reports-") as tmp:
        folder = pathlib.Path(tmp)
        status = subprocess.run(sys.argv[1:], env=sanitizer_env(folder)).returncode
        reports = sorted(p for p in folder.iterdir() if p.read_text(errors="replace").strip())
        for report in reports:
            show(report)
        if reports:
            print(f"FAILED: {len(reports)} sanitizer report(s) from the programs the test started: "
                  f"{', '.join(p.name for p in reports)}")
            return 1
        return status


if __name__ == "__main__":
    sys.exit(main())
