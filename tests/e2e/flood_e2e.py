#!/usr/bin/env python3
"""A flood of idle connections against the real companion under a descriptor limit of 1024.

The companion runs on an Xvfb desktop of its own with a tray host (for the approval dialog), both
listeners on loopback, under `prlimit --nofile=1024`. First one address, 127.0.0.2, opens 1,100
idle TCP connections over both listeners and 300 idle TLS connections, and keeps reconnecting:
/v1/health from 127.0.0.1 must answer within 1 s on both listeners throughout, a phone enrols
over HTTPS, and a configuration edit is reloaded and served. Then 50 further addresses open more
idle connections than the cap on all connections allows: the companion's descriptors stay below
its limit, and meanwhile another configuration edit is reloaded and the desktop user approves
the pending phone, which is saved. Afterwards the phone's token works, both listeners answer,
and the program ends normally. The figures (descriptors, memory, answer times) are printed.

usage: flood_e2e.py <nudgelet-companion>
Exit status 77 when a tool it needs is not installed or this process may not open enough sockets.
"""

import json
import os
import pathlib
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from desktop_e2e import Desktop, write_config
from e2e_harness import (Checks, Failure, connect, free_port, free_ports, log, read_all, tls_context, wait_for,
                         wait_until)

SKIP = 77
TOOLS = ["Xvfb", "trayer", "xdotool", "xwininfo", "prlimit"]
LIMIT = 1024  # the companion's descriptor limit, soft and hard
FLOODER = "127.0.0.2"
SPREAD = [f"127.0.1.{i}" for i in range(1, 51)]  # 50 addresses, each under the per-address cap
PHONE = "127.0.0.1"
PAIRING_TOKEN = "flood-pairing-token"
ANSWER_WITHIN = 1.0  # seconds, for /v1/health during the flood
CLIENT_SOCKETS = 4000  # at most, open in this process at once
FLOOD_TLS = tls_context(("http/1.1",))  # made once: each one reads the system's trust store


class Companion:
    """The companion process, and what /proc says about it."""

    def __init__(self, process, log_path, data):
        self.process = process
        self.log_path = log_path
        self.data = data
        self.max_fds = 0
        self.max_rss_kib = 0
        self._sampling = False

    def log(self):
        return self.log_path.read_text(errors="replace")

    def fds(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def descriptor_limit(self):
        with open(f"/proc/{self.process.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return None

    def start_sampling(self):
        """Records the highest descriptor count and resident memory every 20 ms until stopped."""
        self._sampling = True

        def sample():
            while self._sampling and self.process.poll() is None:
                try:
                    self.max_fds = max(self.max_fds, self.fds())
                    self.max_rss_kib = max(self.max_rss_kib, self.rss_kib())
                except OSError:
                    pass
                time.sleep(0.02)
        thread = threading.Thread(target=sample, daemon=True)
        thread.start()
        return thread

    def stop_sampling(self, thread):
        self._sampling = False
        thread.join()


def health(port, tls, limit=ANSWER_WITHIN):
    """GET /v1/health from the phone's address on a connection of its own: (status or None,
    device name or None, seconds taken)."""
    started = time.monotonic()
    try:
        sock = connect(port, tls, source=PHONE, timeout=limit)
        sock.sendall(b"GET /v1/health HTTP/1.1\r\nhost: pc\r\nconnection: close\r\n\r\n")
        out = read_all(sock, limit=limit)
        sock.close()
    except OSError:
        return None, None, time.monotonic() - started
    elapsed = time.monotonic() - started
    head, _, body = out.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        return None, None, elapsed
    try:
        name = json.loads(body)["data"]["device_name"]
    except (ValueError, KeyError, TypeError):
        name = None
    return int(parts[1]), name, elapsed


def https_json(port, method, path, token=None, body=None):
    """One request from the phone's address over HTTPS: (status, JSON body)."""
    sock = connect(port, True, source=PHONE, timeout=10)
    payload = json.dumps(body).encode() if body is not None else b""
    head = f"{method} {path} HTTP/1.1\r\nhost: pc\r\nconnection: close\r\n"
    if token:
        head += f"x-nudgelet-token: {token}\r\n"
    if body is not None:
        head += f"content-type: application/json\r\ncontent-length: {len(payload)}\r\n"
    sock.sendall(head.encode() + b"\r\n" + payload)
    out = read_all(sock)
    sock.close()
    status_line, _, rest = out.partition(b"\r\n")
    return int(status_line.split(b" ")[1]), json.loads(rest.partition(b"\r\n\r\n")[2])


def open_idle(port, source, tls=False):
    """An idle connection from `source`, or None when the companion closed it at once."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    except OSError:
        return None
    if not tls:
        return sock
    try:
        return FLOOD_TLS.wrap_socket(sock)
    except OSError:  # ssl.SSLError among them
        sock.close()
        return None


class Reconnector:
    """An address that keeps opening connections, as a peer whose idle connections were closed
    would, until stopped or it holds `most` sockets."""

    def __init__(self, ports, source, most):
        self.sockets = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ports, source, most), daemon=True)
        self._thread.start()

    def _run(self, ports, source, most):
        n = 0
        while not self._stop.is_set() and len(self.sockets) < most:
            sock = open_idle(ports[n % len(ports)], source)
            if sock:
                self.sockets.append(sock)
            n += 1
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.sockets


def edit_device_name(companion, name):
    path = companion.data / "nudgelet.config.json"
    config = json.loads(path.read_text())
    config["device_name"] = name
    path.write_text(json.dumps(config, indent=2))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return SKIP
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < CLIENT_SOCKETS + 200:
        print(f"SKIP: this process may open only {hard} descriptors")
        return SKIP
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    checks = Checks()
    check = checks.check
    with tempfile.TemporaryDirectory(prefix="nudgelet-flood-e2e-") as tmp:
        work = pathlib.Path(tmp)
        desktop = Desktop(work)
        companion = None
        held = []
        try:
            appdata = work / "appdata"
            http_port, tls_port = free_ports(2)
            write_config(appdata, http_port, tls_port, free_port(socket.SOCK_DGRAM), api_token=PAIRING_TOKEN,
                         allow_insecure_http=True, allow_remote_connections=False, allow_discovery=False,
                         device_name="Flood PC")
            desktop.env.update({"APPDATA": str(appdata), "HOME": str(work / "home"),
                                "XDG_CONFIG_HOME": str(work / "home/config")})
            desktop.start_tray_host()
            log_path = work / "companion.log"
            with open(log_path, "w") as out:
                process = desktop.start(["prlimit", f"--nofile={LIMIT}", "--", exe], cwd=work, stdout=out,
                                        stderr=subprocess.STDOUT)
            companion = Companion(process, log_path, appdata / "Nudgelet Companion")
            wait_for(lambda: "Nudgelet tray icon ready" in companion.log() or process.poll() is not None,
                     "the tray icon", timeout=30)
            wait_for(lambda: health(tls_port, True, limit=5)[0] == 200 and health(http_port, False, limit=5)[0] == 200,
                     "both listeners", timeout=30)
            check("the companion runs under a descriptor limit of 1024", companion.descriptor_limit() == LIMIT,
                  str(companion.descriptor_limit()))
            time.sleep(1)  # start-up settles
            baseline_fds, baseline_rss = companion.fds(), companion.rss_kib()
            sampler = companion.start_sampling()

            # --- One address floods both listeners and keeps reconnecting. ---
            flood_started = time.monotonic()
            tls = [open_idle(tls_port, FLOODER, tls=True) for _ in range(300)]
            tcp = [open_idle((tls_port, http_port)[i % 2], FLOODER) for i in range(1100)]
            held += [s for s in tcp + tls if s]
            reconnector = Reconnector((tls_port, http_port), FLOODER, most=1000)
            log(f"flood from {FLOODER}: 1100 TCP connections opened ({sum(1 for s in tcp if s)} connected), "
                f"300 TLS connections tried ({sum(1 for s in tls if s)} completed the handshake) in "
                f"{time.monotonic() - flood_started:.1f} s")

            times = {"https": [], "http": []}
            for _ in range(4):
                for label, port, is_tls in (("https", tls_port, True), ("http", http_port, False)):
                    status, _, elapsed = health(port, is_tls)
                    times[label].append(elapsed if status == 200 else None)
                time.sleep(0.2)
            for label, seen in times.items():
                check(f"one address's flood: /v1/health from another address answers within 1 s on {label}",
                      all(t is not None and t < ANSWER_WITHIN for t in seen), str(seen))

            status, enrolled = https_json(tls_port, "POST", "/v1/pairing/enroll", token=PAIRING_TOKEN,
                                          body={"device_name": "Flood phone"})
            check("one address's flood: a phone enrols over HTTPS",
                  status == 200 and enrolled["data"]["status"] == "pending_approval", str(enrolled))
            dialog = wait_for(lambda: desktop.top_level_windows(title="Nudgelet Pairing Request"),
                              "the approval dialog")[0]

            edit_device_name(companion, "Flood PC edited")
            renamed = wait_for(lambda: health(http_port, False)[1] == "Flood PC edited", "the edited name", timeout=10)
            check("one address's flood: a configuration edit is reloaded and served", renamed)

            flood_seconds = time.monotonic() - flood_started
            reconnected = reconnector.stop()
            held += reconnected
            # Logged by the companion as it refuses, which the flood's connections do not wait for.
            warnings = wait_until(lambda: [line for line in companion.log().splitlines()
                                           if "too many connections from one address" in line], timeout=10)
            check("one address's flood: a WARN names the address and the count",
                  bool(warnings) and " WARN " in warnings[0] and f"address={FLOODER}" in warnings[0]
                  and "connections=" in warnings[0], str(warnings[:1]))
            check("one address's flood: the WARN comes at most once every few seconds",
                  len(warnings) <= flood_seconds / 4 + 1, f"{len(warnings)} in {flood_seconds:.1f} s")
            phase_a_fds = companion.max_fds
            check("one address's flood: the descriptors stay far below the limit", phase_a_fds < LIMIT - 256,
                  f"{phase_a_fds} of {LIMIT}")
            log(f"{len(reconnected)} reconnections from {FLOODER} in {flood_seconds:.1f} s")

            # --- Many addresses together fill the cap on all connections. ---
            spread = [open_idle(http_port, SPREAD[i % len(SPREAD)]) for i in range(1000)]
            held += [s for s in spread if s]
            wait_for(lambda: "too many connections open; closing new ones" in companion.log(),
                     "the WARN of the cap on all connections")
            check("many addresses: the cap on all connections is reached and logged", True)

            reloads = companion.log().count("Nudgelet config changed on disk, reloaded in memory")
            edit_device_name(companion, "Flood PC full")
            reloaded = wait_for(
                lambda: companion.log().count("Nudgelet config changed on disk, reloaded in memory") > reloads,
                "the reload with every connection taken", timeout=10)
            check("many addresses: a configuration edit is reloaded", reloaded)

            desktop.answer(dialog, "y")
            approved = wait_for(lambda: "Nudgelet pairing approved on the desktop" in companion.log(),
                                "the approval", timeout=10)
            devices = json.loads((companion.data / "nudgelet.devices.json").read_text())
            check("many addresses: the desktop approval is saved",
                  approved and enrolled["data"]["device_id"] in json.dumps(devices), json.dumps(devices)[:300])
            check("the companion's descriptors stay below the limit throughout", companion.max_fds < LIMIT,
                  f"{companion.max_fds} of {LIMIT}")

            # --- Afterwards. ---
            for sock in held:
                sock.close()
            held = []
            companion.stop_sampling(sampler)
            wait_for(lambda: health(tls_port, True)[0] == 200 and health(http_port, False)[0] == 200,
                     "both listeners after the flood", timeout=15)
            status, name, _ = health(tls_port, True)
            check("afterwards: both listeners answer with the last edit", name == "Flood PC full", str(name))
            status, state = https_json(tls_port, "GET", f"/v1/pairing/status?device_id={enrolled['data']['device_id']}",
                                       token=enrolled["data"]["device_token"])
            check("afterwards: the approved phone's token works",
                  status == 200 and state["data"]["approval"] == "approved", str(state))
            settled_fds, settled_rss = companion.fds(), companion.rss_kib()

            all_times = [t for seen in times.values() for t in seen if t is not None]
            log(f"figures: descriptor limit {LIMIT}; descriptors {baseline_fds} at rest, at most {phase_a_fds} "
                f"during one address's flood, at most {companion.max_fds} with every connection taken, "
                f"{settled_fds} afterwards; resident memory {baseline_rss / 1024:.1f} MiB at rest, at most "
                f"{companion.max_rss_kib / 1024:.1f} MiB during the flood, {settled_rss / 1024:.1f} MiB afterwards; "
                f"/v1/health during the flood: median {statistics.median(all_times) * 1000:.1f} ms, "
                f"max {max(all_times) * 1000:.1f} ms")

            process.terminate()
            try:
                code = process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                code = "hung"
            check("afterwards: SIGTERM ends the companion with status 0", code == 0, str(code))
            # Read once the program has ended: nothing it was doing can still add to its log.
            text = companion.log()
            for bad in ("unreadable", "resetting to defaults", "Too many open files", "failed to persist",
                        "failed to reload"):
                check(f"no '{bad}' in the log", bad not in text,
                      next((line for line in text.splitlines() if bad in line), ""))
        except Exception as failure:  # a Failure of a step, or an error of the script: a failed check
            if isinstance(failure, Failure):
                checks.stopped(failure)
            else:
                check("the scenario ran to its end", False, repr(failure))
            if companion:
                print(companion.log()[-3000:], flush=True)
        finally:
            for sock in held:
                sock.close()
            desktop.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
