#!/usr/bin/env python3
"""The real companion with its pairing token in a real keyring: gnome-keyring's Secret Service,
unlocked, on a session bus of this test's own.

The configuration file holds an empty "api_token" with "token_storage": "keyring", and the token
is only in the keyring (put there with secret-tool): /v1/info, which then asks for it, takes it
and refuses any other. "Rotate Pairing Token" from the tray menu puts a new token into the keyring
in its place: the old one is refused and the one read back from the keyring is taken, and the file
still holds no token. After a restart the companion reads the new token back from the keyring.

The bus has no service folders, so nothing is started on demand: no StatusNotifier watcher (the
icon stays an X window that xdotool can click), no prompt, no accessibility bus. The keyring's
files, HOME and the XDG folders are all in a throw-away folder. The companion runs on an Xvfb
desktop with a tray host (trayer), its listeners on free loopback ports.

usage: keyring_e2e.py <nudgelet-companion>
Exit status 77 when a tool it needs is not installed.
"""

import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

from desktop_e2e import Desktop, Https, Linux, served_certificate, write_config
from e2e_harness import Checks, Failure, free_port, free_ports, log, wait_for

SKIP = 77
TOOLS = ["dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool", "Xvfb", "trayer", "xdotool", "xwininfo",
         "curl"]
# The entry the companion keeps its token in: its attributes, and the schema name libsecret
# matches on lookups.
ENTRY = ["xdg:schema", "org.nudgelet.Companion.Credential", "service", "Nudgelet Companion", "user", "pairing-token"]
SEEDED_TOKEN = "keyring-seeded-token-0123456789"
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
ROTATED = "new pairing token saved"
ACTION_FAILED = "failed to handle tray menu event"


class PrivateKeyring:
    """A dbus-daemon with a configuration of its own (a socket in `folder`, no service folders)
    and an unlocked gnome-keyring-daemon (Secret Service only) on it, both ended with the desktop;
    `env` is what a program needs to use them, with HOME and the XDG folders under `folder`."""

    def __init__(self, folder, desktop):
        home = folder / "home"
        runtime = folder / "runtime"
        for path in (home, runtime):
            path.mkdir(mode=0o700, parents=True)
        socket_path = folder / "bus"
        config = folder / "bus.conf"
        config.write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            f"<busconfig><type>session</type><listen>unix:path={socket_path}</listen>"
            '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
            '<allow own="*"/></policy></busconfig>\n')
        self.env = {k: v for k, v in desktop.env.items() if not k.startswith(("DBUS_", "XDG_", "GNOME_KEYRING"))}
        self.env.pop("DISPLAY", None)  # nothing here may open a window
        self.env.update({"DBUS_SESSION_BUS_ADDRESS": f"unix:path={socket_path}", "HOME": str(home),
                         "XDG_RUNTIME_DIR": str(runtime), "XDG_DATA_HOME": str(home / "data"),
                         "XDG_CONFIG_HOME": str(home / "config"), "XDG_CACHE_HOME": str(home / "cache")})
        self.output = folder / "keyring.log"
        with open(self.output, "w") as out:
            bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}"], env=self.env,
                                   stdout=out, stderr=subprocess.STDOUT)
            desktop.processes.append(bus)
            wait_for(lambda: socket_path.exists() or bus.poll() is not None, "the session bus")
            if bus.poll() is not None:
                raise Failure("starting the session bus", self.output.read_text().strip())
            daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                      env=self.env, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
            desktop.processes.append(daemon)
            daemon.stdin.write(b"nudgelet-e2e-keyring")  # the login keyring's password, made on first use
            daemon.stdin.close()
        wait_for(lambda: self.secret_service_up() or daemon.poll() is not None, "the Secret Service on the bus")
        if daemon.poll() is not None:
            raise Failure("starting gnome-keyring-daemon", self.output.read_text().strip())

    def secret_service_up(self):
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 "string:org.freedesktop.secrets"], env=self.env, capture_output=True, text=True,
                                timeout=30)
        return "boolean true" in result.stdout

    def store(self, secret):
        result = subprocess.run(["secret-tool", "store", "--label=Nudgelet Companion (pairing-token)", *ENTRY],
                                env=self.env, input=secret, capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise Failure("secret-tool store", result.stderr.strip())

    def lookup(self):
        """The entry's secret, or None when there is none."""
        result = subprocess.run(["secret-tool", "lookup", *ENTRY], env=self.env, capture_output=True, text=True,
                                timeout=30)
        return result.stdout if result.returncode == 0 else None


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return SKIP
    checks = Checks(show_passes=True)
    with tempfile.TemporaryDirectory(prefix="nudgelet-keyring-e2e-") as tmp:
        work = pathlib.Path(tmp)
        desktop = None
        companion_log = work / "companion.log"
        try:
            desktop = Desktop(work)
            keyring = PrivateKeyring(work / "session", desktop)
            keyring.store(SEEDED_TOKEN)
            checks.require("the seeded token is in the keyring", keyring.lookup() == SEEDED_TOKEN,
                           f"({keyring.lookup()!r})")

            appdata = work / "appdata"
            bind_port, tls_port = free_ports(2)
            write_config(appdata, bind_port, tls_port, free_port(socket.SOCK_DGRAM), api_token="",
                         token_storage="keyring", require_auth_for_info=True, allow_remote_connections=False,
                         allow_discovery=False)
            config_path = appdata / "Nudgelet Companion" / "nudgelet.config.json"
            desktop.env.update({k: v for k, v in keyring.env.items() if k.startswith(("DBUS_", "XDG_", "HOME"))})
            desktop.env["APPDATA"] = str(appdata)
            desktop.start_tray_host()

            def start_companion():
                with open(companion_log, "a") as out:
                    companion = desktop.start([exe], cwd=work, stdout=out, stderr=subprocess.STDOUT)
                wait_for(lambda: "Nudgelet tray icon ready" in companion_log.read_text() or companion.poll() is not None,
                         "the tray icon", timeout=60)
                if companion.poll() is not None:
                    raise Failure("the companion starts", f"it ended with status {companion.returncode}")
                pem = wait_for(lambda: served_certificate(tls_port), "the HTTPS listener", timeout=30)[0]
                cacert = work / "served.pem"
                cacert.write_text(pem)
                return companion, Https(tls_port, cacert)

            def info_status(https, token):
                return https.call("/v1/info", token=token)[0]

            def check_file_holds_no_token(name, *tokens):
                text = config_path.read_text()
                config = json.loads(text)
                checks.check(name, config["api_token"] == "" and config["token_storage"] == "keyring"
                             and not any(token in text for token in tokens),
                             f"(api_token {config['api_token']!r}, token_storage {config['token_storage']!r})")

            # --- The token read from the keyring opens /v1/info. ---
            companion, https = start_companion()
            checks.require("the token read from the keyring opens /v1/info", info_status(https, SEEDED_TOKEN) == 200)
            checks.check("/v1/info refuses another token", info_status(https, "not-the-pairing-token") == 401)
            check_file_holds_no_token("the file still holds no token, and \"keyring\"", SEEDED_TOKEN)
            warnings = [line for line in companion_log.read_text().splitlines() if "credential store" in line]
            checks.check("the companion found the keyring's Secret Service without a warning", not warnings,
                         "\n".join(warnings))

            # --- "Rotate Pairing Token" from the tray menu. ---
            icon = wait_for(lambda: desktop.tray_icon(Linux.icon_class), "the icon docked in the tray")
            desktop.open_tray_menu(icon, Linux)
            desktop.keys("Down", "Down", "Down")  # "Settings"
            desktop.enter_submenu()  # on "Launch on Windows Startup"
            desktop.keys("Down", "Return")  # "Rotate Pairing Token"
            wait_for(lambda: any(event in companion_log.read_text() for event in (ROTATED, ACTION_FAILED)),
                     "the rotation", timeout=30)
            checks.require("the rotation succeeds", ACTION_FAILED not in companion_log.read_text())
            rotated = keyring.lookup()
            checks.require("the keyring holds a new token, a version-4 UUID",
                           rotated != SEEDED_TOKEN and UUID_V4.match(rotated or ""), f"({rotated!r})")
            checks.check("the old token is refused", info_status(https, SEEDED_TOKEN) == 401)
            checks.check("the new token read back from the keyring opens /v1/info", info_status(https, rotated) == 200)
            # The file is saved before the event is logged.
            check_file_holds_no_token("after the rotation the file holds no token, and \"keyring\"", SEEDED_TOKEN,
                                      rotated)

            # --- A restart reads the new token back from the keyring. ---
            companion.send_signal(signal.SIGTERM)
            checks.require("SIGTERM ends the companion with status 0", companion.wait(timeout=30) == 0)
            companion, https = start_companion()
            checks.check("after a restart the rotated token opens /v1/info", info_status(https, rotated) == 200)
            checks.check("after a restart the old token is still refused", info_status(https, SEEDED_TOKEN) == 401)
            checks.check("after a restart the keyring still holds the rotated token", keyring.lookup() == rotated,
                         f"({keyring.lookup()!r})")
            companion.send_signal(signal.SIGTERM)
            checks.check("SIGTERM ends the restarted companion with status 0", companion.wait(timeout=30) == 0)
            output = companion_log.read_text()
            checks.check("neither token is ever logged", SEEDED_TOKEN not in output and rotated not in output)
        except Failure as failure:
            checks.stopped(failure)
        finally:
            if checks.failed:
                for path in (companion_log, work / "session" / "keyring.log"):
                    if path.exists():
                        log(f"--- {path.name} ---\n{path.read_text()[-4000:]}")
            if desktop:
                desktop.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
