#!/usr/bin/env python3
"""The real companion with its data folder on a small file system that fills up, and then turns
read-only: nothing the user asked for is half done or lost, and the desktop user is told what
failed.

With a phone paired while there is room, the file system is filled to the last byte. Then:
- a hand edit of the configuration file (saved in place) is served;
- a second phone approved with Yes is told it is not paired (its status is not "approved", its
  device token is refused) and a notice tells the desktop user why;
- "Rotate Pairing Token" fails as a whole: a notice says so, the old pairing token and the paired
  phone still work, and the file is as it was;
- "Reset Companion..." (confirmed) fails the same way;
- the program starts again on the full disk with the edited settings, the old token and the
  first phone; and once more on the file system mounted read-only.

The data folder is a tmpfs that the test mounts in a mount namespace of its own (unshare -m), in
a network namespace of its own (unshare -n); the companion runs on an Xvfb desktop with a tray
host (trayer) there.

With --wine, the Windows program runs in that Wine prefix (made when missing), its tray icon
docked through Wine's explorer.

usage: disk_failures_e2e.py <nudgelet-companion> [--wine <prefix>]
Exit status 77 when the namespaces cannot be made here or a tool is missing.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from desktop_e2e import Desktop, Linux, Windows, write_config
from e2e_harness import Checks, Failure, Wine, http1_request, log, served_device_name, wait_for

INSIDE = "NUDGELET_DISK_FAILURES_NAMESPACE"
TOOLS = ["trayer", "xdotool", "xwininfo", "mount", "ip", "Xvfb"]
PAIRING_TOKEN = "disk-pairing-token-0123456789"
HTTP_PORT, TLS_PORT, DISCOVERY_PORT = 17787, 17788, 17789
READY = "Nudgelet tray icon ready"
ROTATE_FAILED = "Nudgelet Pairing Token Not Rotated"
RESET_FAILED = "Nudgelet Companion Not Reset"
PAIRING_FAILED = "Nudgelet Pairing Failed"


def request(method, path, token=None, body=None):
    headers = [("content-type", "application/json")]
    if token:
        headers.append(("x-nudgelet-token", token))
    status, reply = http1_request(TLS_PORT, True, method, path, headers, json.dumps(body).encode() if body else b"")
    try:
        return status, json.loads(reply)
    except (ValueError, TypeError):
        return status, None


def health_name():
    return served_device_name(HTTP_PORT)


def works(token):
    """The token is taken: /v1/info needs one here."""
    return request("GET", "/v1/info", token)[0] == 200


def fill(folder):
    """Fills the file system of `folder` to the last byte."""
    fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (65536, 4096, 512, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)


class Run:
    """One run of the companion on the test's desktop, its output in its own log."""

    def __init__(self, desktop, platform, exe, appdata, work, number):
        self.desktop, self.platform = desktop, platform
        self.log_path = work / f"companion-{number}.log"
        with open(self.log_path, "w") as out:
            self.process = desktop.start(platform.command(exe, appdata), cwd=work, stdout=out,
                                         stderr=subprocess.STDOUT)

    def log(self):
        return self.log_path.read_text()

    def ready(self):
        """Waits until it answers (or has ended); whether it runs."""
        try:
            wait_for(lambda: self.process.poll() is not None or (READY in self.log() and health_name()),
                     "the companion to answer", timeout=30)
        except Failure:
            pass
        return self.process.poll() is None and bool(health_name())

    def stop(self):
        """Ends the run as its user does: SIGTERM, or under Wine "Quit Nudgelet" in the tray menu."""
        if self.process.poll() is not None:
            return
        if not self.platform.wine:
            self.process.terminate()
        else:
            icon = wait_for(lambda: self.desktop.tray_icon(self.platform.icon_class), "the icon docked in the tray")
            self.desktop.open_tray_menu(icon, self.platform)
            self.desktop.keys("Up", "Return")  # "Quit Nudgelet", the last item
        self.process.wait(timeout=30)


def inside(exe, platform):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    checks = Checks(show_passes=True)
    with tempfile.TemporaryDirectory(prefix="nudgelet-disk-failures-e2e-") as tmp:
        work = pathlib.Path(tmp)
        appdata = work / "appdata"
        appdata.mkdir()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", str(appdata)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            print(f"SKIP: mounting a tmpfs is not permitted here: {mounted.stderr.strip()}")
            return 77
        desktop = None
        runs = []
        try:
            folder = appdata / "Nudgelet Companion"
            config_path = folder / "nudgelet.config.json"
            write_config(appdata, HTTP_PORT, TLS_PORT, DISCOVERY_PORT, api_token=PAIRING_TOKEN,
                         allow_insecure_http=True, allow_remote_connections=False, allow_discovery=False,
                         require_auth_for_info=True, device_name="Disk PC")
            desktop = Desktop(work)
            if platform.wine:  # APPDATA is set through cmd; HOME is the prefix's
                desktop.env = platform.wine.desktop_env(desktop.env)
            else:
                desktop.env.update({"APPDATA": str(appdata), "HOME": str(work / "home"),
                                    "XDG_CONFIG_HOME": str(work / "home/config")})
            desktop.start_tray_host()

            def start():
                runs.append(Run(desktop, platform, exe, appdata, work, len(runs) + 1))
                return runs[-1]

            def notice(title):
                """The notice with this title, closed once seen; whether it came."""
                try:
                    window = wait_for(lambda: desktop.top_level_windows(title=title), f"the notice {title!r}",
                                      timeout=10)[0]
                except Failure:
                    return False
                desktop.answer(window, "Return")
                return True

            def settings_item(downs):
                """Opens the tray menu's Settings submenu and picks the item `downs` below its first."""
                icon = wait_for(lambda: desktop.tray_icon(platform.icon_class), "the icon docked in the tray")
                desktop.open_tray_menu(icon, platform)
                if platform.wine:  # Win32 menus highlight the disabled status line too
                    desktop.keys("Down", "Down", "Down", "Down", "Right")  # into "Settings", on its first item
                else:
                    desktop.keys("Down", "Down", "Down")  # "Settings"
                    desktop.enter_submenu()  # on "Launch on Windows Startup"
                desktop.keys(*(["Down"] * downs), "Return")

            def pair(name):
                def enrol():
                    # Prompts are at least 10 s apart: until then the enrolment is answered busy.
                    status, enrolled = request("POST", "/v1/pairing/enroll", PAIRING_TOKEN, {"device_name": name})
                    busy = enrolled and "already waiting" in enrolled.get("message", "")
                    return None if busy else (status, enrolled)
                status, enrolled = wait_for(enrol, f"the phone {name} to be let in", timeout=20, interval=0.5)
                checks.require(f"the phone {name} enrols", status == 200 and enrolled["data"]["status"] ==
                               "pending_approval", str(enrolled))
                dialog = wait_for(lambda: desktop.top_level_windows(title="Nudgelet Pairing Request"),
                                  "the approval dialog")[0]
                desktop.answer(dialog, *platform.approve_keys)
                return enrolled["data"]

            def approval(phone):
                status, body = request("GET", f"/v1/pairing/status?device_id={phone['device_id']}",
                                       phone["device_token"])
                return body["data"]["approval"] if status == 200 and body else f"status {status}"

            # --- With room: a phone is paired. ---
            run = start()
            checks.require("the companion starts with room on the disk", run.ready(), run.log()[-2000:])
            first = pair("First phone")
            wait_for(lambda: approval(first) == "approved", "the first phone's approval")
            checks.require("the first phone's token works", works(first["device_token"]))

            fill(appdata)
            # Past the second of the program's last write (the approval's save): a file time of
            # whole seconds, as the Windows build reads it, could not tell the edit from that write.
            time.sleep(1.1)
            edited = json.loads(config_path.read_text())
            edited["device_name"] = "Full PC"  # as long as "Disk PC": the file keeps its size
            with open(config_path, "r+") as f:
                f.write(json.dumps(edited, indent=2))

            # --- A hand edit on the full disk. ---
            try:
                wait_for(lambda: health_name() == "Full PC", "the edit to be served", timeout=10)
                served = True
            except Failure:
                served = False
            checks.check("a hand edit saved in place on a full disk is served", served,
                         f"serving {health_name()!r}")
            file_before = config_path.read_text()

            # --- An approval on the full disk. ---
            second = pair("Second phone")
            told = notice(PAIRING_FAILED)
            try:
                decision = wait_for(lambda: approval(second) not in ("pending",) and approval(second),
                                    "the second phone's decision")
            except Failure:
                decision = "pending"
            checks.check("a phone approved on a full disk is not told it is paired, and its token is refused",
                         decision != "approved" and not works(second["device_token"]), f"({decision})")
            checks.check("the desktop user is told why the pairing failed", told)

            # --- "Rotate Pairing Token" on the full disk. ---
            settings_item(1)
            checks.check("a rotation that cannot be saved tells the desktop user", notice(ROTATE_FAILED))
            checks.check("after it the old pairing token and the paired phone still work, the file as it was",
                         works(PAIRING_TOKEN) and works(first["device_token"]) and config_path.read_text() ==
                         file_before)

            # --- "Reset Companion..." on the full disk. ---
            settings_item(3)
            confirm = wait_for(lambda: desktop.top_level_windows(title="Reset Nudgelet Companion?"),
                               "the reset dialog")[0]
            desktop.answer(confirm, *platform.approve_keys)
            checks.check("a reset that cannot be saved tells the desktop user", notice(RESET_FAILED))
            checks.check("after it the settings, the token and the paired phone are as they were",
                         health_name() == "Full PC" and works(PAIRING_TOKEN) and works(first["device_token"]) and
                         config_path.read_text() == file_before)

            # --- Start-up on the full disk, then on a read-only one. ---
            run.stop()
            run = start()
            checks.check("the companion starts on a full disk with its edited settings",
                         run.ready() and health_name() == "Full PC", run.log()[-1500:])
            checks.check("after the restart the old token and the first phone work, the second phone is refused",
                         works(PAIRING_TOKEN) and works(first["device_token"]) and not works(second["device_token"]))
            run.stop()
            subprocess.run(["mount", "-o", "remount,ro", str(appdata)], check=True)
            run = start()
            checks.check("the companion starts with its data folder read-only",
                         run.ready() and health_name() == "Full PC" and works(first["device_token"]),
                         run.log()[-1500:])
            run.stop()
            checks.check("every run ended with status 0", all(r.process.returncode == 0 for r in runs),
                         str([r.process.returncode for r in runs]))
        except Failure as failure:
            checks.stopped(failure)
        finally:
            if checks.failed and runs:
                log(runs[-1].log()[-4000:])
            for r in runs:
                if r.process.poll() is None:
                    r.process.kill()
                    r.process.wait()
            if desktop:
                desktop.close()
            if platform.wine:
                platform.wine.stop()
            subprocess.run(["umount", str(appdata)], capture_output=True)
    return checks.finish()


def main():
    args = sys.argv[1:]
    platform = Linux()
    if len(args) == 3 and args[1] == "--wine":
        if not Wine.available():
            print("SKIP: wine64 is not installed")
            return 77
        platform = Windows(os.path.abspath(args[2]))
    elif len(args) != 1:
        print(__doc__)
        return 2
    exe = os.path.abspath(args[0])
    if os.environ.get(INSIDE) == "1":
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            print(f"SKIP: not installed: {' '.join(missing)}")
            return 77
        return inside(exe, platform)
    if shutil.which("unshare") is None:
        print("SKIP: not installed: unshare")
        return 77
    # Mounting needs root; a user namespace could make the mount but not the tray host's desktop.
    if subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True).returncode != 0:
        print("SKIP: making a mount and network namespace (unshare -m -n) is not permitted here")
        return 77
    if platform.wine:
        platform.wine.boot()  # the prefix lives outside the small file system
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(["unshare", "-m", "-n", sys.executable, os.path.abspath(__file__), exe, *args[1:]],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
