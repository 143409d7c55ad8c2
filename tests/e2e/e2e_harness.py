"""What the black-box scripts share: a companion server run (the e2e server executable) on
ephemeral loopback ports with a throw-away APPDATA, its TLS identity, and small client helpers
(TLS contexts that trust it, HTTP/2 connections, raw HTTP/1.1). Set SERVER to the executable's
path before starting one; set WINE to a Wine prefix (Wine below) to run a Windows executable."""

import base64
import contextlib
import hashlib
import json
import os
import pathlib
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events

SERVER = None  # path of the nudgelet_fake_platform_server executable
WINE = None  # a Wine prefix that runs SERVER, when it is a Windows executable
TOKEN = "e2e-token-0123456789"
PATIENCE = 10.0
# Set when the test runs under sanitizer_reports.py, in a sanitizer build: its runtime keeps freed
# memory in quarantine and maps shadow memory, so a limit that it inflates (resident memory) is
# asserted in the plain build only (Checks.plain_build_limit).
SANITIZED = os.environ.get("NUDGELET_E2E_SANITIZER_BUILD") == "1"
# What tells a sanitizer's runtime where its reports go (sanitizer_reports.py sets them).
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def log(text):
    print(text, flush=True)


class Failure(Exception):
    """A step that the scenario cannot go on after. `name` names the step: the check that failed,
    or what was waited for; `detail` says what was seen."""

    def __init__(self, name, detail=""):
        super().__init__(f"{name}: {detail}" if detail else name)
        self.name = name
        self.detail = detail
        self.counted = False  # a check that Checks has already counted as failed


class Checks:
    """Named checks; the summary line is the one the test runners read. A check the scenario
    cannot go on without is required (require); a Failure that ends a scenario is counted under
    its own name (scenario)."""

    def __init__(self, show_passes=False):
        self.passed = 0
        self.failed = []
        self.show_passes = show_passes  # "ok: <name>" for each passed check, for long scenarios

    def check(self, name, condition, detail=""):
        """Counts the check; its outcome (true when it passed)."""
        if condition:
            self.passed += 1
            if self.show_passes:
                log(f"ok: {name} {detail}".rstrip())
        else:
            self.failed.append(name)
            log(f"FAIL: {name} {detail}".rstrip())
        return bool(condition)

    def plain_build_limit(self, name, condition, detail=""):
        """check() of a limit that a sanitizer inflates (resident memory): in a sanitizer build the
        figure is shown and not counted."""
        if SANITIZED:
            log(f"not asserted under the sanitizers: {name} {detail}".rstrip())
            return True
        return self.check(name, condition, detail)

    def require(self, name, condition, detail=""):
        """A check that ends the scenario (a Failure) when it fails."""
        if not self.check(name, condition, detail):
            failure = Failure(name, detail)
            failure.counted = True
            raise failure

    def stopped(self, failure, scenario=None):
        """Counts the Failure that ended a scenario as a failed check of its name, after the
        scenario's name when given (once)."""
        if not failure.counted:
            self.check(f"{scenario}: {failure.name}" if scenario else failure.name, False, failure.detail)
            failure.counted = True

    @contextlib.contextmanager
    def scenario(self, name):
        """A scenario whose first Failure ends it and is counted; the checks after it go on."""
        try:
            yield
        except Failure as failure:
            self.stopped(failure, name)
            log(f"scenario stopped: {name}")

    def finish(self):
        print(f"{self.passed} passed, {len(self.failed)} failed", flush=True)
        return 1 if self.failed else 0


# Where the programs the tests start look for a session bus: a socket that is not there. The
# machine's own bus is never theirs (the DBUS_ variables are left out), and without an address
# libdbus and GLib would fork a dbus-launch to start one; a child forked from a program of many
# threads can hang in malloc under AddressSanitizer, whose allocator has no fork handlers.
NO_SESSION_BUS = "unix:path=/nonexistent/nudgelet-e2e-session-bus"


def program_environ(keep_display=True):
    """This process's environment for a program a test starts: no session bus, and no DISPLAY
    unless kept."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_") and (keep_display or k != "DISPLAY")}
    env["DBUS_SESSION_BUS_ADDRESS"] = NO_SESSION_BUS
    return env


def sanitizer_environ():
    """The sanitizer options of this process's environment, for a program started with an
    environment of a test's own: its reports then go where sanitizer_reports.py reads them."""
    return {k: os.environ[k] for k in SANITIZER_VARIABLES if k in os.environ}


def wait_until(probe, timeout=15.0, interval=0.1):
    """Calls probe until it returns something true; that value, or after `timeout` seconds the
    last one (false). For a check of what a program logs or writes after a state that the test
    has seen: the program may write it a moment after that state."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def wait_for(probe, what, timeout=15.0, interval=0.1):
    """Calls probe until it returns something true; that value, or after `timeout` seconds a
    Failure named "waiting for <what>"."""
    value = wait_until(probe, timeout, interval)
    if not value:
        raise Failure(f"waiting for {what}", f"timed out after {timeout:g} s")
    return value


def main_in_network_namespace(script, usage, inside, marker):
    """The main of a script `script` whose test, inside(exe), runs in a network namespace of its
    own (unshare -n) with Xvfb: the script runs again there with `marker` set in its environment.
    Exit status 77 (skip) when a tool is missing or no namespace can be made here. Root makes the
    namespace directly; anyone else through a user namespace of their own."""
    if len(sys.argv) != 2:
        print(usage)
        return 2
    exe = os.path.abspath(sys.argv[1])
    if os.environ.get(marker) == "1":
        return inside(exe)
    missing = [t for t in ("unshare", "ip", "Xvfb") if shutil.which(t) is None]
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)}")
        return 77
    for unshare in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        if subprocess.run([*unshare, "true"], capture_output=True).returncode == 0:
            env = dict(os.environ, **{marker: "1"})
            return subprocess.run([*unshare, sys.executable, os.path.abspath(script), exe], env=env).returncode
    print("SKIP: making a network namespace (unshare -n) is not permitted here")
    return 77


def start_xvfb(screen=(640, 480)):
    """An Xvfb on a display number it picks itself: (process, display number), the number empty
    when it did not start. -noreset: by default the server resets when its last client leaves, and
    a client that connects during that reset is refused ("cannot open display"), as a tray host
    starting while a test's xwininfo disconnects was on a loaded machine."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{screen[0]}x{screen[1]}x24",
                             "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        return xvfb, numbers.readline().strip()


def outgoing_port_range():
    """The ports the kernel hands out to outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port that nothing has bound, taken below the range of outgoing connections: a
    server that starts slowly (under Wine, a second or so) would otherwise now and then lose its
    port to some client's connection on this busy machine."""
    low, _ = outgoing_port_range()
    for _ in range(100):
        port = random.randrange(min(20000, low // 2), low)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(count, kind=socket.SOCK_STREAM):
    """`count` different free ports, in increasing order."""
    ports = set()
    while len(ports) < count:
        ports.add(free_port(kind))
    return sorted(ports)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Wine:
    """A Wine prefix of one test run's own, and how to run Windows programs in it (wine64 only:
    there is no 32-bit Wine here). Programs see Unix paths through the drive Z:. Wine replaces a
    Unix APPDATA with its own, so a program that needs another one is started through cmd, which
    sets it. The single-instance mutex and the windows live per wineserver: runs side by side
    take prefixes of their own."""

    LOADER = "/usr/lib/wine/wine64"
    WINESERVER = "/usr/lib/wine/wineserver"

    # Wine links the prefix's Documents, Desktop and the like to the Unix HOME and mirrors Start
    # menu shortcuts and file types into it: it gets a HOME of its own beside the prefix, and no
    # menu builder.
    ENV = dict(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", NO_COLOR="1")

    def __init__(self, prefix, display=None):
        self.prefix = pathlib.Path(prefix).resolve()
        self.home = self.prefix.with_name(self.prefix.name + ".home")
        self.env = program_environ(keep_display=False)
        self.env.update(self.ENV, WINEPREFIX=str(self.prefix), HOME=str(self.home))
        if display:
            self.env["DISPLAY"] = display

    def desktop_env(self, env):
        """env (a desktop's) with what runs programs in this prefix."""
        return dict(env, **self.ENV, WINEPREFIX=str(self.prefix), HOME=str(self.home))

    @staticmethod
    def available():
        return os.access(Wine.LOADER, os.X_OK)

    def boot(self):
        """Makes the prefix unless it is there (about 10 s). Windows are left unmanaged: without a
        window manager each closing captioned window otherwise costs seconds."""
        if (self.prefix / "system.reg").exists():
            return
        self.prefix.mkdir(parents=True, exist_ok=True)
        self.home.mkdir(parents=True, exist_ok=True)
        subprocess.run([self.LOADER, "wineboot", "--init"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
        self.reg("add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f")
        self.wait()

    def wait(self, timeout=120):
        """Until every program of the prefix has ended (and its wineserver with them)."""
        subprocess.run([self.WINESERVER, "-w"], env=self.env, timeout=timeout)

    def stop(self):
        """Ends every program of the prefix."""
        subprocess.run([self.WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL, timeout=60)

    @staticmethod
    def windows_path(path):
        return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")

    def unix_path(self, path):
        """The Unix path of a Windows path on C: or Z:."""
        drive, rest = path[:2].upper(), path[2:].replace("\\", "/")
        if drive == "Z:":
            return pathlib.Path(rest)
        if drive == "C:":
            return self.prefix / "drive_c" / rest.lstrip("/")
        raise ValueError(f"not a path on C: or Z: {path}")

    def user_folder(self, *parts):
        """A folder of the prefix's user profile (C:\\users\\<user>\\...)."""
        users = [p for p in (self.prefix / "drive_c" / "users").iterdir() if p.name != "Public"]
        return users[0].joinpath(*parts)

    def command(self, exe, *args, appdata=None):
        """The command line that runs the Windows program exe (a Unix path) with args, with APPDATA
        set to the Unix folder appdata when it is given."""
        if appdata is None:
            return [self.LOADER, str(exe), *args]
        value = self.windows_path(appdata)
        for text in (value, *args):
            if any(c in text for c in '&|<>^%"') or (text is value and " " in text):
                raise ValueError(f"not safe to pass through cmd: {text!r}")
        # cmd /c set APPDATA=Z:\...&& "Z:\...\program.exe" args: the child keeps cmd's standard
        # handles, and cmd ends with its exit status.
        return [self.LOADER, "cmd", "/c", "set", f"APPDATA={value}&&", self.windows_path(exe), *args]

    def run(self, exe, *args, appdata=None, timeout=60, **kwargs):
        return subprocess.run(self.command(exe, *args, appdata=appdata), env=self.env, capture_output=True,
                              text=True, timeout=timeout, **kwargs)

    def reg(self, *args):
        return subprocess.run([self.LOADER, "reg", *args], env=self.env, capture_output=True, text=True, timeout=60)

    def reg_value(self, key, name):
        """The data of a registry value as reg prints it, or None when it is not there."""
        result = self.reg("query", key, "/v", name)
        for line in result.stdout.splitlines():
            fields = line.strip().split("    ")
            if len(fields) >= 3 and fields[0] == name:
                return fields[2] if len(fields) == 3 else "    ".join(fields[2:])
            if len(fields) == 2 and fields[0] == name:
                return ""
        return None


class Server:
    """One server run; stop() closes its standard input, which is its stop signal."""

    def __init__(self, *args, tls_port=None, http_port=None, discovery_port=None, env=None):
        """`env`: further environment variables of the server process."""
        self.dir = tempfile.TemporaryDirectory(prefix="nudgelet-e2e-")
        self.tls_port = tls_port or free_port()
        self.http_port = http_port
        argv = ["--tls-port", str(self.tls_port), *args]
        if http_port:
            argv += ["--http-port", str(http_port)]
        if discovery_port:
            argv += ["--discovery-port", str(discovery_port)]
        if WINE:
            argv, env = WINE.command(SERVER, *argv, appdata=self.dir.name), WINE.env
        else:
            argv, env = [SERVER, *argv], dict(os.environ, APPDATA=self.dir.name, NO_COLOR="1", **(env or {}))
        self.log_path = os.path.join(self.dir.name, "server.log")
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     env=env)
        deadline = time.monotonic() + PATIENCE
        while not accepts(self.tls_port) or (http_port and not accepts(http_port)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise Failure("the server starts", self.log())
            time.sleep(0.02)
        with open(os.path.join(self.dir.name, "Nudgelet Companion", "nudgelet.tls.json")) as f:
            identity = json.load(f)
        self.cert_path = os.path.join(self.dir.name, "cert.pem")
        with open(self.cert_path, "w") as f:
            f.write(identity["certificate_pem"])
        der = ssl.PEM_cert_to_DER_cert(identity["certificate_pem"].replace("\r\n", "\n"))
        self.fingerprint = hashlib.sha256(der).hexdigest()
        public_key = subprocess.run(
            "openssl x509 -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary",
            shell=True, input=identity["certificate_pem"].encode(), capture_output=True).stdout
        self.pin = "sha256//" + base64.b64encode(public_key).decode()  # for curl --pinnedpubkey

    def log(self):
        self.log_file.flush()
        with open(self.log_path) as f:
            return f.read()

    def wait_for_log(self, text, limit=PATIENCE):
        """The log once it holds `text`, or as it is when `limit` runs out or the server ends."""
        deadline = time.monotonic() + limit
        while text not in self.log() and self.alive() and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.log()

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        """Resident memory of the server process, in KiB (None under Wine, where the process
        started is cmd)."""
        if WINE:
            return None
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def socket_fds(self):
        """Open sockets of the server process (None under Wine, whose wineserver holds them)."""
        if WINE:
            return None
        fd_dir = f"/proc/{self.proc.pid}/fd"
        count = 0
        for name in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, name)).startswith("socket:"):
                    count += 1
            except OSError:
                pass
        return count

    def stop(self):
        """Closes standard input (the stop signal); returns (exit code, seconds taken)."""
        started = time.monotonic()
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = "hung"
        return code, time.monotonic() - started


def tls_context(alpn=("h2", "http/1.1")):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(list(alpn))
    return ctx


def connect(port, tls, alpn=("http/1.1",), source="127.0.0.1", timeout=PATIENCE):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    if tls:
        sock = tls_context(alpn).wrap_socket(sock)
    return sock


def h2_connect(port, tls, source="127.0.0.1"):
    sock = connect(port, tls, ("h2",), source)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


def received(sock, limit=PATIENCE):
    """What the peer sends, chunk by chunk, until it closes or `limit` runs out."""
    sock.settimeout(1.0)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except (ConnectionResetError, ssl.SSLError, OSError):
            return
        if not chunk:
            return
        yield chunk


def read_until(sock, done, limit=PATIENCE):
    """What the peer sends until `done(everything so far)` holds, it closes, or `limit` runs out."""
    out = b""
    if done(out):
        return out
    for chunk in received(sock, limit):
        out += chunk
        if done(out):
            break
    return out


def h2_exchange(sock, conn, until, limit=PATIENCE):
    """Reads events until `until(events)` is true or the peer closes; returns all events."""
    events = []
    for data in received(sock, limit):
        try:
            events += conn.receive_data(data)
        except Exception:
            break
        pending = conn.data_to_send()
        if pending:
            try:
                sock.sendall(pending)
            except OSError:
                break
        if until(events):
            break
    return events


def responses(events):
    out = {}
    for e in events:
        if isinstance(e, h2.events.ResponseReceived):
            out.setdefault(e.stream_id, {})["headers"] = dict(e.headers)
        if isinstance(e, h2.events.DataReceived):
            out.setdefault(e.stream_id, {}).setdefault("body", b"")
            out[e.stream_id]["body"] += e.data
    return out


def ended(events, stream_ids):
    done = {e.stream_id for e in events if isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))}
    return set(stream_ids) <= done


def read_all(sock, limit=PATIENCE):
    """Everything the peer sends until it closes (or `limit` seconds of silence)."""
    sock.settimeout(limit)
    out = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            out += chunk
    except (socket.timeout, ConnectionResetError, ssl.SSLError, OSError):
        pass
    return out


def raw_http1(port, data, tls=False, source="127.0.0.1"):
    sock = connect(port, tls, source=source)
    sock.sendall(data)
    out = read_all(sock)
    sock.close()
    return out


def http1_request(port, tls, method, path, headers=(), body=b"", source="127.0.0.1"):
    """One request on its own connection; returns (status, body) or (None, error text)."""
    head = f"{method} {path} HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n"
    for name, value in headers:
        head += f"{name}: {value}\r\n"
    if body:
        head += f"content-length: {len(body)}\r\n"
    try:
        out = raw_http1(port, head.encode() + b"\r\n" + body, tls, source)
    except OSError as e:
        return None, str(e)
    status_line, _, rest = out.partition(b"\r\n")
    parts = status_line.split(b" ")
    if len(parts) < 2 or not parts[1].isdigit():
        return None, repr(out[:200])
    return int(parts[1]), rest.partition(b"\r\n\r\n")[2]



def served_device_name(port):
    """The device name /v1/health serves over plain HTTP on `port`, or None while it serves none."""
    status, body = http1_request(port, False, "GET", "/v1/health")
    try:
        return status == 200 and json.loads(body)["data"]["device_name"]
    except (ValueError, KeyError, TypeError):
        return None

def healthy(server):
    """Both listeners answer a plain request at once."""
    ports = [(server.tls_port, True)] + ([(server.http_port, False)] if server.http_port else [])
    return all(http1_request(port, tls, "GET", "/v1/health")[0] == 200 for port, tls in ports)
