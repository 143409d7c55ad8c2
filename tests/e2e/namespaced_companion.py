"""What the tests that run the real companion in a network namespace of their own share: making
the namespace (as root, or through a user namespace of the caller's own) and running the script
again inside it, and the companion there on an Xvfb of its own with a throw-away data folder."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from desktop_e2e import Failure

SKIP = 77
INSIDE = "NUDGELET_E2E_IN_NAMESPACE"


def main(script, usage, inside):
    """A script's main: `script <nudgelet-companion>` runs inside(exe) in a namespace of its own."""
    if len(sys.argv) != 2:
        print(usage)
        return 2
    exe = os.path.abspath(sys.argv[1])
    if os.environ.get(INSIDE) == "1":
        return inside(exe)
    return run_in_own_namespace(script, exe)


def run_in_own_namespace(script, exe):
    """Runs `script exe` again in a network namespace of its own; its exit status, or SKIP with the
    reason printed when the namespace cannot be made here or a tool is missing."""
    missing = [t for t in ("unshare", "ip", "Xvfb") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return SKIP
    for unshare in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        if subprocess.run([*unshare, "true"], capture_output=True).returncode == 0:
            env = dict(os.environ, **{INSIDE: "1"})
            return subprocess.run([*unshare, sys.executable, os.path.abspath(script), exe], env=env).returncode
    print("SKIP: making a network namespace (unshare -n) is not permitted here")
    return SKIP


class Companion:
    """The companion with `config` as its configuration file, on an Xvfb of its own, in a
    throw-away folder; stop() ends both. Its data folder is `folder`, its output `log_path`."""

    def __init__(self, exe, config, prefix):
        self.tmp = tempfile.TemporaryDirectory(prefix=prefix)
        work = pathlib.Path(self.tmp.name)
        self.log_path = work / "companion.log"
        self.process = None
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            with os.fdopen(read_end) as numbers:
                display = numbers.readline().strip()
            if not display:
                raise Failure("Xvfb did not start")
            appdata = work / "appdata"
            self.folder = appdata / "Nudgelet Companion"
            self.folder.mkdir(parents=True)
            (self.folder / "nudgelet.config.json").write_text(json.dumps(config, indent=2))
            env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
            env.update({"DISPLAY": f":{display}", "APPDATA": str(appdata), "HOME": str(work / "home"),
                        "XDG_CONFIG_HOME": str(work / "home/config"), "XDG_RUNTIME_DIR": str(work), "NO_COLOR": "1"})
            with open(self.log_path, "w") as out:
                self.process = subprocess.Popen([exe], cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
        except BaseException:
            self.stop()
            raise

    def ended(self):
        return self.process.poll() is not None

    def require_running(self):
        if self.ended():
            raise Failure(f"the companion ended with status {self.process.returncode}")

    def log_tail(self):
        return self.log_path.read_text()[-4000:] if self.log_path.exists() else ""

    def stop(self):
        for process in (self.process, self.xvfb):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        self.tmp.cleanup()
