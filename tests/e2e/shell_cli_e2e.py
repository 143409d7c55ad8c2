#!/usr/bin/env python3
"""The companion's command line as a real process: --headless-server, a --config-path without a
value, and --prepare-install-config, each with throw-away APPDATA, HOME and XDG folders and no
desktop session (no display, no session bus)."""

import json
import os
import re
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

    def run_companion(self, *args, colour=False):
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
        return subprocess.run([BINARY, *args], cwd=self.work, env=env, capture_output=True, text=True, timeout=60)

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
