#!/usr/bin/env python3
"""The companion's command line as a real process: --headless-server, a --config-path without a
value, and --prepare-install-config, each with throw-away APPDATA, HOME and XDG folders and no
desktop session (no display, no session bus).

usage: shell_cli_e2e.py <nudgelet-companion>
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

from e2e_harness import Checks, sanitizer_environ

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (?P<level>[ A-Z]{5}) (?P<target>\S+): (?P<rest>.*)$")

checks = Checks(show_passes=True)


class Folders:
    """One run's throw-away folders: APPDATA, HOME, the runtime folder and the working folder."""

    def __init__(self, binary, root):
        self.binary = binary
        self.root = root
        self.appdata = os.path.join(root, "appdata")
        self.home = os.path.join(root, "home")
        os.makedirs(self.home)
        self.work = os.path.join(root, "work")
        os.makedirs(self.work)

    def run_companion(self, *args, colour=False, binary=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "APPDATA": self.appdata,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": self.root,
            "COMPUTERNAME": "E2E-PC",
            **sanitizer_environ(),
        }
        if not colour:
            env["NO_COLOR"] = "1"
        return subprocess.run([binary or self.binary, *args], cwd=self.work, env=env, capture_output=True, text=True,
                              timeout=60)

    def write_loopback_config(self):
        """A configuration on free loopback ports, so that a run that gets as far as serving
        binds nothing another test uses."""
        ports = []
        for kind in (socket.SOCK_STREAM, socket.SOCK_STREAM, socket.SOCK_DGRAM):
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", 0))
                ports.append(s.getsockname()[1])
        folder = os.path.join(self.appdata, "Nudgelet Companion")
        os.makedirs(folder, exist_ok=True)
        config = {"bind_address": "127.0.0.1:%d" % ports[0], "tls_port": ports[1], "discovery_port": ports[2],
                  "allow_remote_connections": False, "launch_on_startup": False}
        with open(os.path.join(folder, "nudgelet.config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)


def events(name, stdout):
    """The log lines of stdout as (level, target, text); every line must be a log line."""
    out = []
    for line in stdout.splitlines():
        m = LINE.match(line)
        if not checks.check(f"{name}: every line is a log line", m is not None, repr(line)):
            continue
        out.append((m.group("level").strip(), m.group("target"), m.group("rest")))
    return out


def config_path_through_a_regular_file_is_not_there(f):
    # Not there rather than unreadable: no defaults forced on, nothing logged; the file cannot
    # be written back, so the run ends with the save's error.
    name = "a --config-path through a regular file"
    with open(os.path.join(f.work, "blocker"), "w") as out:
        out.write("a file")
    result = f.run_companion("--config-path", os.path.join("blocker", "nudgelet.config.json"))
    checks.check(f"{name}: exit status 1", result.returncode == 1, f"({result.returncode})")
    messages = [e[2] for e in events(name, result.stdout)]
    checks.check(f"{name}: nothing called unreadable", not [m for m in messages if "unreadable" in m], str(messages))
    checks.check(f"{name}: the companion does not start",
                 not [m for m in messages if m.startswith("Nudgelet companion starting")], str(messages))
    checks.check(f"{name}: the save's error on standard error", result.stderr.startswith("Error: Os { code: 20, "),
                 result.stderr)
    checks.check(f"{name}: one line on standard error", result.stderr.count("\n") == 1, result.stderr)


def dangling_assets_link_in_the_working_directory_is_nothing_there(f):
    # The executable's own folder is used instead: the program gets past the assets and on to
    # the event loop, which fails here for want of a display.
    name = "a dangling assets link in the working folder"
    bin_dir = os.path.join(f.root, "bin")
    os.makedirs(bin_dir)
    binary = os.path.join(bin_dir, "nudgelet-companion")
    try:
        os.link(f.binary, binary)
    except OSError:
        shutil.copy2(f.binary, binary)
    os.symlink(os.path.join(f.root, "gone"), os.path.join(f.work, "assets"))
    f.write_loopback_config()
    result = f.run_companion(binary=binary)
    checks.check(f"{name}: exit status 1", result.returncode == 1, f"({result.returncode})")
    checks.check(f"{name}: an Error line about the event loop",
                 result.stderr.startswith("Error: ") and "event loop" in result.stderr, result.stderr)
    checks.check(f"{name}: the assets folder is made beside the executable",
                 os.path.isdir(os.path.join(bin_dir, "assets")))
    checks.check(f"{name}: the link is left as it is", os.path.islink(os.path.join(f.work, "assets")))
    checks.check(f"{name}: nothing is made where it points", not os.path.exists(os.path.join(f.root, "gone")))


def headless_server_exits_at_once_whatever_else_is_given(f):
    name = "--headless-server among other options"
    result = f.run_companion("--prepare-install-config", "--config-path", "x.json", "--headless-server")
    checks.check(f"{name}: exit status 0", result.returncode == 0, result.stderr)
    checks.check(f"{name}: nothing on standard error", result.stderr == "", result.stderr)
    logged = events(name, result.stdout)
    checks.check(f"{name}: the one warning", logged == [
        ("WARN", "nudgelet_companion",
         "Nudgelet pre-logon server mode is disabled; direct phone Wake-on-LAN remains available")], str(logged))
    checks.check(f"{name}: no data folder", not os.path.exists(f.appdata))
    checks.check(f"{name}: no configuration file", not os.path.exists(os.path.join(f.work, "x.json")))


def config_path_without_value_fails_with_the_debug_line(f):
    name = "--config-path without a value"
    result = f.run_companion("--config-path")
    checks.check(f"{name}: exit status 1", result.returncode == 1, f"({result.returncode})")
    checks.check(f"{name}: nothing on standard output", result.stdout == "", result.stdout)
    checks.check(f"{name}: the debug line on standard error",
                 result.stderr == 'Error: Custom { kind: InvalidInput, error: "--config-path requires a path value" }\n',
                 repr(result.stderr))


def prepare_install_config_writes_the_prepared_file(f):
    name = "--prepare-install-config"
    result = f.run_companion("--prepare-install-config")
    checks.require(f"{name}: exit status 0", result.returncode == 0, result.stderr)
    path = os.path.join(f.appdata, "Nudgelet Companion", "nudgelet.config.json")
    with open(path, encoding="utf-8") as file:
        config = json.load(file)
    for key in ("launch_on_startup", "allow_remote_connections", "allow_discovery"):
        checks.check(f"{name}: {key} on", config[key] is True, str(config))
    checks.check(f"{name}: the device name from COMPUTERNAME", config["device_name"] == "E2E-PC", str(config))
    logged = events(name, result.stdout)
    prepared = [e for e in logged if e[2].startswith("Nudgelet install config prepared ")]
    checks.require(f"{name}: one \"prepared\" event", len(prepared) == 1, str(logged))
    checks.check(f"{name}: the event is INFO", prepared[0][0] == "INFO", str(prepared))
    checks.check(f"{name}: the event names the file", "path=" + path + " " in prepared[0][2], prepared[0][2])
    checks.check(f"{name}: the event's settings",
                 "remote_access=true discovery_enabled=true launch_on_startup=true" in prepared[0][2], prepared[0][2])
    # The token never reaches the log.
    if config.get("api_token"):
        checks.check(f"{name}: the token is not logged", config["api_token"] not in result.stdout)
    checks.check(f"{name}: the companion does not start", "Nudgelet companion starting" not in result.stdout)


def colour_codes_unless_no_color_is_non_empty(f):
    name = "without NO_COLOR"
    result = f.run_companion("--headless-server", colour=True)
    checks.check(f"{name}: exit status 0", result.returncode == 0, f"({result.returncode})")
    checks.check(f"{name}: colour codes in the log", "\x1b[" in result.stdout, repr(result.stdout))


SCENARIOS = (config_path_through_a_regular_file_is_not_there,
             dangling_assets_link_in_the_working_directory_is_nothing_there,
             headless_server_exits_at_once_whatever_else_is_given,
             config_path_without_value_fails_with_the_debug_line,
             prepare_install_config_writes_the_prepared_file,
             colour_codes_unless_no_color_is_non_empty)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    for scenario in SCENARIOS:
        with tempfile.TemporaryDirectory(prefix="nudgelet-shell-e2e-") as root, checks.scenario(scenario.__name__):
            scenario(Folders(binary, root))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
