#!/usr/bin/env python3
"""The real companion while its configuration file is edited by hand, as an editor that saves in
place does it: the file is truncated, and the text follows a moment later.

Saves in place with 0.01, 0.6, 0.9, 1.2 and 1.5 s between the truncation and the text each keep
the edit, the pairing token and the permission flags, with no reset logged. An edit saved 0.05 s
before the desktop user's Yes, and one saved 0.05 s before "Launch on Windows Startup" is clicked
in the tray menu, survives together with the program's own change. An edit saved by rename while
the program writes the file back (the program held still by SIGSTOP between its read and its
rename) is kept, six times over. An approval 0.3 s after an editor truncated the file, with the
editor's text 0.7 s after that, keeps the editor's text with the approval's flags on top. Last, a
file left damaged is still reset to the defaults, two seconds or more after it was written.

The reset's defaults listen on all addresses at fixed ports, so the test makes a network
namespace of its own (unshare -n), where nothing leaves loopback; the companion runs on an Xvfb
desktop with a tray host (trayer) there.

usage: config_edits_e2e.py <nudgelet-companion>
Exit status 77 when the namespace cannot be made here or a tool is missing.
"""

import ctypes
import json
import os
import pathlib
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from desktop_e2e import Desktop, Linux, write_config
from e2e_harness import Checks, Failure, http1_request, log, main_in_network_namespace, served_device_name, wait_for

INSIDE = "NUDGELET_CONFIG_EDITS_NAMESPACE"
TOOLS = ["trayer", "xdotool", "xwininfo"]
PAIRING_TOKEN = "edits-pairing-token-0123456789"
RESET = "Nudgelet config file is corrupt; resetting to defaults"
RELOADED = "Nudgelet config changed on disk, reloaded in memory"
HTTP_PORT, TLS_PORT, DISCOVERY_PORT = 17777, 17778, 17779


def save_in_place(path, text, pause):
    """An editor's save in place: truncation, a pause, then the text into the same file."""
    with open(path, "w") as f:
        f.flush()
        time.sleep(pause)
        f.write(text)


def save_by_rename(path, text):
    """An editor's save by rename: the text into a new file, which then takes the name."""
    other = path.with_name(path.name + ".editor")
    other.write_text(text)
    os.rename(other, path)


class ProgramWrites:
    """inotify on the data folder: tells when the program creates the temporary file of a write
    (the name "nudgelet.config.json.<id>.tmp"), that is after it read the file and before its rename."""

    IN_CREATE = 0x100

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, str(folder).encode(), self.IN_CREATE) < 0:
            raise Failure("watching the data folder", os.strerror(ctypes.get_errno()))

    def drain(self):
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass

    def wait_for_temporary(self, timeout):
        """True once the program has created a temporary file of the configuration."""
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            if not select.select([self.fd], [], [], left)[0]:
                break
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            offset = 0
            while offset < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                offset += 16 + length
                if name.startswith("nudgelet.config.json.") and name.endswith(".tmp"):
                    return True
        return False

    def close(self):
        os.close(self.fd)


def health_name():
    return served_device_name(HTTP_PORT)


def https_json(method, path, body):
    payload = json.dumps(body).encode()
    status, reply = http1_request(TLS_PORT, True, method, path,
                                  [("x-nudgelet-token", PAIRING_TOKEN), ("content-type", "application/json")],
                                  payload)
    return status, json.loads(reply) if status else reply


def inside(exe):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return 77
    checks = Checks(show_passes=True)
    with tempfile.TemporaryDirectory(prefix="nudgelet-config-edits-e2e-") as tmp:
        work = pathlib.Path(tmp)
        desktop = None
        log_path = work / "companion.log"
        try:
            desktop = Desktop(work)
            appdata = work / "appdata"
            write_config(appdata, HTTP_PORT, TLS_PORT, DISCOVERY_PORT, api_token=PAIRING_TOKEN,
                         allow_insecure_http=True, allow_remote_connections=False, allow_discovery=False,
                         device_name="Edits PC")
            config_path = appdata / "Nudgelet Companion" / "nudgelet.config.json"
            desktop.env.update({"APPDATA": str(appdata), "HOME": str(work / "home"),
                                "XDG_CONFIG_HOME": str(work / "home/config")})
            desktop.start_tray_host()
            with open(log_path, "w") as out:
                companion = desktop.start([exe], cwd=work, stdout=out, stderr=subprocess.STDOUT)
            companion_log = lambda: log_path.read_text()
            wait_for(lambda: "Nudgelet tray icon ready" in companion_log() or companion.poll() is not None,
                     "the tray icon", timeout=30)
            wait_for(health_name, "the companion to answer", timeout=30)
            original = json.loads(config_path.read_text())

            def file_config():
                try:
                    return json.loads(config_path.read_text())
                except ValueError:
                    return None

            def kept(name, **changed):
                """The file and memory hold `name` and the changes, and everything else as it was."""
                expected = dict(original, device_name=name, **changed)
                return file_config() == expected and health_name() == name

            # --- Saves in place, with the text a while after the truncation. ---
            for number, pause in enumerate((0.01, 0.6, 0.9, 1.2, 1.5), start=1):
                name = f"Edits PC {number}"
                reloads = companion_log().count(RELOADED)
                save_in_place(config_path, json.dumps(dict(original, device_name=name), indent=2), pause)
                try:
                    wait_for(lambda: companion_log().count(RELOADED) > reloads and kept(name), f"the edit {name}",
                             timeout=10)
                    applied = True
                except Failure:
                    applied = False
                checks.check(f"a save in place with {pause:g} s before its text keeps the edit, the token and the flags",
                             applied and RESET not in companion_log(), json.dumps(file_config())[:400])
            original["device_name"] = "Edits PC 5"

            # --- An edit saved just before the desktop user's Yes. ---
            status, enrolled = https_json("POST", "/v1/pairing/enroll", {"device_name": "Edits phone"})
            checks.require("a phone enrols", status == 200 and enrolled["data"]["status"] == "pending_approval",
                           str(enrolled))
            dialog = wait_for(lambda: desktop.top_level_windows(title="Nudgelet Pairing Request"),
                              "the approval dialog")[0]
            config_path.write_text(json.dumps(dict(original, device_name="Approved PC"), indent=2))
            time.sleep(0.05)
            desktop.answer(dialog, *Linux.approve_keys)
            wait_for(lambda: "Nudgelet pairing approved on the desktop" in companion_log(), "the approval")
            approved = dict(allow_input_commands=True, allow_power_commands=True)
            try:
                wait_for(lambda: kept("Approved PC", **approved), "the edit and the approval", timeout=5)
                both = True
            except Failure:
                both = False
            checks.check("an edit saved 0.05 s before an approval survives beside the approval's flags", both,
                         json.dumps(file_config())[:400])
            original.update(approved, device_name="Approved PC")

            # --- An edit saved just before a save from the tray menu. ---
            icon = wait_for(lambda: desktop.tray_icon(Linux.icon_class), "the icon docked in the tray")
            desktop.open_tray_menu(icon, Linux)
            desktop.keys("Down", "Down", "Down")  # "Settings"
            desktop.enter_submenu()  # on "Launch on Windows Startup"
            config_path.write_text(json.dumps(dict(original, device_name="Tray PC"), indent=2))
            time.sleep(0.05)
            desktop.keys("Return")
            wait_for(lambda: "Nudgelet launch on startup updated" in companion_log(), "the tray's save")
            try:
                wait_for(lambda: kept("Tray PC", launch_on_startup=True), "the edit and the tray's change", timeout=5)
                both = True
            except Failure:
                both = False
            checks.check("an edit saved 0.05 s before a tray save survives beside the tray's change", both,
                         json.dumps(file_config())[:400])

            # --- An edit saved while the program writes the file back (after its read, before its
            # rename): the program is held still there (SIGSTOP) while the edit is saved. ---
            writes = ProgramWrites(config_path.parent)
            kept_edits = 0
            races = 6
            try:
                for number in range(1, races + 1):
                    writes.drain()
                    save_by_rename(config_path, json.dumps(dict(original, device_name=f"Race A {number}"), indent=2))
                    caught = writes.wait_for_temporary(timeout=10)
                    if caught:
                        companion.send_signal(signal.SIGSTOP)
                    try:
                        save_by_rename(config_path, json.dumps(dict(original, device_name=f"Race B {number}"), indent=2))
                    finally:
                        if caught:
                            companion.send_signal(signal.SIGCONT)
                    try:
                        wait_for(lambda: kept(f"Race B {number}"), f"the edit Race B {number}", timeout=6)
                        kept_edits += 1
                    except Failure:
                        pass
            finally:
                writes.close()
            log(f"edits saved during the program's write back: {kept_edits} of {races} kept")
            checks.check("an edit saved between the program's read and its rename of the file is kept, in the file and "
                         "in memory", kept_edits == races, f"{kept_edits} of {races} kept; {json.dumps(file_config())[:300]}")
            original["device_name"] = "After the races"
            reloads = companion_log().count(RELOADED)
            save_by_rename(config_path, json.dumps(original, indent=2))
            wait_for(lambda: companion_log().count(RELOADED) > reloads and kept(original["device_name"]),
                     "an edit after the races")

            # --- A save in place during which the desktop user approves a phone: the file is
            # truncated, Yes 0.3 s later, the editor's text 0.7 s after that. ---
            original.update(allow_input_commands=False, allow_power_commands=False)
            reloads = companion_log().count(RELOADED)
            save_by_rename(config_path, json.dumps(original, indent=2))
            wait_for(lambda: companion_log().count(RELOADED) > reloads and kept(original["device_name"]),
                     "remote control turned off by hand")
            status, enrolled = https_json("POST", "/v1/pairing/enroll", {"device_name": "Second phone"})
            checks.require("a second phone enrols", status == 200 and enrolled["data"]["status"] == "pending_approval",
                           str(enrolled))
            dialog = wait_for(lambda: desktop.top_level_windows(title="Nudgelet Pairing Request"),
                              "the second approval dialog")[0]
            approvals = companion_log().count("Nudgelet pairing approved on the desktop")
            edit_text = json.dumps(dict(original, device_name="Editor PC"), indent=2)
            with open(config_path, "w") as editor:
                editor.flush()
                time.sleep(0.3)
                desktop.answer(dialog, *Linux.approve_keys)
                wait_for(lambda: companion_log().count("Nudgelet pairing approved on the desktop") > approvals,
                         "the second approval")
                time.sleep(0.7)
                editor.write(edit_text)
            try:
                wait_for(lambda: kept("Editor PC", allow_input_commands=True, allow_power_commands=True),
                         "the editor's text with the approval's flags", timeout=8)
                both = True
            except Failure:
                both = False
            checks.check("an approval during an editor's save in place keeps the editor's text, with the approval's "
                         "flags on top", both and RESET not in companion_log(), json.dumps(file_config())[:400])
            original.update(device_name="Editor PC", allow_input_commands=True, allow_power_commands=True)

            # --- A file left damaged is reset, later than a save in place takes. ---
            written = time.monotonic()
            save_in_place(config_path, '{\n  "bind_address": ', 0)
            wait_for(lambda: RESET in companion_log(), "the reset of the damaged file", timeout=15)
            waited = time.monotonic() - written
            wait_for(lambda: (file_config() or {}).get("allow_remote_connections") is True, "the defaults in the file")
            checks.check("a file left damaged is reset to the defaults, 2 s or more after it was written",
                         waited >= 2.0, f"after {waited:.1f} s")
            companion.terminate()
            checks.check("SIGTERM ends the companion with status 0", companion.wait(timeout=15) == 0)
        except Failure as failure:
            checks.stopped(failure)
        finally:
            if checks.failed and log_path.exists():
                log(log_path.read_text()[-4000:])
            if desktop:
                desktop.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main_in_network_namespace(__file__, __doc__, inside, INSIDE))
