#!/usr/bin/env python3
"""The Windows installer under Wine, in a prefix of its own on an X server of its own: a silent
per-user install (the program, its uninstaller, the Start menu shortcut, the Uninstall key, the
prepared configuration and the Run value; installer, uninstaller and the Uninstall key's icon all
the program's own), the installed program started as its shortcut starts it, both installer and
the Uninstall key's quiet uninstall command refusing while it runs (exit status 3), then that
command again once it has stopped, which ends with status 0 when it has left nothing behind but
the user's data folder.

usage: installer_e2e.py <setup.exe> <nudgelet-companion.exe it holds> <prefix>
Prints "N passed, N failed" at the end; exit status 77 when Wine or Xvfb is not installed.
"""

import json
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pe_resources
from desktop_e2e import Desktop
from e2e_harness import Checks, Failure, Wine, accepts, free_port, free_ports, http1_request, wait_for

SKIP = 77
PRODUCT = "Nudgelet Companion"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall" + "\\" + PRODUCT
REFUSED_WHILE_RUNNING = 3  # the installers' exit status when the program is running

checks = Checks()
check = checks.check


def profile_files(wine):
    """Every file and folder of the prefix user's profile, but its temporary folder (where the
    uninstaller's own file goes when it runs in place, as NSIS's copy of it would)."""
    root = wine.user_folder()
    temporary = [root / "Temp", root / "AppData" / "Local" / "Temp"]
    return {p.relative_to(root) for p in root.rglob("*")
            if not any(t == p or t in p.parents for t in temporary)}


def registry_mentions(wine, folder):
    """The keys of HKCU whose names or values name the product."""
    export = folder / "hkcu.reg"
    wine.reg("export", "HKCU", Wine.windows_path(export), "/y")
    key, found = None, set()
    for line in export.read_text(encoding="utf-16").splitlines():
        if line.startswith("["):
            key = line
        if "nudgelet" in line.lower():
            found.add(key)
    return found


def shortcut_target(link):
    """The program path a .lnk file holds (its link information's local path, in ANSI or UTF-16)."""
    data = link.read_bytes()
    for text in (data.decode("latin-1"), data.decode("utf-16-le", errors="replace")):
        found = re.findall(r"C:\\[^\x00]*?nudgelet-companion\.exe", text)
        if found:
            return min(found, key=len)
    return None


def icon_images(exe):
    """{width: image bytes} of the executable's icon group (one group), or None without one."""
    groups = pe_resources.icon_groups(pe_resources.resources(pathlib.Path(exe).read_bytes()))
    return {w: image for w, _, _, image in next(iter(groups.values()))} if len(groups) == 1 else None


def run_registered(wine, command):
    """Runs a command line as the registry holds it: the quoted program, then the rest word by word,
    which Wine joins back with blanks into the same command line. Its exit status."""
    program, rest = re.fullmatch(r'"([^"]+)"(.*)', command).groups()
    result = subprocess.run([Wine.LOADER, program, *rest.split()], env=wine.env, capture_output=True, timeout=120)
    return result.returncode


def run_installed(desktop, program, appdata_folder, log_path):
    """Starts the installed program in its own folder, as its shortcut does, on loopback ports."""
    config_path = appdata_folder / "nudgelet.config.json"
    config = json.loads(config_path.read_text())
    bind_port, tls_port = free_ports(2)
    # Remote access stays on, as prepared, but on loopback; discovery would listen on every address.
    config.update(bind_address=f"127.0.0.1:{bind_port}", tls_port=tls_port,
                  discovery_port=free_port(socket.SOCK_DGRAM), allow_discovery=False)
    config_path.write_text(json.dumps(config, indent=2))
    with open(log_path, "w") as out:
        process = subprocess.Popen([Wine.LOADER, str(program)], cwd=program.parent, env=desktop.env, stdout=out,
                                   stderr=subprocess.STDOUT)
    return process, tls_port


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    setup, exe = (pathlib.Path(a).resolve() for a in sys.argv[1:3])
    if not Wine.available() or shutil.which("Xvfb") is None:
        print("SKIP: wine64 or Xvfb is not installed")
        return SKIP
    wine = Wine(sys.argv[3])
    wine.boot()
    with tempfile.TemporaryDirectory(prefix="nudgelet-installer-e2e-") as tmp:
        desktop = Desktop(pathlib.Path(tmp))
        desktop.env = wine.desktop_env(desktop.env)
        wine.env["DISPLAY"] = desktop.display
        try:
            scenario(wine, desktop, setup, exe, pathlib.Path(tmp) / "installed-program.log")
        except Failure as failure:
            checks.stopped(failure)
        except (subprocess.TimeoutExpired, OSError, ValueError) as e:
            check("the scenario ran to its end", False, repr(e))
        finally:
            wine.stop()
            desktop.close()
    return checks.finish()


def scenario(wine, desktop, setup, exe, log_path):
    before = profile_files(wine)
    started = time.monotonic()
    result = subprocess.run([Wine.LOADER, str(setup), "/S"], env=wine.env, capture_output=True, timeout=120)
    check("silent install ends with status 0", result.returncode == 0, str(result.returncode))
    print(f"install took {time.monotonic() - started:.1f} s", flush=True)

    install_dir = wine.user_folder("AppData", "Local", "Programs", PRODUCT)
    program = install_dir / "nudgelet-companion.exe"
    check("the program is installed per user", program.is_file() and program.read_bytes() == exe.read_bytes())
    check("the uninstaller is installed", (install_dir / "Uninstall.exe").is_file())
    link = wine.user_folder("AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", PRODUCT + ".lnk")
    windows_program = "C:\\" + str(program.relative_to(wine.prefix / "drive_c")).replace("/", "\\")
    check("the Start menu shortcut starts the program", link.is_file() and shortcut_target(link) == windows_program,
          str(shortcut_target(link) if link.is_file() else None))
    check("the Uninstall key names the product", wine.reg_value(UNINSTALL_KEY, "DisplayName") == PRODUCT)
    windows_dir = windows_program[:-len("\\nudgelet-companion.exe")]
    quiet = wine.reg_value(UNINSTALL_KEY, "QuietUninstallString")
    # In place (_?=, last and unquoted), so that the command's exit status is the uninstall's.
    check("the Uninstall key has the silent uninstall command, run in place",
          quiet == f'"{windows_dir}\\Uninstall.exe" /S _?={windows_dir}', str(quiet))
    program_icon = icon_images(exe)
    check("the program has its icon", bool(program_icon))
    check("the Uninstall key shows the program's icon",
          wine.reg_value(UNINSTALL_KEY, "DisplayIcon") == windows_program, str(wine.reg_value(UNINSTALL_KEY, "DisplayIcon")))
    check("the installer shows the program's icon", icon_images(setup) == program_icon)
    check("the uninstaller shows the program's icon", icon_images(install_dir / "Uninstall.exe") == program_icon)
    check("the Run value starts the installed program at sign-in",
          wine.reg_value(RUN_KEY, PRODUCT) == f'"{windows_program}"', str(wine.reg_value(RUN_KEY, PRODUCT)))
    data_folder = wine.user_folder("AppData", "Roaming", PRODUCT)
    config = json.loads((data_folder / "nudgelet.config.json").read_text())
    check("the prepared configuration is in the data folder",
          config["launch_on_startup"] and config["allow_remote_connections"] and config["allow_discovery"], str(config))

    process, tls_port = run_installed(desktop, program, data_folder, log_path)
    try:
        wait_for(lambda: accepts(tls_port) or process.poll() is not None, "the installed program's listener", 30)
        check("the installed program serves HTTPS", http1_request(tls_port, True, "GET", "/v1/health")[0] == 200,
              log_path.read_text()[-800:])
        check("the installed program has its assets folder beside it", (install_dir / "assets").is_dir())
        # Both installers refuse to replace or remove the file of a running program.
        result = subprocess.run([Wine.LOADER, str(setup), "/S"], env=wine.env, capture_output=True, timeout=120)
        check("install refused while the program runs", result.returncode == REFUSED_WHILE_RUNNING,
              str(result.returncode))
        status = run_registered(wine, quiet)
        check("the quiet uninstall command ends with status 3 while the program runs and removes nothing",
              status == REFUSED_WHILE_RUNNING and program.is_file() and (install_dir / "Uninstall.exe").is_file()
              and wine.reg_value(UNINSTALL_KEY, "DisplayName") == PRODUCT, str(status))
    finally:
        subprocess.run([Wine.LOADER, "taskkill", "/F", "/IM", "nudgelet-companion.exe"], env=wine.env,
                       capture_output=True, timeout=60)
        process.wait(timeout=30)

    # The quiet uninstall command once more: it ends when the uninstall has, with its outcome. Its
    # own file, in use until then, and the folder go a moment later.
    started = time.monotonic()
    status = run_registered(wine, quiet)
    print(f"uninstall took {time.monotonic() - started:.1f} s", flush=True)
    check("the quiet uninstall command ends with status 0 once the program is removed",
          status == 0 and not program.exists() and wine.reg_value(UNINSTALL_KEY, "DisplayName") is None, str(status))
    try:
        wait_for(lambda: not install_dir.exists(), "the installation folder to go", 30)
    except Failure:
        pass
    check("the uninstaller's file and the installation folder follow", not install_dir.exists(),
          str(sorted(map(str, install_dir.iterdir())) if install_dir.is_dir() else ""))
    check("the shortcut is removed", not link.exists())
    check("the Run value is removed", wine.reg_value(RUN_KEY, PRODUCT) is None)
    left = {p for p in profile_files(wine) - before if p.parts[:3] != ("AppData", "Roaming", PRODUCT)}
    check("no file is left but the user's data folder", not left, str(sorted(map(str, left))))
    # Software\Wine is Wine's own: its mirror of the Start menu, and its credential store, where the
    # pairing token stays with the data folder.
    keys = {k for k in registry_mentions(wine, log_path.parent) if "\\Software\\Wine\\" not in k}
    check("no registry key or value is left that names the program", not keys, str(sorted(keys)))
    check("the user's data folder is kept", (data_folder / "nudgelet.config.json").is_file())


if __name__ == "__main__":
    sys.exit(main())
