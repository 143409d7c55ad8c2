#!/usr/bin/env python3
"""Wrong tokens from a spray of source addresses against the real companion.

The test makes a network namespace of its own (unshare -n) with an IPv6 prefix on its loopback,
starts Xvfb and the companion inside it with plain HTTP on, locks one address out with eight
wrong tokens, then sends 200,000 wrong tokens, each from another address of the prefix
(IP_FREEBIND). The companion's resident memory must grow by less than GROWTH_BOUND_KIB over the
spray (the failure table keeps at most 65,536 records), the locked address must be refused with
429 whenever it is asked within its minute (after every CHUNK sprayed addresses, and for more than
the table's size), and a fresh address must still get 401 at the end.

usage: address_spray_e2e.py <nudgelet-companion>
Exit status 77 when the namespace cannot be made here (no permission) or a tool is missing.
"""

import errno
import os
import selectors
import socket
import subprocess
import sys
import time

from e2e_harness import Checks, Failure, log, wait_for
import namespaced_companion
from namespaced_companion import checked_companion

PREFIX = "fd00:5c:0:1"
SPRAY = 200_000
WARM_UP = 5_000
CHUNK = 10_000  # the locked address is asked after each
TABLE = 65_536  # records the failure table keeps at most
IN_FLIGHT = 64
# 65,536 records take about 13 MiB and the connections a few more; 200,000 records take over 30 MiB.
GROWTH_BOUND_KIB = 28 * 1024
IP_FREEBIND = getattr(socket, "IP_FREEBIND", 15)
PATIENCE = 20.0


def address(n):
    return f"{PREFIX}::{n >> 16:x}:{n & 0xffff:x}"


def source_socket(source):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
    s.bind((source, 0))
    return s


def request(port, source, token="wrong"):
    """One GET of a protected route with `token` from `source`; the status code."""
    with source_socket(source) as s:
        s.settimeout(PATIENCE)
        s.connect((f"{PREFIX}::1", port))
        s.sendall(f"GET /v1/pairing/check HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
                  f"x-nudgelet-token: {token}\r\n\r\n".encode())
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def spray(port, first, count):
    """`count` wrong tokens, each from its own address, IN_FLIGHT at a time; the statuses seen."""
    target = (f"{PREFIX}::1", port)
    selector = selectors.DefaultSelector()
    statuses = {}
    pending = {}
    next_n, done = first, 0
    deadline = time.monotonic() + 120

    def start(n):
        s = source_socket(address(n))
        s.setblocking(False)
        err = s.connect_ex(target)
        if err not in (0, errno.EINPROGRESS):
            raise Failure("connecting from a sprayed address", f"{address(n)}: {os.strerror(err)}")
        pending[s] = b""
        selector.register(s, selectors.EVENT_WRITE, "connect")

    def finish(s):
        nonlocal done
        selector.unregister(s)
        reply = pending.pop(s)
        s.close()
        parts = reply.split(b" ", 2)
        status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        statuses[status] = statuses.get(status, 0) + 1
        done += 1

    head = b"GET /v1/pairing/check HTTP/1.1\r\nhost: x\r\nconnection: close\r\nx-nudgelet-token: wrong\r\n\r\n"
    while done < count:
        while len(pending) < IN_FLIGHT and next_n < first + count:
            start(next_n)
            next_n += 1
        if time.monotonic() > deadline:
            raise Failure("the spray finishes within 120 s", f"{done} of {count}")
        for key, _ in selector.select(timeout=1.0):
            s = key.fileobj
            if key.data == "connect":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    finish(s)
                    continue
                s.send(head)  # far below the socket buffer: sent whole
                selector.modify(s, selectors.EVENT_READ, "read")
                continue
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            pending[s] += chunk
            if not chunk or b"\r\n" in pending[s]:
                finish(s)
    selector.close()
    return statuses


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("reading the resident memory", f"no VmRSS line for {pid}")


def answers(port):
    try:
        return request(port, f"{PREFIX}::2", token="") is not None
    except OSError:
        return False


def inside(exe):
    checks = Checks()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "-6", "addr", "add", f"{PREFIX}::1/64", "dev", "lo"], check=True)
    # The whole prefix is this host's, so replies to the sprayed sources come back over loopback.
    subprocess.run(["ip", "-6", "route", "add", "local", f"{PREFIX}::/64", "dev", "lo"], check=True)

    port = 17777
    config = {"bind_address": f"[::]:{port}", "tls_port": port + 1, "allow_insecure_http": True,
              "discovery_port": port + 2, "api_token": "", "token_storage": "file",
              "device_name": "Spray", "launch_on_startup": False, "allow_remote_connections": True,
              "allow_discovery": False}
    with checked_companion(exe, config, "nudgelet-spray-e2e-", checks) as companion:
        wait_for(lambda: answers(port) or companion.ended(), "the plain-HTTP listener", timeout=PATIENCE)
        companion.require_running()

        spray(port, 0x10000, WARM_UP)  # the connection machinery's own memory settles first
        locked = f"{PREFIX}::a"
        first = [request(port, locked) for _ in range(8)]
        checks.require("eight wrong tokens each get 401", first == [401] * 8, f"({first})")
        locked_at = time.monotonic()  # the lock began before this: it lasts 60 s from then at least
        status = request(port, locked)
        checks.require("the eighth wrong token locks the address", status == 429, f"(then {status})")

        before = rss_kib(companion.process.pid)
        started = time.monotonic()
        statuses = {}
        sent = 0
        proven = 0  # sprayed addresses before the last probe that certainly fell within the lock
        while sent < SPRAY:
            for status, count in spray(port, 0x10000 + WARM_UP + sent, CHUNK).items():
                statuses[status] = statuses.get(status, 0) + count
            sent += CHUNK
            status = request(port, locked)
            if time.monotonic() - locked_at < 60:  # the lock was certainly in force when it was asked
                checks.require(f"the locked address is refused with 429 after {sent} sprayed addresses",
                               status == 429, f"({status})")
                proven = sent
        after = rss_kib(companion.process.pid)
        log(f"{SPRAY} wrong tokens in {time.monotonic() - started:.1f} s: statuses {statuses}; "
            f"resident memory {before} KiB before, {after} KiB after; the lock held for {proven} of them")
        checks.check("every sprayed token gets 401", statuses == {401: SPRAY}, f"({statuses})")
        checks.plain_build_limit(f"resident memory grows by less than {GROWTH_BOUND_KIB} KiB",
                                 after - before < GROWTH_BOUND_KIB, f"({after - before} KiB)")
        # A table that dropped the locked record for room would have done so by 65,536 new
        # addresses after it; one probe later settles it.
        # A pace, which the sanitizers' instrumentation slows: the proof is the plain build's.
        checks.plain_build_limit("the spray is fast enough to show that the lock outlives a full table",
                                 proven >= TABLE + CHUNK, f"({proven} in 60 s)")
        fresh = request(port, address(0x10000 + WARM_UP + SPRAY))
        checks.check("a fresh address is answered 401 after the spray", fresh == 401, f"({fresh})")
    return checks.finish()


if __name__ == "__main__":
    sys.exit(namespaced_companion.main(__file__, __doc__, inside))
