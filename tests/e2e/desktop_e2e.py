#!/usr/bin/env python3
"""The companion on a desktop of its own, driven as a desktop user and a phone would.

An Xvfb server and an XEmbed tray host (trayer) are started for this test; the companion runs with a
throw-away data folder, no session bus, and listeners on free loopback ports. Then: open "QR Code"
from the tray menu, decode the QR code from a screenshot, check its fingerprint against the served
certificate, enrol with the code over HTTPS, answer the approval dialog, poll the pairing status,
see the status line say that remote control is on, move the pointer with the device token, edit the
configuration file and see the new device name served, revoke the phone from the menu and see its
token refused, see a second instance exit at once, and quit from the menu. On Linux the companion
starts before the tray host, as it may at log-in; the tray menu is used while the approval dialog
waits; and a program that "Open Data Folder" leaves running must not keep the listeners from coming
back after "Restart Connection". Before that, each on a desktop of its own: a phone that enrols the
moment the companion listens gets its approval dialog, and a damaged tray icon ends the program with
one line on standard error. Screenshots are kept in the artefacts folder.

With --wine, the companion is the Windows executable, run under Wine in that prefix (made when
missing): the icon docks through Wine's explorer.exe, the menu and dialogs are Win32 windows,
"Open Data Folder" opens an Explorer window on the data folder, and --prepare-install-config is
checked for the Run value it writes.

usage: desktop_e2e.py <nudgelet-companion> <artefacts folder> [--wine <prefix>]
Exit status 77 when a tool it needs is not installed.
"""

import hashlib
import http.client
import json
import os
import pathlib
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from e2e_harness import (Checks, Failure, Wine, free_port, free_ports, log, program_environ, start_xvfb, wait_for,
                         wait_until)

SKIP = 77
ANY = object()  # a window title that matches any name
TOOLS = ["Xvfb", "trayer", "xdotool", "xwininfo", "import", "zbarimg", "curl"]


class Linux:
    """The Qt build: the icon is the companion's own X window, the menu a Qt window."""
    icon_class = "nudgelet-companion"
    menu_window = dict(title="nudgelet-companion", wm_class="nudgelet-companion")
    # Qt's keyboard navigation skips the disabled status line.
    open_qr_keys = ("Down", "Down", "Return")  # "Connected Devices", "QR Code"
    revoke_keys = ("Down", "Right", "Down")  # "Connected Devices", into it, its one "Revoke ..." item
    approve_keys = ("y",)
    keys_follow_pointer = False
    wine = None

    def command(self, exe, appdata):
        return [exe]


class Windows:
    """The Win32 build under Wine: the icon docks as a window of Wine's explorer.exe; menus and
    message boxes are nameless or captioned windows of the program's own class."""
    icon_class = "explorer.exe"
    menu_window = dict(title=None, wm_class="nudgelet-companion.exe")
    # Win32 menus highlight the disabled status line too.
    open_qr_keys = ("Down", "Down", "Down", "Return")
    revoke_keys = ("Down", "Down", "Right")  # a submenu opened with Right has its first item highlighted
    approve_keys = ("Return",)  # Yes is the default button
    # With no window manager to give it the focus, the menu hears keys only with the pointer on it.
    keys_follow_pointer = True
    # "Settings", into it (on "Launch on Windows Startup"), past "Rotate Pairing Token".
    open_data_folder_keys = ("Down", "Down", "Down", "Down", "Right", "Down", "Down", "Return")
    # Explorer's window on a folder bears the folder's name.
    data_folder_window = dict(title="Nudgelet Companion", wm_class="explorer.exe")

    def __init__(self, prefix):
        self.wine = Wine(prefix)

    def command(self, exe, appdata):
        return self.wine.command(exe, appdata=appdata)


checks = Checks(show_passes=True)


def write_config(appdata, bind_port, tls_port, discovery_port, api_token="", **settings):
    """The configuration file of a test's data folder; `settings` replace or add keys."""
    folder = appdata / "Nudgelet Companion"
    folder.mkdir(parents=True, exist_ok=True)
    config = {
        "bind_address": f"127.0.0.1:{bind_port}",
        "tls_port": tls_port,
        "allow_insecure_http": False,
        "discovery_port": discovery_port,
        "discovery_message": "nudgelet:discover",
        "api_token": api_token,
        "token_storage": "file",
        "device_name": "E2E Desktop",
        "launch_on_startup": False,
        "allow_input_commands": False,
        "allow_power_commands": False,
        "allow_remote_connections": True,
        "allow_discovery": True,
        "require_auth_for_info": False,
        **settings,
    }
    (folder / "nudgelet.config.json").write_text(json.dumps(config, indent=2))


class Desktop:
    """Xvfb and trayer, and the environment that points programs at them."""

    def __init__(self, work, screen=(1280, 800)):
        self.processes = []
        self.work = work
        xvfb, number = start_xvfb(screen)
        self.processes.append(xvfb)
        if not number:
            raise Failure("starting Xvfb", "it gave no display number")
        self.display = f":{number}"
        runtime = work / "runtime"
        runtime.mkdir(mode=0o700)
        self.env = program_environ()
        self.env.update({"DISPLAY": self.display, "XDG_RUNTIME_DIR": str(runtime), "NO_COLOR": "1"})
        log(f"desktop: Xvfb on {self.display}")

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def start_tray_host(self, edge="bottom"):
        """trayer along one edge, once its window is there."""
        output = self.work / f"trayer-{len(self.processes)}.log"
        with open(output, "w") as sink:
            trayer = self.start(["trayer", "--edge", edge, "--align", "right", "--widthtype", "pixel", "--width",
                                 "120", "--heighttype", "pixel", "--height", "32"], stdout=sink, stderr=sink)
        # A bound, not a measure: on a loaded machine its first window has taken longer than 15 s.
        wait_for(lambda: trayer.poll() is not None or self.top_level_windows(wm_class="trayer"), "the tray host",
                 timeout=60)
        if trayer.poll() is not None:
            raise Failure("starting the tray host", f"trayer exited with status {trayer.returncode}: "
                                                    f"{output.read_text().strip()}")

    def run(self, args, check_status=True):
        result = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        if check_status and result.returncode != 0:
            raise Failure(f"running {args[0]}", f"{' '.join(args)}: {result.stderr.strip()}")
        return result

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    # --- windows ---
    TREE_LINE = re.compile(r'^( +)(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\)): \((?:"([^"]*)" "([^"]*)")?\)\s+'
                           r'(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)')

    def windows(self):
        """Every window of the tree: (depth, id, name or None, class, width, height, x, y, absolute x, y)."""
        found = []
        for line in self.run(["xwininfo", "-root", "-tree"]).stdout.splitlines():
            m = self.TREE_LINE.match(line)
            if m:
                found.append((len(m.group(1)), m.group(2), m.group(3), m.group(5) or "",
                              *(int(m.group(i)) for i in range(6, 12))))
        return found

    def top_level_windows(self, title=ANY, wm_class=None):
        """(id, x, y, width, height) of the root's mapped children with this title (None: nameless)
        or class."""
        found = []
        for depth, window, name, cls, w, h, x, y, _, _ in self.windows():
            if depth != 5:
                continue
            if title is not ANY and name != title:
                continue
            if wm_class is not None and cls != wm_class:
                continue
            found.append((window, x, y, w, h))
        return [w for w in found if self.is_viewable(w[0])]

    def is_viewable(self, window):
        return "IsViewable" in self.run(["xwininfo", "-id", window], check_status=False).stdout

    def tray_icon(self, icon_class):
        """Centre of the icon docked in the tray: a window of that class that is not the root's child."""
        for depth, window, name, cls, w, h, x, y, abs_x, abs_y in self.windows():
            if depth > 5 and cls == icon_class and w > 1:
                return (abs_x + w // 2, abs_y + h // 2)
        return None

    def screenshot(self, path, rect=None):
        args = ["import", "-window", "root"]
        if rect:
            _, x, y, w, h = rect
            args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        self.run(args + [str(path)])

    def xdotool(self, *args):
        return self.run(["xdotool", *args]).stdout.strip()

    def open_tray_menu(self, icon, platform):
        self.xdotool("mousemove", str(icon[0]), str(icon[1]))
        time.sleep(0.3)  # Wine's icon takes a click only once it has seen the pointer arrive
        self.xdotool("click", "3")
        menu = wait_for(lambda: self.top_level_windows(**platform.menu_window), "the tray menu")[0]
        if platform.keys_follow_pointer:
            self.xdotool("mousemove", str(menu[1] + 1), str(menu[2] + 1))  # its frame, on no item
            time.sleep(0.3)
        return menu

    def enter_submenu(self):
        """Right on a submenu item; the submenu's window (id, x, y, width, height) once it is shown."""
        menus = lambda: self.top_level_windows(title="nudgelet-companion", wm_class="nudgelet-companion")
        before = {m[0] for m in menus()}
        self.keys("Right")
        return wait_for(lambda: [m for m in menus() if m[0] not in before], "the submenu")[0]

    def close_window(self, window):
        """Alt+F4 on a Win32 window, given the focus by a click on it; its X client is ended when
        that does not close it."""
        self.xdotool("mousemove", str(window[1] + window[3] // 2), str(window[2] + window[4] // 2))
        self.xdotool("click", "1")
        self.keys("alt+F4")
        try:
            wait_for(lambda: not self.is_viewable(window[0]), "the window to close", timeout=5)
        except Failure:
            log("the window is still open after Alt+F4; ending its X client")
            self.xdotool("windowkill", window[0])
            wait_for(lambda: not self.is_viewable(window[0]), "the window to close")

    def keys(self, *keys):
        for key in keys:
            self.xdotool("key", key)
            time.sleep(0.15)

    def answer(self, dialog, *keys):
        """Presses the keys until the dialog closes. On a loaded machine a new dialog may not hold the
        keyboard focus yet when the keys arrive; then it is given the focus and they are pressed again."""
        for attempt in range(3):
            if attempt:
                log("the dialog is still open; giving it the keyboard focus and answering again")
                self.xdotool("windowfocus", str(dialog[0]))
            self.keys(*keys)
            try:
                return wait_for(lambda: not self.is_viewable(dialog[0]), "the dialog to close", timeout=5)
            except Failure:
                pass
        raise Failure("the dialog takes the answer", f"keys {' '.join(keys)}, pressed three times")


class Https:
    """curl against the pinned certificate."""

    def __init__(self, port, cacert):
        self.base = f"https://127.0.0.1:{port}"
        self.cacert = cacert

    def call(self, path, token=None, body=None):
        args = ["curl", "-sS", "--max-time", "10", "--cacert", str(self.cacert), "-w", "\n%{http_code}"]
        if token:
            args += ["-H", f"x-nudgelet-token: {token}"]
        if body is not None:
            args += ["-H", "content-type: application/json", "--data-binary", json.dumps(body)]
        result = subprocess.run(args + [self.base + path], capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise Failure(f"curl {path}", result.stderr.strip())
        text, _, status = result.stdout.rpartition("\n")
        return int(status), json.loads(text) if text else None


def served_certificate(port):
    """The certificate served on the port and its fingerprint, or None while nothing listens."""
    try:
        pem = ssl.get_server_certificate(("127.0.0.1", port))
    except OSError:
        return None
    return pem, hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()


def discover(port, message="nudgelet:discover"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(message.encode(), ("127.0.0.1", port))
        data, _ = s.recvfrom(65536)
        return json.loads(data)


def file_manager_that_stays(work):
    """A bin folder whose xdg-open leaves a program running, as a file manager does; the file that
    will hold that program's pid."""
    folder = work / "bin"
    folder.mkdir()
    pid_file = work / "left-running.pid"
    script = folder / "xdg-open"
    script.write_text("#!/bin/sh\n"
                      f"sleep 600 </dev/null >/dev/null 2>&1 &\necho $! > '{pid_file}'\n")
    script.chmod(0o755)
    return folder, pid_file


def stop_left_running(pid_file):
    try:
        os.kill(int(pid_file.read_text()), 15)
    except (FileNotFoundError, ValueError, ProcessLookupError):
        pass




def check_no_display(exe, work):
    appdata = work / "no-display"
    write_config(appdata, *free_ports(2), free_port(socket.SOCK_DGRAM))
    env = program_environ(keep_display=False)
    env.update({"APPDATA": str(appdata), "HOME": str(appdata), "XDG_CONFIG_HOME": str(appdata / "config"),
                "NO_COLOR": "1"})
    result = subprocess.run([exe], env=env, cwd=work, capture_output=True, text=True, timeout=60)
    checks.require("without a display the companion exits 1 with an Error line",
                   result.returncode == 1 and result.stderr.startswith("Error: ") and "event loop" in result.stderr,
                   f"({result.returncode}: {result.stderr.strip()})")


def companion_env(work):
    appdata = work / "appdata"
    return appdata, {"APPDATA": str(appdata), "HOME": str(work / "home"), "XDG_CONFIG_HOME": str(work / "home/config")}


def check_early_enrolment(exe, work):
    """A phone that enrols while the companion is still starting gets the approval dialog."""
    work.mkdir()
    desktop = Desktop(work)
    try:
        appdata, env = companion_env(work)
        tls_port = free_ports(2)
        write_config(appdata, tls_port[0], tls_port[1], free_port(socket.SOCK_DGRAM), api_token="e2e-pairing-token")
        desktop.env.update(env)
        companion_log = work / "companion.log"
        with open(companion_log, "w") as out:
            desktop.start([exe], cwd=work, stdout=out, stderr=subprocess.STDOUT)

        # As soon as the port takes connections (the certificate is checked afterwards).
        unverified = ssl.create_default_context()
        unverified.check_hostname = False
        unverified.verify_mode = ssl.CERT_NONE

        def enrol():
            try:
                connection = http.client.HTTPSConnection("127.0.0.1", tls_port[1], context=unverified, timeout=10)
                connection.request("POST", "/v1/pairing/enroll", body=json.dumps({"device_name": "Early"}),
                                   headers={"content-type": "application/json", "x-nudgelet-token": "e2e-pairing-token"})
                reply = connection.getresponse()
                return reply.status, json.loads(reply.read())
            except OSError:
                return None
        status, enrolled = wait_for(enrol, "the HTTPS listener", interval=0.001)
        checks.require("an enrolment right after start",
                       status == 200 and enrolled["data"]["status"] == "pending_approval", f"({status}: {enrolled})")
        cacert = work / "served.pem"
        cacert.write_text(served_certificate(tls_port[1])[0])
        https = Https(tls_port[1], cacert)
        wait_for(lambda: desktop.top_level_windows(title="Nudgelet Pairing Request"), "the approval dialog")
        desktop.keys("y")

        def approval():
            _, body = https.call(f"/v1/pairing/status?device_id={enrolled['data']['device_id']}",
                                 token=enrolled["data"]["device_token"])
            return body["data"]["approval"] != "pending" and body["data"]["approval"]
        decision = wait_for(approval, "the decision")
        checks.require("the dialog of an enrolment right after start is shown and its answer counts",
                       decision == "approved" and "denied" not in companion_log.read_text(), f"({decision})")
    finally:
        desktop.close()


def check_damaged_icon(exe, work):
    """A tray-icon.png that cannot be decoded ends the program with one line on standard error."""
    work.mkdir()
    desktop = Desktop(work)
    try:
        appdata, env = companion_env(work)
        write_config(appdata, *free_ports(2), free_port(socket.SOCK_DGRAM))
        (work / "assets").mkdir()
        (work / "assets" / "tray-icon.png").write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00")
        desktop.env.update(env)
        result = subprocess.run([exe], env=desktop.env, cwd=work, capture_output=True, text=True, timeout=60)
        lines = result.stderr.splitlines()
        checks.require("a damaged tray icon gives exit status 1 and one Error line on standard error",
                       result.returncode == 1 and len(lines) == 1 and lines[0].startswith("Error: "),
                       f"({result.returncode}: {lines})")
    finally:
        desktop.close()


def check_second_instance(desktop, platform, exe, appdata, work):
    result = subprocess.run(platform.command(exe, appdata), env=desktop.env, cwd=work, capture_output=True,
                            text=True, timeout=60)
    checks.require("a second instance exits at once with status 0",
                   result.returncode == 0 and "Nudgelet is already running; exiting this second instance" in result.stdout,
                   f"({result.returncode})")


def check_prepare_install_config(desktop, platform, exe, work):
    """The installer's step: the prepared configuration, and the Run value that starts the program."""
    wine = platform.wine
    run_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
    wine.reg("delete", run_key, "/v", "Nudgelet Companion", "/f")
    appdata = work / "install-appdata"
    appdata.mkdir()
    result = subprocess.run(platform.command(exe, appdata) + ["--prepare-install-config"], env=desktop.env, cwd=work,
                            capture_output=True, text=True, timeout=60)
    checks.require("--prepare-install-config ends with status 0",
                   result.returncode == 0 and "Nudgelet install config prepared" in result.stdout, f"({result.returncode})")
    config = json.loads((appdata / "Nudgelet Companion" / "nudgelet.config.json").read_text())
    checks.require("the prepared configuration starts at sign-in with remote access and discovery",
                   config["launch_on_startup"] and config["allow_remote_connections"] and config["allow_discovery"])
    value = wine.reg_value(run_key, "Nudgelet Companion")
    checks.require("the Run value is the quoted executable path", value == f'"{Wine.windows_path(exe)}"', f"({value})")


def main():
    args = sys.argv[1:]
    platform = Linux()
    if len(args) == 4 and args[2] == "--wine":
        if not Wine.available():
            print("SKIP: wine64 is not installed")
            return SKIP
        platform = Windows(args[3])
        args = args[:2]
    if len(args) != 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(args[0])
    artefacts = pathlib.Path(args[1])
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return SKIP
    shutil.rmtree(artefacts, ignore_errors=True)  # the folder holds this test's last run only
    artefacts.mkdir(parents=True)
    if platform.wine:
        platform.wine.boot()

    with tempfile.TemporaryDirectory(prefix="nudgelet-desktop-e2e-") as tmp:
        work = pathlib.Path(tmp)
        if not platform.wine:
            with checks.scenario("without a display"):
                check_no_display(exe, work)
            with checks.scenario("an enrolment right after start"):
                check_early_enrolment(exe, work / "early")
            with checks.scenario("a damaged tray icon"):
                check_damaged_icon(exe, work / "damaged-icon")

        desktop = Desktop(work)
        if platform.wine:
            desktop.env = platform.wine.desktop_env(desktop.env)
        companion = None
        companion_log = artefacts / "companion.log"
        bin_folder, left_running = file_manager_that_stays(work)
        try:
            appdata = work / "appdata"
            bind_port, tls_port = free_ports(2)
            discovery_port = free_port(socket.SOCK_DGRAM)
            write_config(appdata, bind_port, tls_port, discovery_port)
            (work / "assets").mkdir()
            if not platform.wine:  # under Wine, APPDATA is set through cmd and HOME is the prefix's
                desktop.env.update({"APPDATA": str(appdata), "HOME": str(work / "home"),
                                    "XDG_CONFIG_HOME": str(work / "home/config"),
                                    "PATH": f"{bin_folder}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
            else:
                desktop.start_tray_host()
            desktop.env["NUDGELET_LOG"] = "info,nudgelet_companion::tray=debug"  # the status lines shown
            with open(companion_log, "w") as out:
                companion = desktop.start(platform.command(exe, appdata), cwd=work, stdout=out,
                                          stderr=subprocess.STDOUT)

            if not platform.wine:
                # No tray host yet: the companion waits for one and says so.
                waiting = "no notification area is available yet"
                wait_for(lambda: waiting in companion_log.read_text(), "the warning that no notification area is there")
                checks.require("without a tray host a WARN event, not \"ready\"",
                               " WARN " in next(l for l in companion_log.read_text().splitlines() if waiting in l)
                               and "Nudgelet tray icon ready" not in companion_log.read_text())
                desktop.start_tray_host()
            wait_for(lambda: "Nudgelet tray icon ready" in companion_log.read_text(), "the tray icon", timeout=30)
            icon = wait_for(lambda: desktop.tray_icon(platform.icon_class), "the icon docked in the tray")
            if not platform.wine:
                checks.check("the icon docks in a tray host that starts later and is then \"ready\"", True)
            log(f"tray icon at {icon}")

            # A phone finds the companion and reads its certificate.
            pem, fingerprint = wait_for(lambda: served_certificate(tls_port), "the HTTPS listener")
            cacert = work / "served.pem"
            cacert.write_text(pem)
            https = Https(tls_port, cacert)
            status, health = https.call("/v1/health")
            checks.require("health over HTTPS against the pinned certificate",
                           status == 200 and health["ok"] and health["data"]["status"] == "online", f"({status}: {health})")
            reply = discover(discovery_port)
            checks.require("a discovery datagram answered",
                           reply.get("fp") == fingerprint and reply.get("tls_port") == tls_port, f"({reply})")

            check_second_instance(desktop, platform, exe, appdata, work)

            # The desktop user opens the pairing QR popup from the tray menu.
            menu = desktop.open_tray_menu(icon, platform)
            desktop.screenshot(artefacts / "menu.png", menu)
            desktop.keys(*platform.open_qr_keys)
            popup = wait_for(lambda: desktop.top_level_windows(title="Nudgelet Pairing"), "the pairing popup")[0]
            checks.require("the popup is 280 x 336 pixels", popup[3:] == (280, 336), f"({popup[3]} x {popup[4]})")
            time.sleep(0.3)  # the first frame follows the window
            desktop.screenshot(artefacts / "popup.png", popup)
            scanned = desktop.run(["zbarimg", "-q", "--raw", str(artefacts / "popup.png")], check_status=False)
            checks.require("the QR code in the popup decodes", scanned.returncode == 0,
                           f"({scanned.returncode}: {scanned.stdout.strip()})")
            payload = json.loads(scanned.stdout.strip())
            log(f"payload: {scanned.stdout.strip()}")
            checks.require("the payload is a pairing payload", payload["kind"] == "nudgelet-pairing" and payload["v"] == 3)
            checks.require("the payload's fingerprint is the served certificate's", payload["fp"] == fingerprint)
            checks.require("the payload's ports", payload["tls_port"] == tls_port and payload["api_port"] == bind_port)
            checks.require("the payload's device name", payload["name"] == "E2E Desktop")

            # The phone enrols with the code; the desktop user approves.
            status, enrolled = https.call("/v1/pairing/enroll", token=payload["token"], body={"device_name": "E2E phone"})
            checks.require("enrolment with the pairing code",
                           status == 200 and enrolled["data"]["status"] == "pending_approval", f"({status}: {enrolled})")
            device_id = enrolled["data"]["device_id"]
            device_token = enrolled["data"]["device_token"]
            dialog = wait_for(lambda: desktop.top_level_windows(title="Nudgelet Pairing Request"), "the approval dialog")[0]
            desktop.screenshot(artefacts / "approval.png", dialog)
            if not platform.wine:
                # The dialog waits for the desktop user; the tray goes on working meanwhile.
                menu = desktop.open_tray_menu(icon, platform)
                checks.check("the tray menu opens while the approval dialog waits", True)
                desktop.keys("Escape")
                wait_for(lambda: not desktop.is_viewable(menu[0]), "the tray menu to close")
            desktop.answer(dialog, *platform.approve_keys)

            def approval():
                _, body = https.call(f"/v1/pairing/status?device_id={device_id}", token=device_token)
                return body["data"]["approval"] == "approved" and body
            approved = wait_for(approval, "the approval")
            checks.require("approval turned input commands on", approved["data"]["allow_input_commands"])
            # The status item follows within a housekeeping tick; the menu widens to its longer text.
            paired = "Nudgelet tray status shown status=E2E Desktop \u2014 Paired \u2014 remote control enabled"
            wait_for(lambda: paired in companion_log.read_text(), "the status line after the approval")
            paired_menu = desktop.open_tray_menu(icon, platform)
            desktop.screenshot(artefacts / "menu-paired.png", paired_menu)
            desktop.keys("Escape")
            wait_for(lambda: not desktop.is_viewable(paired_menu[0]), "the tray menu to close")
            checks.require("after Yes the status item reads \"Paired \u2014 remote control enabled\"",
                           paired_menu[3] > menu[3], f"({menu[3]} -> {paired_menu[3]} pixels wide)")

            # The paired phone moves the pointer.
            desktop.xdotool("mousemove", "300", "200")
            status, moved = https.call("/v1/command", token=device_token,
                                       body={"type": "mouse_move", "delta_x": 25, "delta_y": -40})
            checks.require("mouse_move accepted", status == 200 and moved["ok"], f"({moved})")
            location = desktop.xdotool("getmouselocation")
            checks.require("the pointer moved by the deltas", location.startswith("x:325 y:160 "), f"({location})")

            # The desktop user edits the configuration file; the running program takes the change.
            config_file = appdata / "Nudgelet Companion" / "nudgelet.config.json"
            edited = json.loads(config_file.read_text())
            edited["device_name"] = "E2E Desktop edited"
            config_file.write_text(json.dumps(edited, indent=2))
            renamed = wait_for(lambda: https.call("/v1/health")[1]["data"]["device_name"] == "E2E Desktop edited",
                               "the edited device name to be served", timeout=30)
            # The server has the new configuration a moment before the tray logs the reload.
            checks.require("an edit of the configuration file is reloaded and served",
                           renamed and wait_until(lambda: "Nudgelet config changed on disk, reloaded in memory"
                                                  in companion_log.read_text(), timeout=10))

            # The desktop user revokes the phone; its token is refused from then on.
            # The submenu lists the phone from the next once-a-second housekeeping on, and an open
            # Win32 menu does not change: until it does, its one item is the disabled placeholder.
            def revoke_dialog():
                desktop.open_tray_menu(icon, platform)
                desktop.keys(*platform.revoke_keys)
                time.sleep(0.3)
                desktop.screenshot(artefacts / "devices-menu.png")
                desktop.keys("Return")
                try:
                    return wait_for(lambda: desktop.top_level_windows(title="Revoke this phone?"), "the revoke dialog",
                                    timeout=3)[0]
                except Failure:
                    log("the Connected Devices submenu does not list the phone yet; closing it to look again")
                    desktop.keys("Escape", "Escape")
                    wait_for(lambda: not desktop.top_level_windows(**platform.menu_window), "the menu to close")
                    return None
            confirm = wait_for(revoke_dialog, "the revoke dialog", timeout=30)
            desktop.screenshot(artefacts / "revoke.png", confirm)
            desktop.answer(confirm, "Return")

            def refused():
                status, _ = https.call("/v1/command", token=device_token,
                                       body={"type": "mouse_move", "delta_x": 1, "delta_y": 1})
                return status == 401
            checks.require("the revoked token is refused", wait_for(refused, "the revoked token to be refused"))

            if not platform.wine:
                # "Open Data Folder" runs xdg-open, which leaves a program running; "Restart Connection"
                # must still bind the ports again and answer.
                desktop.open_tray_menu(icon, platform)
                # "Settings", into it (on "Launch on Windows Startup"), past "Rotate Pairing Token".
                desktop.keys("Down", "Down", "Down")
                desktop.enter_submenu()
                desktop.keys("Down", "Down", "Return")
                wait_for(lambda: left_running.exists() and left_running.read_text().strip(), "xdg-open to have run")
                desktop.open_tray_menu(icon, platform)
                desktop.keys("Down", "Down", "Down", "Down", "Return")  # "Restart Connection"

                # Both listeners, HTTPS and discovery, have bound (or failed to) once both answer:
                # the discovery socket is bound apart from the HTTPS listener, and may be later.
                def answers_again():
                    try:
                        return https.call("/v1/health")[0] == 200 and companion_log.read_text().count(
                            "Nudgelet pinned HTTPS listener ready") >= 2 and discover(discovery_port)
                    except (Failure, OSError):
                        return False
                wait_for(lambda: answers_again() or "Address already in use" in companion_log.read_text(),
                         "the restarted server to answer", timeout=30)
                checks.require("after a restart with xdg-open's program still running the server binds again and answers",
                               "Address already in use" not in companion_log.read_text())

            if platform.wine:
                # "Open Data Folder" shows an Explorer window on the data folder. Wine's Explorer
                # stays until that window closes, and the companion waits for it.
                desktop.open_tray_menu(icon, platform)
                desktop.keys(*platform.open_data_folder_keys)
                window = wait_for(lambda: desktop.top_level_windows(**platform.data_folder_window),
                                  "the data folder's window", timeout=30)[0]
                desktop.screenshot(artefacts / "data-folder.png", window)
                checks.check("\"Open Data Folder\" shows a window on the data folder", True)
                desktop.close_window(window)

            # Quit from the menu: the program ends normally.
            desktop.open_tray_menu(icon, platform)
            desktop.keys("Up", "Return")  # "Quit Nudgelet", the last item
            try:
                code = companion.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise Failure("Quit ends the program with status 0", "it did not end within 30 s")
            checks.require("Quit ends the program with status 0", code == 0, f"({code})")

            if platform.wine:
                # Read once the program has ended: the menu action's failure, if any, is logged when
                # the Explorer it waits for has gone, a moment after its window.
                checks.require("\"Open Data Folder\" reports no failure",
                               "failed to handle tray menu event" not in companion_log.read_text())
                check_prepare_install_config(desktop, platform, exe, work)
        except Failure as failure:
            checks.stopped(failure)
            try:
                desktop.screenshot(artefacts / "failure.png")
            except Failure:
                pass
            log(f"companion log: {companion_log}")
        finally:
            desktop.close()
            stop_left_running(left_running)
            if platform.wine:
                platform.wine.stop()
    log(f"artefacts: {artefacts}")
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
