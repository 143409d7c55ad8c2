#!/usr/bin/env python3
"""The real companion while its configuration file is replaced, as it runs, by things that are not
a small regular file.

A FIFO with no writer: read at once as an unreadable file (the open does not wait), so the
configuration goes back to the defaults with remote access on and is written back as a regular
file; the server restarts on the default ports and answers there. A 64 GiB sparse file: corrupt,
never read whole (resident memory stays flat), and the companion goes on answering. SIGTERM then
ends it within 10 s with exit status 0.

The defaults listen on all addresses at the fixed default ports, so the test makes a network
namespace of its own (unshare -n), where those ports are private to it and nothing leaves
loopback.

usage: hostile_data_e2e.py <nudgelet-companion>
Exit status 77 when the namespace cannot be made here (no permission) or a tool is missing.
"""

import json
import os
import pathlib
import signal
import stat
import subprocess
import sys
import tempfile

from e2e_harness import Checks, http1_request, main_in_network_namespace, program_environ, start_xvfb, wait_until

INSIDE = "NUDGELET_HOSTILE_DATA_NAMESPACE"
DEFAULT_TLS_PORT = 7778
SPARSE_SIZE = 64 << 30
MEMORY_GROWTH_BOUND_KIB = 64 * 1024
PATIENCE = 20.0


def answers(port):
    return http1_request(port, True, "GET", "/v1/health")[0] == 200


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def inside(exe):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="nudgelet-hostile-e2e-") as tmp:
        work = pathlib.Path(tmp)
        xvfb, display = start_xvfb()
        companion = None
        log_path = work / "companion.log"
        try:
            if not display:
                checks.check("Xvfb starts", False)
                return checks.finish()
            folder = work / "appdata" / "Nudgelet Companion"
            folder.mkdir(parents=True)
            config_path = folder / "nudgelet.config.json"
            port = 17777
            config = {"bind_address": f"127.0.0.1:{port}", "tls_port": port + 1, "allow_insecure_http": False,
                      "discovery_port": port + 2, "device_name": "Hostile", "launch_on_startup": False,
                      "allow_remote_connections": False, "allow_discovery": False}
            config_path.write_text(json.dumps(config, indent=2))
            env = program_environ()
            env.update({"DISPLAY": f":{display}", "APPDATA": str(work / "appdata"), "HOME": str(work / "home"),
                        "XDG_CONFIG_HOME": str(work / "home/config"), "XDG_RUNTIME_DIR": str(work), "NO_COLOR": "1"})
            with open(log_path, "w") as out:
                companion = subprocess.Popen([exe], cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)

            def log_has(text):
                return text in log_path.read_text()

            started = wait_until(lambda: answers(port + 1) or companion.poll() is not None, timeout=PATIENCE)
            checks.check("the companion answers on its configured port", started and companion.poll() is None,
                         log_path.read_text()[-2000:])
            if not checks.failed:
                config_path.unlink()
                os.mkfifo(config_path, 0o600)
                checks.check("a FIFO at the configuration's path is read as an unreadable file",
                             wait_until(lambda: log_has("Nudgelet config file is unreadable; resetting to defaults"),
                                        timeout=PATIENCE),
                             log_path.read_text()[-2000:])
                checks.check("the FIFO is replaced by the defaults in a regular file",
                             wait_until(lambda: is_regular(config_path), timeout=PATIENCE))
                checks.check("the companion answers on the default port after the reset",
                             wait_until(lambda: answers(DEFAULT_TLS_PORT), timeout=PATIENCE),
                             log_path.read_text()[-2000:])

                before = rss_kib(companion.pid)
                sparse = folder / "sparse.tmp"
                with open(sparse, "wb") as f:
                    f.truncate(SPARSE_SIZE)
                os.replace(sparse, config_path)
                checks.check("a 64 GiB sparse configuration is corrupt",
                             wait_until(lambda: log_has("Nudgelet config file is corrupt; resetting to defaults"),
                                        timeout=PATIENCE),
                             log_path.read_text()[-2000:])
                checks.check("the error names the size limit", log_has("file is larger than 1048576 bytes"))
                after = rss_kib(companion.pid)
                checks.plain_build_limit("the sparse file is not read into memory",
                                         before is not None and after is not None
                                         and after - before < MEMORY_GROWTH_BOUND_KIB,
                                         f"resident {before} KiB before, {after} KiB after")
                checks.check("the companion still answers after the sparse file", answers(DEFAULT_TLS_PORT))

            if companion.poll() is None:
                companion.send_signal(signal.SIGTERM)
                try:
                    code = companion.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    code = "still running"
                checks.check("SIGTERM ends the companion within 10 s with status 0", code == 0, f"({code})")
        finally:
            for process in (companion, xvfb):
                if process and process.poll() is None:
                    process.kill()
                    process.wait()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main_in_network_namespace(__file__, __doc__, inside, INSIDE))
