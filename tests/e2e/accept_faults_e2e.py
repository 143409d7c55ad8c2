#!/usr/bin/env python3
"""Faults at the accept of a real server run on loopback, injected with a preloaded library
(accept_faults_preload.cpp): an allocation that fails inside the event loop's own machinery right
after an accept, listening sockets that can no longer accept (shut down from outside), and
accepts that fail for want of descriptors. The run must end with the error where it can no longer
serve, never abort, and serve on where the failure may pass.

  accept_faults_e2e.py SERVER_EXECUTABLE PRELOAD_LIBRARY SCENARIO   (alloc | dead | transient)

Prints "N passed, N failed" at the end."""

import os
import re
import socket
import subprocess
import sys
import tempfile

import e2e_harness as harness
from e2e_harness import PATIENCE, Server, connect, free_port, http1_request, wait_for

harness.SERVER = sys.argv[1]
PRELOAD = sys.argv[2]
checks = harness.Checks()
check = checks.check


class FaultyServer(Server):
    """A server run with the fault library preloaded; the fault starts with trigger()."""

    def __init__(self, fault, *args, http_port=None, **fault_env):
        self.trigger_dir = tempfile.TemporaryDirectory(prefix="nudgelet-fault-")
        self.trigger_path = os.path.join(self.trigger_dir.name, "on")
        env = {"LD_PRELOAD": PRELOAD, "NUDGELET_ACCEPT_FAULT": fault,
               "NUDGELET_ACCEPT_FAULT_TRIGGER": self.trigger_path, **fault_env}
        super().__init__(*args, http_port=http_port, env=env)

    def trigger(self):
        open(self.trigger_path, "w").close()

    def ended(self, limit=PATIENCE):
        """The exit status once the process has ended, or None while it runs after `limit`."""
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:  # still running
            return None


def run_ended_line(server):
    match = re.search(r"^server run ended: (.*)$", server.log(), re.M)
    return match.group(1) if match else None


# --- An allocation that fails as the event loop registers an accepted socket ---------------------

def scenario_alloc():
    # One loop, so that the connections all go to it; the 21st connection held open at once is one
    # more socket than that loop ever held, for which Asio allocates as it registers the socket.
    held_before = 20
    for name, http in (("https", False), ("http", True)):
        server = FaultyServer("alloc", "--workers", "1", http_port=free_port() if http else None,
                              NUDGELET_ACCEPT_FAULT_AFTER=str(held_before))
        port = server.http_port if http else server.tls_port
        server.trigger()
        held = []
        try:
            for i in range(held_before + 1):
                sockets = server.socket_fds()
                held.append(socket.create_connection(("127.0.0.1", port), timeout=PATIENCE))
                if i < held_before:  # accepted before the next comes
                    wait_for(lambda: server.socket_fds() > sockets, f"connection {i + 1} accepted", timeout=PATIENCE,
                             interval=0.01)
        except OSError as e:
            check(f"alloc {name}: connections opened", False, str(e))
        code = server.ended()
        print(f"alloc {name}: exit status {code}; {run_ended_line(server)}", flush=True)
        check(f"alloc {name}: the process does not abort", code is not None and code >= 0,
              f"exit {code}\n{server.log()[-2000:]}")
        check(f"alloc {name}: the run ends with the loop's error",
              run_ended_line(server) == "error: event loop failed: std::bad_alloc", server.log()[-2000:])
        for s in held:
            s.close()
        if code is None:
            server.proc.kill()


# --- Listening sockets shut down from outside --------------------------------------------------

def scenario_dead():
    for name, http in (("https", False), ("http", True)):
        server = FaultyServer("shutdown", http_port=free_port())
        port = server.http_port if http else server.tls_port
        check(f"dead {name}: served before", http1_request(port, not http, "GET", "/v1/health")[0] == 200)
        server.trigger()
        try:  # its accept shuts the socket down: the kernel resets this connection
            connect(port, False, timeout=2).close()
        except OSError:
            pass
        code = server.ended()
        line = run_ended_line(server)
        print(f"dead {name}: exit status {code}; {line}", flush=True)
        check(f"dead {name}: the run ends", code == 1, f"exit {code}\n{server.log()[-2000:]}")
        check(f"dead {name}: with the socket's error",
              line == "error: failed to accept connections: Invalid argument (os error 22)", server.log()[-2000:])
        if code is None:
            server.proc.kill()


# --- Accepts that fail for want of descriptors, for a while -----------------------------------------

def scenario_transient():
    failures = 4
    server = FaultyServer("EMFILE", http_port=free_port(), NUDGELET_ACCEPT_FAULT_COUNT=str(failures))
    server.trigger()
    status, _ = http1_request(server.tls_port, True, "GET", "/v1/health")
    check("transient: HTTPS serves after the failed accepts", status == 200, str(status))
    status, _ = http1_request(server.http_port, False, "GET", "/v1/health")
    check("transient: plain HTTP serves", status == 200, str(status))
    check("transient: the run goes on", server.alive())

    # Written at once and then, with the count of the rest, as the interval (5 s) ends.
    def logged():
        lines = re.findall(r"ERROR nudgelet_companion::service: failed to accept a connection error=(.*) failed=(\d+)$",
                           server.log(), re.M)
        return lines if sum(int(n) for _, n in lines) == failures else None
    try:
        lines = wait_for(logged, f"{failures} failed accepts logged", timeout=2 * PATIENCE)
    except harness.Failure as e:
        lines = []
        check("transient: every failed accept is counted in the log", False,
              f"{e}\n" + "\n".join(l for l in server.log().splitlines() if "accept" in l))
    print(f"transient: {lines}", flush=True)
    check("transient: at most a line per interval", 1 <= len(lines) <= 2, str(lines))
    check("transient: with the error", all(error == "Too many open files (os error 24)" for error, _ in lines),
          str(lines))
    code, _ = server.stop()
    check("transient: stops normally", code == 0, str(code))


scenario = sys.argv[3]
try:
    {"alloc": scenario_alloc, "dead": scenario_dead, "transient": scenario_transient}[scenario]()
except harness.Failure as failure:
    checks.stopped(failure, scenario)
sys.exit(checks.finish())
