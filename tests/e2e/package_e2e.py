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

from e2e_harness import Checks, sanitizer_environ

PROGRAM = "lib/nudgelet-companion/nudgelet-companion"

checks = Checks(show_passes=True)


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kwargs)


def check_tree(where, prefix):
    """The installed files under `prefix`; `where` names the installation in the checks."""
    program = prefix / PROGRAM
    checks.check(f"{where}: the program is executable", os.access(program, os.X_OK), str(program))
    link = prefix / "bin/nudgelet-companion"
    checks.check(f"{where}: bin/nudgelet-companion links to the program",
                 link.is_symlink() and link.resolve() == program.resolve(), str(link))
    checks.check(f"{where}: the assets folder", (prefix / "lib/nudgelet-companion/assets").is_dir())
    entry_path = prefix / "share/applications/nudgelet-companion.desktop"
    entry = entry_path.read_text() if entry_path.is_file() else ""
    for line in ("[Desktop Entry]", "Type=Application", "Name=Nudgelet Companion", "Exec=nudgelet-companion",
                 "Icon=nudgelet-companion"):
        checks.check(f"{where}: the desktop entry has {line}", line + "\n" in entry, repr(entry))
    icon = prefix / "share/icons/hicolor/scalable/apps/nudgelet-companion.svg"
    checks.check(f"{where}: the scalable icon", icon.is_file() and "<svg" in icon.read_text())


def cmake_install(build, root):
    prefix = root / "prefix"
    result = run(["cmake", "--install", str(build), "--prefix", str(prefix)])
    checks.require("cmake --install ends with status 0", result.returncode == 0, result.stdout + result.stderr)
    check_tree("cmake --install", prefix)


def debian_package(build, root):
    out = root / "package"
    result = run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(out)])
    checks.require("cpack -G DEB ends with status 0", result.returncode == 0, result.stdout + result.stderr)
    packages = list(out.glob("nudgelet-companion_*.deb"))
    checks.require("cpack makes one package", len(packages) == 1, str(list(out.iterdir())))
    deb = str(packages[0])

    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    for library in ("libqt6widgets6", "libssl3", "libnghttp2-14", "libsecret-1-0", "libx11-6", "libxtst6"):
        checks.check(f"the package depends on {library}", library in depends, depends)

    unpacked = root / "root"
    result = run(["dpkg", "-x", deb, str(unpacked)])
    checks.require("dpkg -x ends with status 0", result.returncode == 0, result.stderr)
    check_tree("the Debian package", unpacked / "usr")

    # The installed program prepares a fresh data folder and registers itself for start-up.
    home = root / "home"
    home.mkdir()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "APPDATA": str(root / "appdata"),
           "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"), "XDG_RUNTIME_DIR": str(root),
           "NO_COLOR": "1", **sanitizer_environ()}
    result = run([str(unpacked / "usr/bin/nudgelet-companion"), "--prepare-install-config"], env=env, cwd=root)
    checks.require("the packaged program's --prepare-install-config ends with status 0", result.returncode == 0,
                   result.stdout + result.stderr)
    checks.check("--prepare-install-config logs the prepared configuration",
                 "Nudgelet install config prepared" in result.stdout, result.stdout)
    checks.check("--prepare-install-config writes the configuration file",
                 (root / "appdata/Nudgelet Companion/nudgelet.config.json").is_file())
    autostart = home / ".config/autostart/nudgelet-companion.desktop"
    text = autostart.read_text() if autostart.is_file() else ""
    checks.check("the autostart entry starts the packaged program",
                 f'Exec="{(unpacked / "usr" / PROGRAM).resolve()}"\n' in text, repr(text))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    build = pathlib.Path(sys.argv[1]).resolve()
    missing = [t for t in ("cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return 77
    for name, scenario in (("cmake --install", cmake_install), ("the Debian package", debian_package)):
        with tempfile.TemporaryDirectory(prefix="nudgelet-package-e2e-") as tmp, checks.scenario(name):
            scenario(build, pathlib.Path(tmp))
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
