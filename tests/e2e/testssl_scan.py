#!/usr/bin/env python3
"""Scans the HTTPS listener of a throw-away server run with testssl.sh (protocols, cipher
categories, forward secrecy, server defaults, vulnerabilities, every cipher per protocol) and
prints its report. Not a CI test: testssl.sh comes with the bench packages (NUDGELET_BENCH=1
scripts/setup) and takes about a minute.

  testssl_scan.py SERVER_EXECUTABLE"""

import subprocess
import sys

import e2e_harness as harness

harness.SERVER = sys.argv[1]
server = harness.Server()
try:
    scan = subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "off", "--ip", "one",
                           "-p", "-s", "-f", "-P", "-S", "-h", "-U", "-E", f"127.0.0.1:{server.tls_port}"],
                          capture_output=True, text=True, timeout=900)
    print(scan.stdout + scan.stderr)
    print("server still running after the scan:", server.alive())
finally:
    server.stop()
