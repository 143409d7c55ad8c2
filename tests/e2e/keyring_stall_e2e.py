#!/usr/bin/env python3
"""The real companion on a session bus whose Secret Service never answers: the bus starts the
service on demand, and the program it starts never takes the name, so every keyring call waits
until the companion's own bound (3 s) ends it.

- start-up waits for the keyring once (the token then stays in the file);
- a hand edit of the configuration is served after one wait, not two;
- while "Rotate Pairing Token" waits for the keyring, the phones' requests (/v1/health) are
  answered at once: no keyring call is made while the configuration's lock is held. The token is
  rotated into the file.

usage: keyring_stall_e2e.py <nudgelet-companion>
Exit status 77 when a tool is missing.
"""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from desktop_e2e import Desktop, Linux, write_config
from e2e_harness import Checks, Failure, free_port, free_ports, http1_request, log, wait_for

TOOLS = ["dbus-daemon", "trayer", "xdotool", "xwininfo", "Xvfb"]
PAIRING_TOKEN = "stall-pairing-token-0123456789"
STORE_BOUND = 3.0  # the Linux credential store's bound per call, in seconds
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={work}/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{work}/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">300000</limit>
</busconfig>
"""
# Started by the bus for the Secret Service's name, which it then never takes.
SERVICE = "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 300\n"


def health(port):
    """(seconds the answer took, device name or None)."""
    started = time.monotonic()
    status, body = http1_request(port, False, "GET", "/v1/health")
    took = time.monotonic() - started
    try:
        return took, status == 200 and json.loads(body)["data"]["device_name"]
    except (ValueError, KeyError, TypeError):
        return took, None


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return 77
    checks = Checks(show_passes=True)
    with tempfile.TemporaryDirectory(prefix="nudgelet-keyring-stall-e2e-") as tmp:
        work = pathlib.Path(tmp)
        (work / "services").mkdir()
        (work / "services" / "org.freedesktop.secrets.service").write_text(SERVICE)
        (work / "bus.conf").write_text(BUS_CONFIG.format(work=work))
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={work}/bus.conf", "--nofork"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        desktop = None
        companion = None
        log_path = work / "companion.log"
        try:
            wait_for(lambda: (work / "bus").exists(), "the session bus")
            http_port, tls_port = free_ports(2)
            appdata = work / "appdata"
            write_config(appdata, http_port, tls_port, free_port(socket.SOCK_DGRAM), api_token=PAIRING_TOKEN,
                         allow_insecure_http=True, allow_remote_connections=False, allow_discovery=False,
                         device_name="Stall PC")
            config_path = appdata / "Nudgelet Companion" / "nudgelet.config.json"
            desktop = Desktop(work)
            desktop.env.update({"APPDATA": str(appdata), "HOME": str(work / "home"),
                                "XDG_CONFIG_HOME": str(work / "home/config"),
                                "DBUS_SESSION_BUS_ADDRESS": f"unix:path={work}/bus"})
            desktop.start_tray_host()
            companion_log = lambda: log_path.read_text()

            # --- Start-up. ---
            started = time.monotonic()
            with open(log_path, "w") as out:
                companion = desktop.start([exe], cwd=work, stdout=out, stderr=subprocess.STDOUT)
            wait_for(lambda: "Nudgelet companion starting" in companion_log() or companion.poll() is not None,
                     "the start-up load", timeout=60)
            loaded = time.monotonic() - started
            checks.check(f"start-up waits for the keyring once (load took {loaded:.1f} s)",
                         loaded < 1.6 * STORE_BOUND and "did not answer" in companion_log())
            wait_for(lambda: "Nudgelet tray icon ready" in companion_log(), "the tray icon", timeout=30)
            wait_for(lambda: health(http_port)[1] == "Stall PC", "the companion to answer", timeout=30)

            # --- A hand edit. ---
            edited = json.loads(config_path.read_text())
            edited["device_name"] = "Edited PC"
            staged = config_path.with_name("edit.tmp")
            staged.write_text(json.dumps(edited, indent=2))
            written = time.monotonic()
            staged.rename(config_path)
            wait_for(lambda: health(http_port)[1] == "Edited PC", "the edit", timeout=30, interval=0.05)
            served = time.monotonic() - written
            # The watch looks once a second: up to a second, then the reload's one wait.
            checks.check(f"a hand edit is served after one keyring wait ({served:.1f} s)",
                         served < 1.0 + 1.6 * STORE_BOUND)

            # --- "Rotate Pairing Token", with the phones' requests timed meanwhile. ---
            times = []
            stop = threading.Event()

            def poll():
                while not stop.is_set():
                    times.append(health(http_port)[0])
                    time.sleep(0.02)
            poller = threading.Thread(target=poll)
            poller.start()
            rotated = "Nudgelet pairing token rotated; all paired phones revoked"
            try:
                icon = wait_for(lambda: desktop.tray_icon(Linux.icon_class), "the icon docked in the tray")
                desktop.open_tray_menu(icon, Linux)
                desktop.keys("Down", "Down", "Down")  # "Settings"
                desktop.enter_submenu()  # on "Launch on Windows Startup"
                desktop.keys("Down", "Return")  # "Rotate Pairing Token"
                clicked = time.monotonic()
                wait_for(lambda: rotated in companion_log(), "the rotation", timeout=30)
                took = time.monotonic() - clicked
                time.sleep(0.3)
            finally:
                stop.set()
                poller.join()
            worst = max(times) if times else None
            checks.check(f"the phones are answered while the rotation waits for the keyring (worst /v1/health "
                         f"{worst * 1000:.0f} ms of {len(times)}, rotation {took:.1f} s)",
                         worst is not None and worst < 0.5 * STORE_BOUND and took < 1.6 * STORE_BOUND)
            saved = json.loads(config_path.read_text())
            checks.check("the rotated token is kept in the file", saved["token_storage"] == "file" and
                         saved["api_token"] not in ("", PAIRING_TOKEN) and saved["device_name"] == "Edited PC",
                         json.dumps(saved)[:300])
            companion.terminate()
            checks.check("SIGTERM ends the companion with status 0", companion.wait(timeout=15) == 0)
        except Failure as failure:
            checks.stopped(failure)
        finally:
            if checks.failed and log_path.exists():
                log(log_path.read_text()[-4000:])
            if companion and companion.poll() is None:
                companion.kill()
                companion.wait()
            if desktop:
                desktop.close()
            bus.terminate()
            bus.wait(timeout=10)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
