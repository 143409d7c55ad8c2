#!/usr/bin/env python3
"""The Windows program under Wine while its configuration file is saved by hand twice within one
second, and while another program holds it open without sharing it (nudgelet_hold_file).

An edit saved right after the program reloaded the one before (both within one second) is served
and stays in the file, six times over. While it runs, a file written and then held for 3 s by
another program is never reset and its text is taken in once it is free. Last, at a start with the
file held for 8 s, the program goes on with the defaults in memory, leaves the file as it is, and
takes it in, with its pairing token, once it is free.

The defaults listen on fixed ports, so the test runs in a network namespace of its own
(unshare -n), where nothing leaves loopback; the program runs on an Xvfb desktop with a tray host.

usage: config_files_windows_e2e.py <nudgelet-companion.exe> <nudgelet_hold_file.exe> <wine prefix>
Exit status 77 when wine64 or a tool is missing or the namespace cannot be made here.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from desktop_e2e import Desktop, write_config
from e2e_harness import Checks, Failure, Wine, http1_request, log, served_device_name, wait_for

INSIDE = "NUDGELET_CONFIG_FILES_NAMESPACE"
TOOLS = ["Xvfb", "trayer", "xdotool", "xwininfo", "unshare", "ip"]
PAIRING_TOKEN = "files-pairing-token-0123456789"
HTTP_PORT, TLS_PORT, DISCOVERY_PORT = 17787, 17788, 17789
RELOADED = "Nudgelet config changed on disk, reloaded in memory"
RESET = "resetting to defaults"
HELD = "Nudgelet config file is held by another program; continuing with in-memory defaults"


def save_by_rename(path, text):
    other = path.with_name(path.name + ".editor")
    other.write_text(text)
    os.rename(other, path)


def health_name():
    return served_device_name(HTTP_PORT)


class Holder:
    """nudgelet_hold_file holding the file for `ms`, after writing `text` into it when given."""

    def __init__(self, wine, env, hold_exe, path, ms, text=None, work=None):
        args = [Wine.windows_path(path), str(ms)]
        if text is not None:
            source = work / "held-text.json"
            source.write_text(text)
            args.append(Wine.windows_path(source))
        self.process = subprocess.Popen(wine.command(hold_exe, *args), env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline().strip()
        if line != "held":
            raise Failure("another program holds the file", f"nudgelet_hold_file said {line!r}")

    def wait(self):
        return self.process.wait(timeout=60)


def inside(exe, hold_exe, prefix):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    checks = Checks(show_passes=True)
    wine = Wine(prefix)
    wine.boot()
    with tempfile.TemporaryDirectory(prefix="nudgelet-config-files-e2e-") as tmp:
        work = pathlib.Path(tmp)
        desktop = None
        companion = None
        log_path = work / "companion.log"
        try:
            desktop = Desktop(work)
            desktop.env = wine.desktop_env(desktop.env)
            desktop.start_tray_host()
            appdata = work / "appdata"
            write_config(appdata, HTTP_PORT, TLS_PORT, DISCOVERY_PORT, api_token=PAIRING_TOKEN,
                         allow_insecure_http=True, allow_remote_connections=False, allow_discovery=False,
                         device_name="Held PC 0")
            config_path = appdata / "Nudgelet Companion" / "nudgelet.config.json"
            companion_log = lambda: log_path.read_text(errors="replace")

            # --- A start with the file free. ---
            with open(log_path, "w") as out:
                companion = desktop.start(wine.command(exe, appdata=appdata), cwd=work, stdout=out,
                                          stderr=subprocess.STDOUT)
            wait_for(lambda: health_name() == "Held PC 0", "the companion to answer", timeout=60)
            original = json.loads(config_path.read_text())

            # --- Two saves within one second: the second right after the program reloaded the first. ---
            kept_second = 0
            for number in range(1, 7):
                reloads = companion_log().count(RELOADED)
                save_by_rename(config_path, json.dumps(dict(original, device_name=f"Quick A {number}"), indent=2))
                try:
                    wait_for(lambda: companion_log().count(RELOADED) > reloads, f"the reload of Quick A {number}")
                    save_by_rename(config_path, json.dumps(dict(original, device_name=f"Quick B {number}"), indent=2))
                    wait_for(lambda: health_name() == f"Quick B {number}", f"the edit Quick B {number}", timeout=5)
                    kept_second += json.loads(config_path.read_text())["device_name"] == f"Quick B {number}"
                except Failure:
                    pass
            log(f"second edits within the second of a reload: {kept_second} of 6 served")
            checks.check("an edit saved within the second of the program's last write is loaded", kept_second == 6)

            # --- An edit that another program writes and then holds for 3 s, while the program runs. ---
            kept_held = 0
            original["device_name"] = "Held PC 0"
            save_by_rename(config_path, json.dumps(original, indent=2))
            wait_for(lambda: health_name() == "Held PC 0", "the start's name again")
            for number in range(1, 4):
                name = f"Held PC {number}"
                holder = Holder(wine, desktop.env, hold_exe, config_path, 3000,
                                json.dumps(dict(original, device_name=name), indent=2), work)
                seen = set()
                while holder.process.poll() is None:
                    seen.add(health_name())
                    time.sleep(0.1)
                holder.wait()
                try:
                    wait_for(lambda: health_name() == name and json.loads(config_path.read_text())["device_name"] == name,
                             f"the held edit {name}", timeout=10)
                    ok = RESET not in companion_log() and seen <= {f"Held PC {number - 1}", name, None}
                except Failure:
                    ok = False
                kept_held += ok
            log(f"edits held by another program for 3 s: {kept_held} of 3 taken in without a reset")
            checks.check("a file held for 3 s by another program is never reset, and its edit is taken in once free",
                         kept_held == 3, companion_log()[-1500:])
            # The next start is with the file of the start before.
            save_by_rename(config_path, json.dumps(dict(original, device_name="Held PC 0"), indent=2))
            time.sleep(1.5)
            wine.stop()  # the program and Wine's own: the next start is a first instance again
            companion.wait(timeout=30)

            # --- Start-up while another program holds the file. ---
            before = config_path.read_bytes()
            holder = Holder(wine, desktop.env, hold_exe, config_path, 8000)
            started = time.monotonic()
            started_at = len(companion_log())
            with open(log_path, "a") as out:
                companion = desktop.start(wine.command(exe, appdata=appdata), cwd=work, stdout=out,
                                          stderr=subprocess.STDOUT)
            wait_for(lambda: any(t in companion_log()[started_at:] for t in (HELD, RESET, "Nudgelet tray icon ready"))
                     or companion.poll() is not None, "the start", timeout=30)
            checks.check("a file held at start-up: the program goes on with the defaults in memory",
                         HELD in companion_log()[started_at:] and companion.poll() is None, companion_log()[-1500:])
            checks.check("... and replaces nothing while the file is held",
                         config_path.read_bytes() == before and RESET not in companion_log()[started_at:])
            holder.wait()
            try:
                wait_for(lambda: health_name() == "Held PC 0", "the file taken in once free", timeout=30)
                taken = True
            except Failure:
                taken = False
            checks.check("... and takes the file in once it is free", taken and RESET not in companion_log()[started_at:],
                         f"{time.monotonic() - started:.1f} s after the start; {config_path.read_text()[:300]}")
            original = json.loads(config_path.read_text())
            status, _ = http1_request(HTTP_PORT, False, "GET", "/v1/pairing/check", [("x-nudgelet-token", PAIRING_TOKEN)])
            checks.check("... which keeps its settings and its pairing token", original["device_name"] == "Held PC 0"
                         and original["allow_remote_connections"] is False and status == 200, f"status {status}")
        except Failure as failure:
            checks.stopped(failure)
        finally:
            if companion and companion.poll() is None:
                companion.terminate()
                try:
                    companion.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    companion.kill()
            if checks.failed and log_path.exists():
                log(log_path.read_text(errors="replace")[-4000:])
            if desktop:
                desktop.close()
            wine.stop()
    return checks.finish()


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    exe, hold_exe, prefix = (os.path.abspath(a) for a in sys.argv[1:])
    if os.environ.get(INSIDE) == "1":
        return inside(exe, hold_exe, prefix)
    if not Wine.available():
        print("SKIP: wine64 is not installed")
        return 77
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return 77
    for unshare in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        if subprocess.run([*unshare, "true"], capture_output=True).returncode == 0:
            env = dict(os.environ, **{INSIDE: "1"})
            return subprocess.run([*unshare, sys.executable, os.path.abspath(__file__), exe, hold_exe, prefix],
                                  env=env).returncode
    print("SKIP: making a network namespace (unshare -n) is not permitted here")
    return 77


if __name__ == "__main__":
    sys.exit(main())
