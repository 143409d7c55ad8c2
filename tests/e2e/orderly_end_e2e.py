#!/usr/bin/env python3
"""How the real companion ends when it is not quit from its menu, each on an Xvfb of its own.

SIGTERM, SIGINT and SIGHUP: the program ends as on Quit: a log line names the signal, a request
in progress on the HTTPS listener is still answered (the server's graceful stop), the
single-instance lock is given back, exit status 0, nothing on standard error.
The X server going away: exit status 1 with one "Error: " line on standard error, not an abort.

usage: orderly_end_e2e.py <nudgelet-companion>
Exit status 77 when a tool it needs is not installed.
"""

import fcntl
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile

from desktop_e2e import Desktop, write_config
from e2e_harness import Checks, Failure, free_port, free_ports, wait_for

SKIP = 77
LOCK_NAME = "Nudgelet-Companion-SingleInstance-BA6C6A3E.lock"

checks = Checks(show_passes=True)


def lock_is_free(path):
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


class Run:
    """The companion on a desktop of its own, with a throw-away data folder."""

    def __init__(self, exe, work):
        self.work = work
        self.desktop = Desktop(work)
        self.desktop.start_tray_host()
        appdata = work / "appdata"
        bind_port, self.tls_port = free_ports(2)
        write_config(appdata, bind_port, self.tls_port, free_port(socket.SOCK_DGRAM))
        self.desktop.env.update({"APPDATA": str(appdata), "HOME": str(work / "home"),
                                 "XDG_CONFIG_HOME": str(work / "home/config")})
        self.lock_path = pathlib.Path(self.desktop.env["XDG_RUNTIME_DIR"]) / LOCK_NAME
        self.log_path = work / "companion.log"
        self.err_path = work / "companion.err"
        with open(self.log_path, "w") as out, open(self.err_path, "w") as err:
            self.process = self.desktop.start([exe], cwd=work, stdout=out, stderr=err)
        # A bound, not a measure: a sanitizer build on a loaded machine has taken longer than 15 s.
        try:
            wait_for(lambda: "Nudgelet tray icon ready" in self.log() or self.process.poll() is not None,
                     "the tray icon", timeout=60)
        except Failure as failure:
            raise Failure(failure.name, f"{failure.detail}; the companion's output: {self.log()[-1500:]}")
        if self.process.poll() is not None:
            raise Failure("the companion starts", f"it ended: {self.log()}{self.err_path.read_text()}")

    def log(self):
        return self.log_path.read_text()

    def wait(self):
        try:
            return self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("the companion ends", "it did not end within 30 s")

    def close(self):
        self.desktop.close()


def https_request_in_progress(port):
    """A TLS connection whose request the server has begun: it has read the head (and said so
    with 100 Continue) and waits for the body."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=15))
    body = json.dumps({"type": "mouse_move", "delta_x": 1, "delta_y": 1}).encode()
    sock.sendall(b"POST /v1/command HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                 b"x-nudgelet-token: wrong\r\nexpect: 100-continue\r\n" +
                 f"content-length: {len(body)}\r\n\r\n".encode())
    interim = b""
    while not interim.endswith(b"\r\n\r\n"):
        chunk = sock.recv(1)
        if not chunk:
            raise Failure("100 Continue to a request in progress", "the connection closed before it")
        interim += chunk
    if not interim.startswith(b"HTTP/1.1 100 "):
        raise Failure("100 Continue to a request in progress", f"{interim!r}")
    return sock, body


def read_status(sock):
    reply = b""
    try:
        while b"\r\n" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
    except (OSError, ssl.SSLError):
        pass
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def end_by_signal(exe, work, number):
    name = signal.Signals(number).name
    run = Run(exe, work)
    try:
        checks.require(f"{name}: the running companion holds the single-instance lock", not lock_is_free(run.lock_path))
        sock, body = https_request_in_progress(run.tls_port)
        run.process.send_signal(number)
        wait_for(lambda: f"Nudgelet quit requested by a signal signal={name}" in run.log(), f"the {name} log line")
        sock.sendall(body)
        status = read_status(sock)
        sock.close()
        checks.check(f"{name}: the request in progress is still answered", status == 401, f"({status})")
        code = run.wait()
        checks.check(f"{name}: exit status 0", code == 0, f"({code})")
        checks.check(f"{name}: nothing on standard error", run.err_path.read_text() == "",
                     f"({run.err_path.read_text()!r})")
        checks.check(f"{name}: the single-instance lock is free again", lock_is_free(run.lock_path))
    finally:
        run.close()


def end_by_display_loss(exe, work):
    run = Run(exe, work)
    try:
        xvfb = run.desktop.processes[0]
        xvfb.kill()
        xvfb.wait()
        code = run.wait()
        err = run.err_path.read_text()
        checks.check("X server gone: exit status 1", code == 1, f"({code})")
        lines = err.splitlines()
        checks.check("X server gone: one Error line on standard error",
                     len(lines) == 1 and lines[0].startswith("Error: ") and "X server" in lines[0], f"({err!r})")
    finally:
        run.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    missing = [t for t in ("Xvfb",) if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return SKIP
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        with tempfile.TemporaryDirectory(prefix="nudgelet-end-e2e-") as tmp, \
                checks.scenario(signal.Signals(number).name):
            end_by_signal(exe, pathlib.Path(tmp), number)
    with tempfile.TemporaryDirectory(prefix="nudgelet-end-e2e-") as tmp, checks.scenario("X server gone"):
        end_by_display_loss(exe, pathlib.Path(tmp))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
