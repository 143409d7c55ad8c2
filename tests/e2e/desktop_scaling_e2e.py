#!/usr/bin/env python3
"""The pairing popup's place at fractional display scaling, measured on the X server in device
pixels: for each row of the table the companion runs on a desktop of its own (Xvfb, trayer) with
the toolkit's scale factor set, "QR Code" is chosen from the tray menu, and the popup must keep
exactly 8 pixels from the screen's edge and 12 pixels from the icon.

usage: desktop_scaling_e2e.py <nudgelet-companion> <artefacts folder>
Exit status 77 when a tool it needs is not installed.
"""

import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as desktop_harness  # noqa: E402
from desktop_e2e import write_config  # noqa: E402
from e2e_harness import Checks, Failure, free_port, free_ports, log, wait_for  # noqa: E402

POPUP = (280, 336)  # logical pixels
MARGIN, GAP = 8, 12

# scale factor, tray edge, screen size (1366 / 1.5 is no whole number of logical pixels)
CASES = [("1.25", "bottom", (1280, 800)), ("1.5", "bottom", (1280, 800)), ("2", "bottom", (1280, 800)),
         ("1.25", "top", (1280, 800)), ("1.5", "bottom", (1366, 768))]


def icon_rect(desktop):
    """(x, y, width, height) of the docked icon's window in root coordinates."""
    for depth, _, name, cls, width, height, _, _, x, y in desktop.windows():
        if depth > 5 and name == "nudgelet-companion" and cls == "nudgelet-companion" and width > 1:
            return x, y, width, height
    return None


def measure(exe, work, scale, edge, screen):
    desktop = desktop_harness.Desktop(work, screen)
    try:
        desktop.start_tray_host(edge)
        appdata = work / "appdata"
        write_config(appdata, *free_ports(2), free_port(socket.SOCK_DGRAM))
        (work / "assets").mkdir()
        desktop.env.update({"APPDATA": str(appdata), "HOME": str(work / "home"),
                            "XDG_CONFIG_HOME": str(work / "home/config"), "QT_SCALE_FACTOR": scale})
        companion_log = work / "companion.log"
        with open(companion_log, "w") as out:
            desktop.start([exe], cwd=work, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: "Nudgelet tray icon ready" in companion_log.read_text(), "the tray icon")
        except Failure as failure:
            raise Failure(failure.name, f"{failure.detail}; the companion's output: {companion_log.read_text()[-1500:]}")
        icon = wait_for(lambda: icon_rect(desktop), "the icon docked in the tray")
        desktop.open_tray_menu((icon[0] + icon[2] // 2, icon[1] + icon[3] // 2), desktop_harness.Linux())
        desktop.keys("Down", "Down", "Return")  # "Connected Devices", "QR Code"
        popup = wait_for(lambda: desktop.top_level_windows(title="Nudgelet Pairing"), "the pairing popup")[0]
        return icon, popup[1:]
    finally:
        desktop.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    missing = [t for t in ["Xvfb", "trayer", "xdotool", "xwininfo"] if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return 77
    artefacts = pathlib.Path(sys.argv[2])
    shutil.rmtree(artefacts, ignore_errors=True)
    artefacts.mkdir(parents=True)
    checks = Checks(show_passes=True)
    for scale, edge, screen in CASES:
        case = f"{scale}, tray at the {edge}, screen {screen[0]}x{screen[1]}"
        with tempfile.TemporaryDirectory(prefix="nudgelet-scaling-e2e-") as tmp, checks.scenario(case):
            icon, (x, y, width, height) = measure(exe, pathlib.Path(tmp), scale, edge, screen)
            shutil.copy(pathlib.Path(tmp) / "companion.log",
                        artefacts / f"companion-{scale}-{edge}-{screen[0]}x{screen[1]}.log")
            factor = float(scale)
            log(f"scale {scale}, tray at the {edge}, screen {screen}: icon {icon}, popup {(x, y, width, height)}")
            checks.check(f"{case}: the popup is {POPUP[0]} x {POPUP[1]} logical pixels",
                         (width, height) == (round(POPUP[0] * factor), round(POPUP[1] * factor)),
                         f"({width} x {height})")
            checks.check(f"{case}: {MARGIN} pixels from the right edge", screen[0] - (x + width) == MARGIN,
                         f"({screen[0] - (x + width)})")
            if edge == "bottom":
                checks.check(f"{case}: {GAP} pixels above the icon", icon[1] - (y + height) == GAP,
                             f"({icon[1] - (y + height)})")
            else:
                checks.check(f"{case}: {GAP} pixels below the icon", y - (icon[1] + icon[3]) == GAP,
                             f"({y - (icon[1] + icon[3])})")
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
