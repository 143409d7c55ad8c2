"""What the tests that run the real companion in a network namespace of their own share: making
the namespace (as root, or through a user namespace of the caller's own) and running the script
again inside it, and the companion there on an Xvfb of its own with a throw-away data folder."""

import contextlib
import json
import os
import pathlib
import subprocess
import tempfile

from e2e_harness import Failure, log, main_in_network_namespace, program_environ, start_xvfb

INSIDE = "NUDGELET_E2E_IN_NAMESPACE"


def main(script, usage, inside):
    """A script's main: `script <nudgelet-companion>` runs inside(exe) in a namespace of its own."""
    return main_in_network_namespace(script, usage, inside, INSIDE)


@contextlib.contextmanager
def checked_companion(exe, config, prefix, checks):
    """The Companion for a script's checks: a Failure inside ends them as stopped, and the
    companion is stopped after them (its output shown when a check failed)."""
    companion = None
    try:
        companion = Companion(exe, config, prefix)
        yield companion
    except Failure as failure:
        checks.stopped(failure)
    finally:
        if companion:
            companion.stop_after(checks)


class Companion:
    """The companion with `config` as its configuration file, on an Xvfb of its own, in a
    throw-away folder; stop() ends both. Its data folder is `folder`, its output `log_path`."""

    def __init__(self, exe, config, prefix):
        self.tmp = tempfile.TemporaryDirectory(prefix=prefix)
        work = pathlib.Path(self.tmp.name)
        self.log_path = work / "companion.log"
        self.process = None
        self.xvfb, display = start_xvfb()
        try:
            if not display:
                raise Failure("starting Xvfb", "it gave no display number")
            appdata = work / "appdata"
            self.folder = appdata / "Nudgelet Companion"
            self.folder.mkdir(parents=True)
            (self.folder / "nudgelet.config.json").write_text(json.dumps(config, indent=2))
            env = program_environ()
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
            raise Failure("the companion runs", f"it ended with status {self.process.returncode}")

    def log_tail(self):
        return self.log_path.read_text()[-4000:] if self.log_path.exists() else ""

    def stop_after(self, checks):
        """stop(), with the tail of the companion's output shown first when a check failed."""
        if checks.failed:
            log(self.log_tail())
        self.stop()

    def stop(self):
        for process in (self.process, self.xvfb):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        self.tmp.cleanup()
