#!/usr/bin/env python3
"""The installed program: `cmake --install` into a throw-away prefix, then the Debian package
built by `cpack -G DEB`, unpacked with `dpkg -x` into a throw-away root: the files are there,
the package declares its library dependencies, and the installed program's
--prepare-install-config runs with a throw-away data folder and registers the installed
program for start-up.

usage: package_e2e.py <build folder>
Exit status 77 when cpack or dpkg is not installed.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = None
PROGRAM = "lib/nudgelet-companion/nudgelet-companion"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


class InstalledProgram(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="nudgelet-package-e2e-")
        self.root = pathlib.Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def check_tree(self, prefix):
        program = prefix / PROGRAM
        self.assertTrue(os.access(program, os.X_OK), program)
        link = prefix / "bin/nudgelet-companion"
        self.assertTrue(link.is_symlink())
        self.assertEqual(link.resolve(), program.resolve())
        self.assertTrue((prefix / "lib/nudgelet-companion/assets").is_dir())
        entry = (prefix / "share/applications/nudgelet-companion.desktop").read_text()
        for line in ("[Desktop Entry]", "Type=Application", "Name=Nudgelet Companion", "Exec=nudgelet-companion",
                     "Icon=nudgelet-companion"):
            self.assertIn(line + "\n", entry)
        icon = prefix / "share/icons/hicolor/scalable/apps/nudgelet-companion.svg"
        self.assertIn("<svg", icon.read_text())

    def test_cmake_install(self):
        prefix = self.root / "prefix"
        result = run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.check_tree(prefix)

    def test_debian_package(self):
        out = self.root / "package"
        result = run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(out)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        packages = list(out.glob("nudgelet-companion_*.deb"))
        self.assertEqual(len(packages), 1, list(out.iterdir()))
        deb = str(packages[0])

        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        for library in ("libqt6widgets6", "libssl3", "libnghttp2-14", "libsecret-1-0", "libx11-6", "libxtst6"):
            self.assertIn(library, depends)

        unpacked = self.root / "root"
        result = run(["dpkg", "-x", deb, str(unpacked)])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_tree(unpacked / "usr")

        # The installed program prepares a fresh data folder and registers itself for start-up.
        home = self.root / "home"
        home.mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "APPDATA": str(self.root / "appdata"),
               "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"), "XDG_RUNTIME_DIR": str(self.root),
               "NO_COLOR": "1"}
        result = run([str(unpacked / "usr/bin/nudgelet-companion"), "--prepare-install-config"], env=env,
                     cwd=self.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Nudgelet install config prepared", result.stdout)
        self.assertTrue((self.root / "appdata/Nudgelet Companion/nudgelet.config.json").is_file())
        autostart = (home / ".config/autostart/nudgelet-companion.desktop").read_text()
        self.assertIn(f'Exec="{(unpacked / "usr" / PROGRAM).resolve()}"\n', autostart)


if __name__ == "__main__":
    BUILD = pathlib.Path(sys.argv.pop(1)).resolve()
    missing = [t for t in ("cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        sys.exit(77)
    unittest.main(verbosity=2)
