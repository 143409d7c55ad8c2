#!/usr/bin/env python3
"""The companion's command line as a real process: --headless-server, a --config-path without a
value, and --prepare-install-config, each with throw-away APPDATA, HOME and XDG folders and no
desktop session (no display, no session bus)."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

BINARY = None

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (?P<level>[ A-Z]{5}) (?P<target>\S+): (?P<rest>.*)$")


class CompanionCli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="nudgelet-shell-e2e-")
        self.root = self.tmp.name
        self.appdata = os.path.join(self.root, "appdata")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)

    def tearDown(self):
        self.tmp.cleanup()

    def run_companion(self, *args, colour=False, binary=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "APPDATA": self.appdata,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": self.root,
            "COMPUTERNAME": "E2E-PC",
        }
        if not colour:
            env["NO_COLOR"] = "1"
        return subprocess.run([binary or BINARY, *args], cwd=self.work, env=env, capture_output=True, text=True,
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

    def test_config_path_through_a_regular_file_is_not_there(self):
        # Not there rather than unreadable: no defaults forced on, nothing logged; the file cannot
        # be written back, so the run ends with the save's error.
        with open(os.path.join(self.work, "blocker"), "w") as f:
            f.write("a file")
        result = self.run_companion("--config-path", os.path.join("blocker", "nudgelet.config.json"))
        self.assertEqual(result.returncode, 1)
        messages = [e[2] for e in self.events(result.stdout)]
        self.assertFalse([m for m in messages if "unreadable" in m], messages)
        self.assertFalse([m for m in messages if m.startswith("Nudgelet companion starting")], messages)
        self.assertTrue(result.stderr.startswith("Error: Os { code: 20, "), result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)

    def test_dangling_assets_link_in_the_working_directory_is_nothing_there(self):
        # The executable's own folder is used instead: the program gets past the assets and on to
        # the event loop, which fails here for want of a display.
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        binary = os.path.join(bin_dir, "nudgelet-companion")
        try:
            os.link(BINARY, binary)
        except OSError:
            shutil.copy2(BINARY, binary)
        os.symlink(os.path.join(self.root, "gone"), os.path.join(self.work, "assets"))
        self.write_loopback_config()
        result = self.run_companion(binary=binary)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        self.assertIn("event loop", result.stderr)
        self.assertTrue(os.path.isdir(os.path.join(bin_dir, "assets")))
        self.assertTrue(os.path.islink(os.path.join(self.work, "assets")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "gone")))

    def events(self, stdout):
        out = []
        for line in stdout.splitlines():
            m = LINE.match(line)
            self.assertIsNotNone(m, "not a log line: %r" % line)
            out.append((m.group("level").strip(), m.group("target"), m.group("rest")))
        return out

    def test_headless_server_exits_at_once_whatever_else_is_given(self):
        result = self.run_companion("--prepare-install-config", "--config-path", "x.json", "--headless-server")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(
            self.events(result.stdout),
            [("WARN", "nudgelet_companion",
              "Nudgelet pre-logon server mode is disabled; direct phone Wake-on-LAN remains available")])
        self.assertFalse(os.path.exists(self.appdata))
        self.assertFalse(os.path.exists(os.path.join(self.work, "x.json")))

    def test_config_path_without_value_fails_with_the_debug_line(self):
        result = self.run_companion("--config-path")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         'Error: Custom { kind: InvalidInput, error: "--config-path requires a path value" }\n')

    def test_prepare_install_config_writes_the_prepared_file(self):
        result = self.run_companion("--prepare-install-config")
        self.assertEqual(result.returncode, 0, result.stderr)
        path = os.path.join(self.appdata, "Nudgelet Companion", "nudgelet.config.json")
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
        self.assertTrue(config["launch_on_startup"])
        self.assertTrue(config["allow_remote_connections"])
        self.assertTrue(config["allow_discovery"])
        self.assertEqual(config["device_name"], "E2E-PC")
        events = self.events(result.stdout)
        prepared = [e for e in events if e[2].startswith("Nudgelet install config prepared ")]
        self.assertEqual(len(prepared), 1, events)
        self.assertEqual(prepared[0][0], "INFO")
        self.assertIn("path=" + path + " ", prepared[0][2])
        self.assertIn("remote_access=true discovery_enabled=true launch_on_startup=true", prepared[0][2])
        # The token never reaches the log.
        if config.get("api_token"):
            self.assertNotIn(config["api_token"], result.stdout)
        self.assertNotIn("Nudgelet companion starting", result.stdout)

    def test_colour_codes_unless_no_color_is_non_empty(self):
        result = self.run_companion("--headless-server", colour=True)
        self.assertEqual(result.returncode, 0)
        self.assertIn("\x1b[", result.stdout)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
