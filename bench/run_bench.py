#!/usr/bin/env python3
"""Load runs of the companion against peers on this machine, all on loopback.

Peers, started here: nginx serving the companion's health body as a static file (TLS 1.3, the
companion's own ECDSA P-256 certificate, as many worker processes as the companion has worker
threads; one in the idle-connections row, where the companion's memory is one process's) and a Node.js HTTPS server returning the same body. Servers and clients run on separate
CPU sets; every load scenario runs each server in turn, round after round, in rotating order, and
the figures are the medians over the rounds. Beside each server's requests per second stands the
CPU time it spent per request served (utime+stime of its processes from /proc over the measured
interval, divided by the requests the client counted in that interval): the figure a busy machine
moves least. Each row also records the load average at its start.

--companion-preload LIB (repeatable) adds, to every load row, a further companion run with LIB in
LD_PRELOAD (an allocator, say), named "companion+<LIB's name>", measured in the same rounds.

Sections (--only picks some): hot (Google Benchmark of the pure functions), load (health over
HTTP/1.1 and HTTP/2, new TLS connections, commands), discovery, idle-connections (the memory of N
idle TLS connections, HTTP/1.1 and HTTP/2, each from its own loopback address, against nginx with
one worker; and what each still holds after they close), startup, idle (idle, load, idle).

usage: run_bench.py --build DIR [--only hot,load,discovery,idle-connections,startup,idle] [--seconds S]
                    [--rounds R] [--idle-seconds S] [--soak-seconds S] [--server-cpus 0-3] [--client-cpus 4-7]
                    [--rows 1a,1b,1c,2a,2b,2c,3] [--companion-preload LIB]... [--idle-connections N]
                    [--idle-connections-settle S] [--idle-connections-after S]
Figures are printed; a JSON copy goes to DIR/bench-results/. Nothing here asserts a time.
"""

import argparse
import http.client
import json
import os
import pathlib
import re
import resource
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
READY_LINE = "Nudgelet pinned HTTPS listener ready"
COMMAND_BODY = '{"type":"mouse_scroll","direction":"down","amount":3}'
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The load tools open all their connections from 127.0.0.1, and the companion caps the connections
# of one client address (at PROGRAM_ADDRESS_CAP by default): the fake-platform server of the load
# runs raises that cap to BENCH_ADDRESS_CAP; the desktop companion keeps the program's cap, so its
# soak uses at most that many connections.
PROGRAM_ADDRESS_CAP = 32
BENCH_ADDRESS_CAP = 65536
# The program's cap on all connections, lowered to the descriptor limit less a reserve where that is
# less (service/options.hpp): the idle-connections row reports the cap its server ran with.
PROGRAM_TOTAL_CAP = 2048
DESCRIPTOR_RESERVE = 256


def log(text=""):
    print(text, flush=True)


class BenchError(Exception):
    pass


# --- small helpers ----------------------------------------------------------------------------

def cpu_set(text):
    cpus = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.extend(range(int(a), int(b) + 1))
        else:
            cpus.append(int(part))
    return cpus


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def https_get(port, path, alpn="http/1.1", headers=None, method="GET", body=None):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the loopback peers are self-signed
    context.set_alpn_protocols([alpn])
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
    connection.request(method, path, body=body, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def proc_stat(pid):
    """utime+stime in seconds, resident bytes, threads, open descriptors, context switches."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss_kb = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return {"cpu_s": cpu, "rss_kb": rss_kb, "threads": threads, "fds": fds, "switches": context_switches(pid)}


def context_switches(pid, skip_threads=("bench-drain",)):
    """Voluntary + involuntary switches summed over the threads (a thread's wake-ups)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            status = pathlib.Path(f"/proc/{pid}/task/{task}/status").read_text()
        except FileNotFoundError:
            continue
        name = re.search(r"Name:\s+(.*)", status).group(1).strip()
        if name in skip_threads:
            continue
        total += int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", status).group(1))
        total += int(re.search(r"nonvoluntary_ctxt_switches:\s+(\d+)", status).group(1))
    return total


def children_of(pid):
    try:
        text = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except FileNotFoundError:
        return []
    return [int(p) for p in text.split()]


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            total += proc_stat(pid)["cpu_s"]
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def ratio(a, b):
    return a / b if a and b else float("nan")


def load_average():
    """The 1, 5 and 15 minute load averages of /proc/loadavg."""
    return tuple(float(x) for x in pathlib.Path("/proc/loadavg").read_text().split()[:3])


class CpuMeter:
    """CPU seconds that a server's processes spend from the start (or a restart) of a measured
    interval; a client whose figures leave out a warm-up restarts it when the warm-up ends."""

    def __init__(self, server):
        self.server = server
        self.restart()

    def restart(self):
        self.start = cpu_seconds(self.server.pids())

    def elapsed(self):
        return cpu_seconds(self.server.pids()) - self.start


# --- servers ----------------------------------------------------------------------------------

class Server:
    """A process started here; stopped by closing its standard input, then by its pid."""

    niceness = 0  # set from --nice

    def __init__(self, name, args, env=None, cpus=None, stdout_path=None, stop_by_signal=False):
        self.name = name
        self.stop_by_signal = stop_by_signal
        prefix = ["taskset", "-c", cpu_text(cpus)] if cpus else []
        if Server.niceness:
            prefix = ["nice", "-n", str(Server.niceness)] + prefix
        self.log_path = stdout_path
        out = open(stdout_path, "w") if stdout_path else subprocess.DEVNULL
        self.started_at = time.monotonic()
        self.process = subprocess.Popen(prefix + args, env=env, stdin=subprocess.PIPE, stdout=out,
                                        stderr=subprocess.STDOUT)
        self.port = None

    @property
    def pid(self):
        return self.process.pid

    def pids(self):
        return [self.pid] + children_of(self.pid)

    def wait_for_output(self, pattern, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = pathlib.Path(self.log_path).read_text(errors="replace")
            match = re.search(pattern, text)
            if match:
                return match
            if self.process.poll() is not None:
                raise BenchError(f"{self.name} exited ({self.process.returncode}):\n{text}")
            time.sleep(0.005)
        raise BenchError(f"{self.name}: timed out waiting for {pattern!r}")

    def stop(self):
        if self.process.poll() is not None:
            return
        if self.stop_by_signal:
            self.process.terminate()
        try:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def wait_for_port(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise BenchError(f"nothing listens on {port}")


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = pathlib.Path(args.build).resolve()
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="nudgelet-bench-"))
        self.work.chmod(0o755)  # nginx workers (user nobody) read the static body below it
        self.server_cpus = cpu_set(args.server_cpus)
        self.client_cpus = cpu_set(args.client_cpus)
        self.workers = len(self.server_cpus)
        self.servers = []
        self.results = {"machine": {"cpus": os.cpu_count(), "server_cpus": self.server_cpus,
                                    "client_cpus": self.client_cpus, "load_average_at_start": load_average()}}
        self.bin = {name: self.build / "bench" / name for name in
                    ("nudgelet_bench_udp", "nudgelet_bench_tls", "nudgelet_hot_paths_bench")}
        # The load runs' server is the end-to-end tests' fake-platform server.
        self.bin["nudgelet_fake_platform_server"] = self.build / "tests" / "nudgelet_fake_platform_server"
        self.companion_exe = self.build / "src" / "nudgelet-companion"
        self.base_env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        self.base_env["NO_COLOR"] = "1"

    def start(self, server):
        self.servers.append(server)
        return server

    def stop(self, server):
        server.stop()
        if server in self.servers:
            self.servers.remove(server)

    def close(self):
        for server in reversed(self.servers):
            server.stop()
        self.servers.clear()
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def client(self, args):
        prefix = ["nice", "-n", str(Server.niceness)] if Server.niceness else []
        return prefix + ["taskset", "-c", cpu_text(self.client_cpus)] + args

    # --- the servers under test ---

    def start_companion(self, appdata, name="companion", discovery_port=None, preload=None,
                        address_cap=BENCH_ADDRESS_CAP):
        """address_cap None keeps the program's cap on the connections of one address."""
        appdata.mkdir(parents=True, exist_ok=True)
        port = free_port()
        args = [str(self.bin["nudgelet_fake_platform_server"]), "--tls-port", str(port), "--workers", str(self.workers)]
        if address_cap is not None:
            args += ["--connections-per-address", str(address_cap)]
        if discovery_port:
            args += ["--discovery-port", str(discovery_port)]
        env = dict(self.base_env, APPDATA=str(appdata))
        if preload:
            env["LD_PRELOAD"] = preload
        server = self.start(Server(name, args, env=env, cpus=self.server_cpus,
                                   stdout_path=self.work / f"{name}-{port}.log"))
        server.port = port
        server.token = server.wait_for_output(r"paired-device-token (\S+)").group(1)
        server.wait_for_output(re.escape(READY_LINE))
        wait_for_port(port)
        return server

    def start_nginx(self, cert, key, www, workers=None, connections=8192, folder_name="nginx"):
        """As many workers as the companion has threads unless `workers` says; each worker admits
        `connections` connections, its descriptor limit raised to match."""
        folder = self.work / folder_name
        (folder / "tmp").mkdir(parents=True, exist_ok=True)
        port = free_port()
        temp_paths = "\n".join(f"  {kind}_temp_path {folder}/tmp/{kind};"
                               for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (folder / "nginx.conf").write_text(f"""
worker_processes {workers or self.workers};
worker_rlimit_nofile {connections + 1024};
daemon off;
master_process on;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
  access_log off;
{temp_paths}
  keepalive_requests 100000000;
  default_type application/json;
  types {{ }}
  server {{
    listen 127.0.0.1:{port} ssl http2 reuseport;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.3;
    location = /v1/health {{ root {www}; }}
    location / {{ return 404; }}
  }}
}}
""")
        server = self.start(Server("nginx", ["nginx", "-p", str(folder), "-e", str(folder / "error.log"),
                                             "-c", str(folder / "nginx.conf")],
                                   cpus=self.server_cpus, stdout_path=folder / "stdout.log"))
        server.port = port
        wait_for_port(port)
        return server

    def start_node(self, cert, key, body_path):
        port = free_port()
        server = self.start(Server("node", ["node", str(HERE / "peers" / "node_health_server.js"), str(port),
                                            str(cert), str(key), str(body_path)],
                                   cpus=self.server_cpus, stdout_path=self.work / "node.log"))
        server.port = port
        server.wait_for_output("node peer ready")
        return server

    # --- clients ---

    def wrk(self, port, path, connections, seconds, headers=(), script=None):
        threads = min(len(self.client_cpus), connections)
        args = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency"]
        for h in headers:
            args += ["-H", h]
        if script:
            args += ["-s", str(script)]
        out = subprocess.run(self.client(args + [f"https://127.0.0.1:{port}{path}"]), capture_output=True,
                             text=True, timeout=seconds + 60).stdout
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        served = int(re.search(r"(\d+) requests in", out).group(1))

        def latency(p):
            m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
            value, unit = float(m.group(1)), m.group(2)
            return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

        bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        return {"rps": rps, "served": served, "p50_ms": latency(50), "p99_ms": latency(99),
                "non_2xx": int(bad.group(1)) if bad else 0,
                "socket_errors": sum(int(g) for g in errors.groups()) if errors else 0}

    def h2load(self, port, path, connections, streams, seconds, h1=False, data=None, headers=(), meter=None):
        log_file = self.work / "h2load-requests.log"
        threads = min(len(self.client_cpus), connections)
        args = ["h2load", "-t", str(threads), "-c", str(connections), "-m", str(streams),
                "-D", str(seconds), "--warm-up-time", "1", f"--log-file={log_file}"]
        if h1:
            args.append("--h1")
        if data:
            args += ["-d", str(data)]
        for h in headers:
            args += ["-H", h]
        # Its figures leave out the warm-up second: the CPU interval starts when every thread's
        # warm-up is over (stdbuf: each line as it is printed).
        process = subprocess.Popen(["stdbuf", "-oL"] + self.client(args + [f"https://127.0.0.1:{port}{path}"]),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = []
        warmed = 0
        for line in process.stdout:
            lines.append(line)
            if line.startswith("Warm-up phase is over for thread"):
                warmed += 1
                if warmed == threads and meter:
                    meter.restart()
        process.wait(timeout=60)
        out = "".join(lines)
        m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
        if not m:
            raise BenchError(f"h2load gave no figures:\n{out}")
        done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                         out)
        codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
        tls = re.search(r"TLS Protocol: (\S+)\s+Cipher: (\S+)", out)
        proto = re.search(r"Application protocol: (\S+)", out)
        durations = []
        with open(log_file) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    durations.append(int(parts[2]) / 1000.0)
        log_file.unlink()
        durations.sort()
        return {"rps": float(m.group(1)), "served": int(done.group(1)), "p50_ms": percentile(durations, 0.50),
                "p99_ms": percentile(durations, 0.99), "failed": int(done.group(3)) + int(done.group(4)),
                "non_2xx": int(codes.group(3)) + int(codes.group(4)) if codes else None,
                "tls": f"{tls.group(1)} {tls.group(2)}" if tls else None, "alpn": proto.group(1) if proto else None}

    def tls_connects(self, port, path, connections, seconds, resume=False):
        args = [str(self.bin["nudgelet_bench_tls"]), "--port", str(port), "--path", path,
                "--seconds", str(seconds), "--connections", str(connections)]
        if resume:
            args.append("--resume")
        out = subprocess.run(self.client(args), capture_output=True, text=True, timeout=seconds + 60).stdout
        values = dict(zip(out.split()[::2], out.split()[1::2]))
        return {"rps": float(values["handshakes_per_second"]), "served": int(values["connections"]), "p50_ms": float(values["p50_ms"]),
                "p99_ms": float(values["p99_ms"]), "failures": int(values["failures"]),
                "resumed": int(values["resumed"]), "connections": int(values["connections"])}


class PeerFiles:
    """What the peers serve, taken from a running companion: its certificate and key (from its
    data folder `appdata`) and its health body as a static file, under `folder`."""

    def __init__(self, folder, appdata, companion):
        identity = json.loads((appdata / "Nudgelet Companion" / "nudgelet.tls.json").read_text())
        tls = folder / "tls"
        tls.mkdir(parents=True)
        self.cert, self.key = tls / "cert.pem", tls / "key.pem"
        self.cert.write_text(identity["certificate_pem"])
        self.key.write_text(identity["private_key_pem"])
        self.key.chmod(0o600)
        key_text = subprocess.run(["openssl", "x509", "-in", str(self.cert), "-noout", "-text"],
                                  capture_output=True, text=True).stdout
        self.curve = "P-256" if "prime256v1" in key_text or "P-256" in key_text else "not P-256!"
        status, self.body = https_get(companion.port, "/v1/health")
        if status != 200:
            raise BenchError(f"companion health answered {status}")
        self.www = folder / "www"
        (self.www / "v1").mkdir(parents=True)
        (self.www / "v1" / "health").write_bytes(self.body)
        for p in (self.www, self.www / "v1", self.www / "v1" / "health"):
            p.chmod(0o755 if p.is_dir() else 0o644)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, int(p * (len(sorted_values) - 1) + 0.5))
    return sorted_values[index]


def median_of(runs, key):
    values = [r[key] for r in runs if r.get(key) is not None]
    return statistics.median(values) if values else float("nan")


# --- sections ---------------------------------------------------------------------------------

def section_hot(bench):
    log("\n== Hot pure functions (Google Benchmark, one thread) ==")
    out_json = bench.work / "hot.json"
    result = subprocess.run([str(bench.bin["nudgelet_hot_paths_bench"]), "--benchmark_min_time=0.5",
                             f"--benchmark_out={out_json}", "--benchmark_out_format=json"],
                            capture_output=True, text=True)
    log(result.stdout.strip())
    data = json.loads(out_json.read_text())
    bench.results["hot"] = {b["name"]: {"ns": b["real_time"]} for b in data["benchmarks"]}


def run_rounds(bench, servers, scenario, rounds):
    """Runs scenario(server, meter) for every server, `rounds` times, order rotating every round.
    Each result gains the server's CPU seconds over the measured interval, its CPU microseconds
    per request served and the load average at the start of its round."""
    runs = {s.name: [] for s in servers}
    for r in range(rounds):
        order = servers[r % len(servers):] + servers[:r % len(servers)]
        load = load_average()
        for server in order:
            meter = CpuMeter(server)
            result = scenario(server, meter)
            result["server_cpu_s"] = meter.elapsed()
            result["cpu_us_per_request"] = result["server_cpu_s"] / result["served"] * 1e6 \
                if result.get("served") else float("nan")
            result["load_average_at_start"] = load
            runs[server.name].append(result)
    return runs


def summarise(title, runs, goal_ratio=None, goal_p99=None, reference="nginx", unit="req/s"):
    load = next(iter(runs.values()))[0]["load_average_at_start"]
    log(f"\n-- {title} (load average {load[0]:.1f} at the start)")
    log(f"   {'server':<20}{unit:>12}{'p50 ms':>10}{'p99 ms':>10}{'CPU us/req':>12}   rounds ({unit}; CPU us/req)")
    summary = {}
    for name, results in runs.items():
        rps = median_of(results, "rps")
        p50 = median_of(results, "p50_ms")
        p99 = median_of(results, "p99_ms")
        cpu_per = median_of(results, "cpu_us_per_request")
        summary[name] = {"rps": rps, "p50_ms": p50, "p99_ms": p99, "cpu_us_per_request": cpu_per,
                         "load_average_at_start": load, "rounds": results}
        rounds_text = " ".join(f"{r['rps']:.0f}" for r in results) + "; " + \
            " ".join(f"{r['cpu_us_per_request']:.1f}" for r in results)
        log(f"   {name:<20}{rps:>12.0f}{p50:>10.2f}{p99:>10.2f}{cpu_per:>12.1f}   {rounds_text}")
        problems = [k for r in results for k in ("failed", "non_2xx", "failures", "socket_errors") if r.get(k)]
        if problems:
            log(f"   {name}: errors reported: " + ", ".join(sorted(set(problems))) + " "
                + str([{k: r.get(k) for k in ("failed", "non_2xx", "failures", "socket_errors")} for r in results]))
    c = summary.get("companion")
    for peer in (p for p in summary if p != "companion"):
        s = summary[peer]
        rps_ratio = ratio(c["rps"], s["rps"])
        p99_ratio = ratio(c["p99_ms"], s["p99_ms"])
        cpu_ratio = ratio(c["cpu_us_per_request"], s["cpu_us_per_request"])
        line = f"   companion / {peer}: throughput x{rps_ratio:.2f}, p99 x{p99_ratio:.2f}, CPU per request x{cpu_ratio:.2f}"
        if peer == reference and goal_ratio is not None:
            met = rps_ratio >= goal_ratio and (goal_p99 is None or p99_ratio <= goal_p99)
            line += f"   (goal: throughput >= x{goal_ratio}" + (f", p99 <= x{goal_p99}" if goal_p99 else "") \
                    + f": {'met' if met else 'MISSED'})"
        elif peer == "node":
            line += f"   (goal: ahead: {'met' if rps_ratio > 1 else 'MISSED'})"
        log(line)
        c.setdefault("ratios", {})[peer] = {"throughput": rps_ratio, "p99": p99_ratio, "cpu_per_request": cpu_ratio}
    return summary


def section_load(bench):
    args = bench.args
    seconds = args.seconds
    log(f"\n== Load: {bench.workers} server workers on CPUs {cpu_text(bench.server_cpus)}, "
        f"clients on CPUs {cpu_text(bench.client_cpus)}, {seconds} s per run, {args.rounds} rounds ==")
    companion = bench.start_companion(bench.work / "appdata")
    peer = PeerFiles(bench.work, bench.work / "appdata", companion)
    cert, key, www, body, curve = peer.cert, peer.key, peer.www, peer.body, peer.curve
    nginx = bench.start_nginx(cert, key, www)
    node = bench.start_node(cert, key, www / "v1" / "health")
    preloaded = [bench.start_companion(bench.work / f"appdata-preload-{i}", name=preload_name(lib), preload=lib)
                 for i, lib in enumerate(args.companion_preload)]
    servers = [companion, *preloaded, nginx, node]
    log(f"certificate: the companion's own identity, ECDSA {curve}; body {len(body)} bytes: {body.decode()}")
    for s in servers:
        # HTTP/1.1 here; h2load reports the protocol each server agreed for HTTP/2.
        st, b = https_get(s.port, "/v1/health")
        if st != 200 or b != body:
            raise BenchError(f"{s.name} did not answer the same body: {st} {b!r}")

    # Warm every server up once.
    for s in servers:
        bench.h2load(s.port, "/v1/health", 4, 10, 2)
        bench.wrk(s.port, "/v1/health", 16, 2)

    rows = set(args.rows.split(","))
    load = bench.results.setdefault("load", {})
    if "1a" in rows:
        h1 = run_rounds(bench, servers, lambda s, m: bench.wrk(s.port, "/v1/health", args.h1_connections, seconds),
                        args.rounds)
        load["health_h1_keepalive_wrk"] = summarise(
            f"1a. GET /v1/health, HTTP/1.1 keep-alive, wrk, {args.h1_connections} connections", h1, 0.8, 1.5)

    if "1b" in rows:
        h2 = run_rounds(bench, servers, lambda s, m: bench.h2load(s.port, "/v1/health", args.h2_connections, 100,
                                                                  seconds, meter=m), args.rounds)
        load["health_h2_h2load"] = summarise(
            f"1b. GET /v1/health, HTTP/2, h2load, {args.h2_connections} connections x 100 streams", h2, 0.8, 1.5)
        for name, results in h2.items():
            log(f"   {name} agreed: {results[0].get('tls')}, ALPN {results[0].get('alpn')}")

    if "1c" in rows:
        h1b = run_rounds(bench, servers, lambda s, m: bench.h2load(s.port, "/v1/health", args.h1_connections, 1,
                                                                   seconds, h1=True, meter=m), args.rounds)
        load["health_h1_keepalive_h2load"] = summarise(
            f"1c. GET /v1/health, HTTP/1.1 keep-alive, h2load --h1, {args.h1_connections} connections", h1b, 0.8, 1.5)

    if "2a" in rows:
        full = run_rounds(bench, servers, lambda s, m: bench.tls_connects(s.port, "/v1/health", args.tls_connections,
                                                                          seconds), args.rounds)
        load["new_connection_full_handshake"] = summarise(
            f"2a. new TLS 1.3 connection per request, full handshake (nudgelet_bench_tls, "
            f"{args.tls_connections} clients)", full, 0.8, None, unit="conn/s")

    if "2b" in rows:
        resumed = run_rounds(bench, servers, lambda s, m: bench.tls_connects(
            s.port, "/v1/health", args.tls_connections, seconds, resume=True), args.rounds)
        load["new_connection_resumed"] = summarise(
            "2b. new TLS 1.3 connection per request, session ticket offered (nudgelet_bench_tls --resume)",
            resumed, 0.8, None, unit="conn/s")
        for name, results in resumed.items():
            total = sum(r["connections"] for r in results)
            log(f"   {name}: {sum(r['resumed'] for r in results) / total:.0%} of connections resumed")

    if "2c" in rows:
        closing = run_rounds(bench, servers, lambda s, m: bench.wrk(
            s.port, "/v1/health", args.tls_connections, seconds, headers=["Connection: close"]), args.rounds)
        load["new_connection_wrk_close"] = summarise(
            f"2c. wrk with 'Connection: close' ({args.tls_connections} connections; wrk reconnects on the same "
            f"SSL object)", closing, 0.8, None, unit="conn/s")

    if "3" in rows:
        command_rows(bench, companion, load)
    for s in servers:
        bench.stop(s)


def preload_name(library):
    """companion+jemalloc for /usr/lib/x86_64-linux-gnu/libjemalloc.so.2."""
    return "companion+" + re.sub(r"^lib|\.so.*$", "", pathlib.Path(library).name)


def command_rows(bench, companion, load):
    """3. The command route, companion only, against its own health figures (1a and 1b)."""
    args = bench.args
    seconds = args.seconds

    body_file = bench.work / "command.json"
    body_file.write_text(COMMAND_BODY)
    status, reply = https_get(companion.port, "/v1/command", method="POST", body=COMMAND_BODY,
                              headers={"content-type": "application/json", "x-nudgelet-token": companion.token})
    log(f"\ncommand reply: {status} {reply.decode()}")
    if status != 200:
        raise BenchError("the command was refused")
    lua = bench.work / "command.lua"
    lua.write_text(f"""wrk.method = "POST"
wrk.body = '{COMMAND_BODY}'
wrk.headers["content-type"] = "application/json"
wrk.headers["x-nudgelet-token"] = "{companion.token}"
""")
    headers = ["content-type: application/json", f"x-nudgelet-token: {companion.token}"]
    c1 = run_rounds(bench, [companion], lambda s, m: bench.wrk(s.port, "/v1/command", args.h1_connections, seconds,
                                                               script=lua), args.rounds)
    c2 = run_rounds(bench, [companion], lambda s, m: bench.h2load(
        s.port, "/v1/command", args.h2_connections, 100, seconds, data=body_file, headers=headers, meter=m),
        args.rounds)
    load_at_start = c1["companion"][0]["load_average_at_start"]
    log(f"\n-- 3. POST /v1/command mouse_scroll with a paired phone's token (fake input sink) "
        f"(load average {load_at_start[0]:.1f} at the start)")
    for label, runs, health in (("HTTP/1.1 wrk", c1, load.get("health_h1_keepalive_wrk")),
                                ("HTTP/2 h2load", c2, load.get("health_h2_h2load"))):
        rps = median_of(runs["companion"], "rps")
        p99 = median_of(runs["companion"], "p99_ms")
        p50 = median_of(runs["companion"], "p50_ms")
        cpu_per = median_of(runs["companion"], "cpu_us_per_request")
        bad = [(r.get("non_2xx"), r.get("failed"), r.get("socket_errors")) for r in runs["companion"]]
        line = f"   {label:<14} {rps:>10.0f} req/s  p50 {p50:.2f} ms  p99 {p99:.2f} ms  CPU {cpu_per:.1f} us/req"
        if health:
            line += (f"   / health: throughput x{ratio(rps, health['companion']['rps']):.2f}, "
                     f"p99 x{ratio(p99, health['companion']['p99_ms']):.2f}, "
                     f"CPU per request x{ratio(cpu_per, health['companion']['cpu_us_per_request']):.2f}; "
                     f"/ nginx health: x{ratio(rps, health['nginx']['rps']):.2f}")
        log(line + f"   (errors {bad})")
        load[f"command_{label.split()[0].lower().replace('/', '')}"] = {
            "rps": rps, "p50_ms": p50, "p99_ms": p99, "cpu_us_per_request": cpu_per, "rounds": runs["companion"],
            "load_average_at_start": load_at_start,
            "ratio_to_health": ratio(rps, health["companion"]["rps"]) if health else None}


def section_discovery(bench):
    args = bench.args
    log(f"\n== Discovery datagrams answered per second ({args.rounds} rounds of {args.seconds} s, "
        f"{args.udp_sockets} client sockets x {args.udp_window} in flight) ==")
    discovery_port = free_port(socket.SOCK_DGRAM)
    companion = bench.start_companion(bench.work / "appdata-discovery", name="companion-discovery",
                                      discovery_port=discovery_port)
    companion.udp_port = discovery_port
    echo_port = free_port(socket.SOCK_DGRAM)
    echo = bench.start(Server("udp-echo", [str(bench.bin["nudgelet_bench_udp"]), "echo", "--port", str(echo_port)],
                              cpus=bench.server_cpus[:1], stdout_path=bench.work / "echo.log"))
    echo.udp_port = echo_port
    echo.wait_for_output("echo ready")

    def answers(server, meter):
        out = subprocess.run(bench.client([str(bench.bin["nudgelet_bench_udp"]), "load", "--port", str(server.udp_port),
                                           "--seconds", str(args.seconds), "--sockets", str(args.udp_sockets),
                                           "--window", str(args.udp_window)]),
                             capture_output=True, text=True).stdout.split()
        values = dict(zip(out[::2], out[1::2]))
        return {"rps": float(values["answers_per_second"]), "served": int(values["answers"]),
                "timeouts": int(values["timeouts"])}

    runs = run_rounds(bench, [companion, echo], answers, args.rounds)
    runs = {"companion": runs[companion.name], "udp-echo": runs[echo.name]}
    log(f"   (load average {runs['companion'][0]['load_average_at_start'][0]:.1f} at the start)")
    c = median_of(runs["companion"], "rps")
    e = median_of(runs["udp-echo"], "rps")
    c_cpu = median_of(runs["companion"], "cpu_us_per_request")
    e_cpu = median_of(runs["udp-echo"], "cpu_us_per_request")
    for name, results in runs.items():
        log(f"   {name:<12}{median_of(results, 'rps'):>10.0f} answers/s"
            f"{median_of(results, 'cpu_us_per_request'):>8.1f} CPU us/answer   rounds "
            + " ".join(f"{x['rps']:.0f}" for x in results) + "; "
            + " ".join(f"{x['cpu_us_per_request']:.1f}" for x in results)
            + f"   timeouts {[x['timeouts'] for x in results]}")
    log(f"   companion / plain UDP echo: x{ratio(c, e):.2f}   (goal: >= x0.8: {'met' if ratio(c, e) >= 0.8 else 'MISSED'})"
        f", CPU per answer x{ratio(c_cpu, e_cpu):.2f}")
    bench.results["discovery"] = {"companion": runs["companion"], "udp_echo": runs["udp-echo"],
                                  "companion_answers_per_s": c, "echo_answers_per_s": e, "ratio": ratio(c, e),
                                  "companion_cpu_us_per_answer": c_cpu, "echo_cpu_us_per_answer": e_cpu}
    bench.stop(companion)
    bench.stop(echo)


# --- idle connections -------------------------------------------------------------------------

IDLE_VARIANTS = (("HTTP/1.1", "http/1.1", "one GET each, reply read, kept open"),
                 ("HTTP/2", "h2", "preface + SETTINGS, one GET on stream 1, reply read, kept open"))


def memory_of(pids):
    """Resident and proportional-set kilobytes and open descriptors, summed over `pids`."""
    rss = pss = fds = 0
    for pid in pids:
        try:
            rss += int(re.search(r"VmRSS:\s+(\d+)", pathlib.Path(f"/proc/{pid}/status").read_text()).group(1))
            rollup = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
            pss += int(re.search(r"^Pss:\s+(\d+)", rollup, re.M).group(1))
            fds += len(os.listdir(f"/proc/{pid}/fd"))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return {"rss_kb": rss, "pss_kb": pss, "fds": fds}


def descriptor_soft_limit(pid):
    limits = pathlib.Path(f"/proc/{pid}/limits").read_text()
    value = re.search(r"^Max open files\s+(\S+)", limits, re.M).group(1)
    return None if value == "unlimited" else int(value)


def program_total_cap(descriptor_limit):
    """The companion's cap on all connections for its descriptor limit (service/connection_caps)."""
    if descriptor_limit is None:
        return PROGRAM_TOTAL_CAP
    return min(PROGRAM_TOTAL_CAP, max(descriptor_limit - DESCRIPTOR_RESERVE, descriptor_limit // 4))


class IdleClients:
    """bench/idle_connections_client.py on the client CPUs, holding its connections until closed."""

    def __init__(self, bench, port, connections, alpn, first_address="127.16.0.1"):
        self.process = subprocess.Popen(
            bench.client([sys.executable, str(HERE / "idle_connections_client.py"), "--port", str(port),
                          "--connections", str(connections), "--alpn", alpn, "--first-address", first_address]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        values = dict(zip(line[::2], line[1::2]))
        if "open" not in values:
            self.process.kill()
            raise BenchError(f"the idle-connection client gave no figures: {' '.join(line)!r}")
        self.open, self.failed, self.seconds = int(values["open"]), int(values["failed"]), float(values["seconds"])
        self.first_error = values["first-error"].replace("_", " ")

    def still_open(self):
        self.process.stdin.write("check\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline().split()[1])

    def close(self):
        self.process.stdin.write("close\n")
        self.process.stdin.flush()
        self.process.stdout.readline()
        self.process.wait(timeout=30)


def hold_idle(bench, server, alpn, connections):
    """Memory of `server` at start, with `connections` idle ones open and after they closed."""
    args = bench.args
    st, _ = https_get(server.port, "/v1/health")
    warm = IdleClients(bench, server.port, 1, alpn, first_address="127.15.0.1")
    if st != 200 or warm.open != 1:
        raise BenchError(f"{server.name}: the warm-up request failed ({st}; {warm.first_error})")
    warm.close()
    time.sleep(2)
    load = load_average()
    start = memory_of(server.pids())
    began = time.monotonic()
    clients = IdleClients(bench, server.port, connections, alpn)
    time.sleep(args.idle_connections_settle)
    held = memory_of(server.pids())
    idle_for = time.monotonic() - began
    still_open = clients.still_open()
    clients.close()
    time.sleep(args.idle_connections_after)
    after = memory_of(server.pids())
    opened = clients.open
    return {"load_average_at_start": load, "start": start, "open": held, "after": after, "opened": opened,
            "failed": clients.failed, "first_error": clients.first_error if clients.failed else None,
            "still_open_at_measure": still_open, "open_seconds": clients.seconds,
            "oldest_idle_s_at_measure": idle_for,
            "kb_per_connection": (held["rss_kb"] - start["rss_kb"]) / opened if opened else float("nan"),
            "pss_kb_per_connection": (held["pss_kb"] - start["pss_kb"]) / opened if opened else float("nan"),
            "held_after_kb": after["rss_kb"] - start["rss_kb"], "after_s": args.idle_connections_after}


def section_idle_connections(bench):
    args = bench.args
    n = args.idle_connections
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:  # the servers started here inherit it
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    log(f"\n== Idle connections: {n} TLS 1.3 connections, each from its own 127.x.y.z, held idle; resident memory "
        f"(VmRSS of all the server's processes) at start, {args.idle_connections_settle} s after all are open, and "
        f"{args.idle_connections_after} s after the clients close; each server started fresh per variant ==")
    appdata = bench.work / "appdata-idle-connections"
    results = {"connections": n, "settle_s": args.idle_connections_settle, "after_s": args.idle_connections_after,
               "variants": {}}
    peer = None
    nginx_connections = max(8192, 2 * n)
    for label, alpn, what in IDLE_VARIANTS:
        runs = {}
        companion = bench.start_companion(appdata, name="companion-idle", address_cap=None)
        limit = descriptor_soft_limit(companion.pid)
        total_cap = program_total_cap(limit)
        if peer is None:
            peer = PeerFiles(bench.work / "idle-connections", appdata, companion)
            log(f"   companion: nudgelet_fake_platform_server, {bench.workers} worker threads on CPUs "
                f"{cpu_text(bench.server_cpus)}, the program's caps: {PROGRAM_ADDRESS_CAP} connections per address, "
                f"{total_cap} in all (descriptor limit {limit})")
            log(f"   nginx: one worker process (the companion is one process) on CPUs {cpu_text(bench.server_cpus)}, "
                f"worker_connections {nginx_connections}; memory of master and worker; both serve the certificate of the "
                f"companion's identity (ECDSA {peer.curve})")
            log(f"   client: bench/idle_connections_client.py (Python asyncio) on CPUs {cpu_text(bench.client_cpus)}")
            results.update(companion_caps={"per_address": PROGRAM_ADDRESS_CAP, "total": total_cap,
                                           "descriptor_limit": limit, "workers": bench.workers},
                           nginx_workers=1)
        if n > total_cap:
            raise BenchError(f"{n} connections are more than the companion's cap of {total_cap} on all connections "
                             f"(the program's, which its server keeps): ask for at most that many")
        try:
            runs["companion"] = hold_idle(bench, companion, alpn, n)
        finally:
            bench.stop(companion)
        # nginx closes idle keep-alive connections once fewer than 1/16 of its worker_connections are
        # free: twice N keeps it well clear of that.
        nginx = bench.start_nginx(peer.cert, peer.key, peer.www, workers=1, connections=nginx_connections,
                                  folder_name=f"nginx-idle-{alpn.replace('/', '')}")
        try:
            runs["nginx"] = hold_idle(bench, nginx, alpn, n)
        finally:
            bench.stop(nginx)
        results["variants"][label] = summarise_idle(f"{label}, {what}", runs)
    bench.results["idle_connections"] = results


def summarise_idle(title, runs):
    c, x = runs["companion"], runs["nginx"]
    log(f"\n-- {title} (load average {c['load_average_at_start'][0]:.1f} at the start)")
    log(f"   {'server':<12}{'start MB':>10}{'open MB':>10}{'KB/conn':>10}{'PSS KB/conn':>13}{'after MB':>10}"
        f"{'held MB':>10}   opened (failed), open at measure, descriptors start/open/after")
    for name, r in runs.items():
        log(f"   {name:<12}{r['start']['rss_kb'] / 1024:>10.1f}{r['open']['rss_kb'] / 1024:>10.1f}"
            f"{r['kb_per_connection']:>10.1f}{r['pss_kb_per_connection']:>13.1f}{r['after']['rss_kb'] / 1024:>10.1f}"
            f"{r['held_after_kb'] / 1024:>10.1f}   {r['opened']} ({r['failed']}), {r['still_open_at_measure']}, "
            f"{r['start']['fds']}/{r['open']['fds']}/{r['after']['fds']}; opened in {r['open_seconds']:.1f} s"
            + (f"; first error: {r['first_error']}" if r["first_error"] else ""))
        if r["still_open_at_measure"] < r["opened"]:
            log(f"   {name} CLOSED {r['opened'] - r['still_open_at_measure']} of the idle connections before the "
                f"measure: its figure is too low")
    per_ratio = ratio(c["kb_per_connection"], x["kb_per_connection"])
    held_met = c["held_after_kb"] <= x["held_after_kb"]
    held_ratio = c["held_after_kb"] / x["held_after_kb"] if x["held_after_kb"] > 0 else float("nan")
    log(f"   companion / nginx: idle memory per connection x{per_ratio:.2f}   "
        f"(goal: <= x1.2: {'met' if per_ratio <= 1.2 else 'MISSED'})")
    log(f"   held {c['after_s']} s after the clients closed, above start: companion {c['held_after_kb'] / 1024:.1f} MB, "
        f"nginx {x['held_after_kb'] / 1024:.1f} MB, x{held_ratio:.2f}   "
        f"(goal: companion's <= nginx's: {'met' if held_met else 'MISSED'})")
    return {"companion": c, "nginx": x, "per_connection_ratio": per_ratio, "held_after_ratio": held_ratio,
            "load_average_at_start": c["load_average_at_start"]}


# --- the desktop companion (Xvfb + tray host) -------------------------------------------------

class Desktop:
    """An Xvfb of our own with a tray host, and the environment pointing at it."""

    def __init__(self, bench):
        self.bench = bench
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise BenchError("Xvfb did not start")
        runtime = bench.work / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        self.env = dict(bench.base_env, DISPLAY=f":{number}", XDG_RUNTIME_DIR=str(runtime))
        self.trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                        "--width", "120", "--heighttype", "pixel", "--height", "32"],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def close(self):
        for p in (self.trayer, self.xvfb):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def write_companion_config(appdata, tls_port):
    folder = appdata / "Nudgelet Companion"
    folder.mkdir(parents=True, exist_ok=True)
    config = {
        "bind_address": f"127.0.0.1:{free_port()}", "tls_port": tls_port, "allow_insecure_http": False,
        "discovery_port": free_port(socket.SOCK_DGRAM), "discovery_message": "nudgelet:discover", "api_token": "",
        "token_storage": "file", "device_name": "Bench Desktop", "launch_on_startup": False,
        "allow_input_commands": False, "allow_power_commands": False, "allow_remote_connections": False,
        "allow_discovery": False, "require_auth_for_info": False,
    }
    (folder / "nudgelet.config.json").write_text(json.dumps(config, indent=2))


def start_desktop_companion(bench, desktop, appdata, name="desktop-companion"):
    port = free_port()
    write_companion_config(appdata, port)
    home = appdata.parent / "home"
    home.mkdir(exist_ok=True)
    env = dict(desktop.env, APPDATA=str(appdata), HOME=str(home))
    server = bench.start(Server(name, [str(bench.companion_exe)], env=env, stdout_path=appdata.parent / f"{name}.log",
                                stop_by_signal=True))
    server.port = port
    return server


def desktop_available(bench):
    missing = [t for t in ("Xvfb", "trayer") if not shutil.which(t)]
    if missing or not bench.companion_exe.exists():
        return False, f"missing {missing or bench.companion_exe}"
    cache = (bench.build / "CMakeCache.txt").read_text(errors="replace")
    if "NUDGELET_DESKTOP:BOOL=ON" not in cache:
        return False, "built without the Qt desktop backend"
    return True, ""


def section_startup(bench):
    args = bench.args
    log(f"\n== Start-up: process start to '{READY_LINE}' ({args.startup_runs} runs each, median) ==")
    results = {}

    def bench_server(appdata):
        appdata.mkdir(parents=True, exist_ok=True)
        port = free_port()
        env = dict(bench.base_env, APPDATA=str(appdata))
        return timed_start(bench, Server("startup", [str(bench.bin["nudgelet_fake_platform_server"]), "--tls-port", str(port),
                                                     "--workers", str(bench.workers)],
                                         env=env, cpus=bench.server_cpus,
                                         stdout_path=appdata.parent / f"out-{time.monotonic_ns()}.log"))

    kinds = [("headless server (nudgelet_fake_platform_server)", bench_server)]
    ok, why = desktop_available(bench)
    desktop = Desktop(bench) if ok else None
    if desktop:
        def desktop_companion(appdata):
            server = start_desktop_companion(bench, desktop, appdata, name=f"startup-{time.monotonic_ns()}")
            return timed_start(bench, server)
        kinds.append(("desktop companion (Xvfb + Qt)", desktop_companion))
    else:
        log(f"   desktop companion skipped: {why}")
    try:
        for label, start in kinds:
            # First start in a folder: creates the identity (and for the desktop, the rest of its state).
            fresh = []
            for i in range(args.startup_runs):
                appdata = bench.work / f"startup-{start.__name__}-fresh-{i}" / "appdata"
                fresh.append(start(appdata))
            kept_appdata = bench.work / f"startup-{start.__name__}-kept" / "appdata"
            start(kept_appdata)  # makes the identity
            kept = [start(kept_appdata) for _ in range(args.startup_runs)]
            f, k = statistics.median(fresh), statistics.median(kept)
            log(f"   {label}: existing identity {k * 1000:.1f} ms (min {min(kept) * 1000:.1f}), "
                f"first start creating one {f * 1000:.1f} ms (min {min(fresh) * 1000:.1f}); "
                f"creation costs {(f - k) * 1000:+.1f} ms")
            results[label] = {"existing_identity_ms": [t * 1000 for t in kept],
                              "first_start_ms": [t * 1000 for t in fresh]}
    finally:
        if desktop:
            desktop.close()
    bench.results["startup"] = results


def timed_start(bench, server):
    """Seconds from spawning `server` to its ready line; stops it again."""
    if server not in bench.servers:
        bench.servers.append(server)
    try:
        deadline = time.monotonic() + 60
        path = pathlib.Path(server.log_path)
        while True:
            text = path.read_text(errors="replace")
            if READY_LINE in text:
                elapsed = time.monotonic() - server.started_at
                break
            if server.process.poll() is not None:
                raise BenchError(f"{server.name} exited ({server.process.returncode}):\n{text}")
            if time.monotonic() > deadline:
                raise BenchError(f"{server.name} never became ready:\n{text}")
            time.sleep(0.001)
    finally:
        bench.stop(server)
    return elapsed


def section_idle(bench):
    args = bench.args
    ok, why = desktop_available(bench)
    desktop = Desktop(bench) if ok else None
    try:
        if desktop:
            label = "desktop companion (Xvfb + Qt backend, tray host)"
            server = start_desktop_companion(bench, desktop, bench.work / "idle" / "appdata")
            server.wait_for_output(re.escape(READY_LINE), timeout=60)
            wait_for_port(server.port)
        else:
            label = f"headless server (desktop companion not available: {why})"
            server = bench.start_companion(bench.work / "idle" / "appdata", name="idle-companion")
        log(f"\n== Idle and under load: {label}, pid {server.pid} ==")
        time.sleep(5)  # let start-up settle
        idle_before = sample_idle(server.pid, args.idle_seconds)
        log_idle("idle before load", idle_before, args.idle_seconds)
        samples = soak(bench, server, args.soak_seconds, address_cap=PROGRAM_ADDRESS_CAP if desktop else None)
        time.sleep(5)
        idle_after = sample_idle(server.pid, args.idle_seconds)
        log_idle("idle after load", idle_after, args.idle_seconds)
        log(f"   resident memory: {idle_before['rss_kb'] / 1024:.1f} MiB before, "
            f"{idle_after['rss_kb'] / 1024:.1f} MiB after ({(idle_after['rss_kb'] - idle_before['rss_kb']) / 1024:+.1f}"
            f" MiB); descriptors {idle_before['fds']} before, {idle_after['fds']} after; threads "
            f"{idle_before['threads']} / {idle_after['threads']}")
        rss_series = [s["rss_kb"] for s in samples]
        if len(rss_series) >= 4:
            half = len(rss_series) // 2
            log(f"   RSS during load: first half max {max(rss_series[:half]) / 1024:.1f} MiB, second half max "
                f"{max(rss_series[half:]) / 1024:.1f} MiB; fds during load max {max(s['fds'] for s in samples)}")
        bench.results["idle"] = {"server": label, "idle_seconds": args.idle_seconds, "soak_seconds": args.soak_seconds,
                                 "before": idle_before, "after": idle_after, "load_samples": samples}
        bench.stop(server)
    finally:
        if desktop:
            desktop.close()


def sample_idle(pid, seconds):
    start = proc_stat(pid)
    time.sleep(seconds)
    end = proc_stat(pid)
    return {"cpu_s": end["cpu_s"] - start["cpu_s"], "wakeups_per_s": (end["switches"] - start["switches"]) / seconds,
            "rss_kb": end["rss_kb"], "fds": end["fds"], "threads": end["threads"]}


def log_idle(what, s, seconds):
    log(f"   {what} ({seconds} s): CPU {s['cpu_s']:.3f} s, {s['wakeups_per_s']:.2f} wake-ups/s (context switches, "
        f"all threads), RSS {s['rss_kb'] / 1024:.1f} MiB, {s['fds']} descriptors, {s['threads']} threads")


def soak(bench, server, seconds, address_cap=None):
    """Load (1) for `seconds`: HTTP/1.1 keep-alive, HTTP/2 and new connections in 20 s turns; at most
    `address_cap` connections at once, when the server caps the connections of one address."""
    h1, h2, tls = bench.args.h1_connections, bench.args.h2_connections, bench.args.tls_connections
    if address_cap:
        h1, h2, tls = (min(n, address_cap) for n in (h1, h2, tls))
    log(f"   load for {seconds} s: wrk HTTP/1.1 ({h1} connections), h2load HTTP/2 ({h2}) and new-connection ({tls}) "
        f"turns of 20 s" + (f"; at most {address_cap} connections, the program's cap on one address" if address_cap else ""))
    samples = []
    served = 0
    end = time.monotonic() + seconds
    turn = 0
    while time.monotonic() < end:
        chunk = max(2, min(20, int(end - time.monotonic())))
        kind = turn % 3
        if kind == 0:
            r = bench.wrk(server.port, "/v1/health", h1, chunk)
        elif kind == 1:
            r = bench.h2load(server.port, "/v1/health", h2, 100, chunk)
        else:
            r = bench.tls_connects(server.port, "/v1/health", tls, chunk)
        served += int(r["rps"] * chunk)
        stat = proc_stat(server.pid)
        samples.append({"t": turn, "kind": ("h1", "h2", "connect")[kind], "rps": r["rps"], "rss_kb": stat["rss_kb"],
                        "fds": stat["fds"], "threads": stat["threads"]})
        turn += 1
    log(f"   served about {served} requests; RSS after each turn (MiB): "
        + " ".join(f"{s['rss_kb'] / 1024:.0f}" for s in samples))
    return samples


# The rows set against a peer, for the closing summary: (label, key in the load results, minimum
# throughput ratio, whether CPU per request must be at most the peer's).
SUMMARY_LOAD_ROWS = (("1a HTTP/1.1 keep-alive, wrk", "health_h1_keepalive_wrk", 1.2, False),
                     ("1b HTTP/2, h2load", "health_h2_h2load", 1.5, False),
                     ("1c HTTP/1.1 keep-alive, h2load", "health_h1_keepalive_h2load", 1.2, False),
                     ("2a new connection, full handshake", "new_connection_full_handshake", 1.0, True),
                     ("2b new connection, resumed", "new_connection_resumed", 1.0, True),
                     ("2c new connection, Connection: close", "new_connection_wrk_close", 1.0, True))


def print_summary(results):
    """One line per row that ran: the companion against its peer, beside the goal."""
    lines = []
    for label, key, goal, cpu_goal in SUMMARY_LOAD_ROWS:
        row = results.get("load", {}).get(key)
        if not row:
            continue
        r = row["companion"]["ratios"]["nginx"]
        met = r["throughput"] >= goal and (not cpu_goal or r["cpu_per_request"] <= 1.0)
        lines.append(f"   {label:<40} / nginx: x{r['throughput']:.2f}, CPU per request x{r['cpu_per_request']:.2f}   "
                     f"(goal: >= x{goal}" + (", CPU <= x1.0" if cpu_goal else "") + f": {'met' if met else 'MISSED'})")
    if "discovery" in results:
        d = results["discovery"]
        cpu = ratio(d["companion_cpu_us_per_answer"], d["echo_cpu_us_per_answer"])
        lines.append(f"   {'discovery':<40} / UDP echo: x{d['ratio']:.2f}, CPU per answer x{cpu:.2f}   "
                     f"(goal: >= x0.8: {'met' if d['ratio'] >= 0.8 else 'MISSED'})")
    for variant, v in results.get("idle_connections", {}).get("variants", {}).items():
        c, x = v["companion"], v["nginx"]
        held_met = c["held_after_kb"] <= x["held_after_kb"]
        lines.append(f"   {'idle connections, ' + variant:<40} / nginx: x{v['per_connection_ratio']:.2f} per connection "
                     f"({c['kb_per_connection']:.1f} KB against {x['kb_per_connection']:.1f}); held after "
                     f"{c['held_after_kb'] / 1024:.1f} MB against {x['held_after_kb'] / 1024:.1f} MB   (goals: <= x1.2: "
                     f"{'met' if v['per_connection_ratio'] <= 1.2 else 'MISSED'}; held <= nginx's: "
                     f"{'met' if held_met else 'MISSED'})")
    if lines:
        log("\n== Summary: the companion against its peers ==")
        for line in lines:
            log(line)


SECTIONS = {"hot": section_hot, "load": section_load, "discovery": section_discovery,
            "idle-connections": section_idle_connections, "startup": section_startup, "idle": section_idle}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    cpus = os.cpu_count() or 2
    half = max(1, cpus // 2)
    parser.add_argument("--build", required=True)
    parser.add_argument("--only", default=",".join(SECTIONS))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--soak-seconds", type=int, default=600)
    parser.add_argument("--startup-runs", type=int, default=10)
    parser.add_argument("--idle-connections", type=int, default=2000,
                        help="idle-connections row: connections held open (each from its own loopback address)")
    parser.add_argument("--idle-connections-settle", type=int, default=5,
                        help="idle-connections row: seconds from all open to the measure")
    parser.add_argument("--idle-connections-after", type=int, default=15,
                        help="idle-connections row: seconds from the clients closing to the last measure")
    parser.add_argument("--server-cpus", default=f"0-{half - 1}")
    parser.add_argument("--client-cpus", default=f"{half}-{cpus - 1}" if cpus > 1 else "0")
    parser.add_argument("--h1-connections", type=int, default=64)
    parser.add_argument("--h2-connections", type=int, default=8)
    parser.add_argument("--tls-connections", type=int, default=16)
    parser.add_argument("--udp-sockets", type=int, default=2)
    parser.add_argument("--udp-window", type=int, default=16)
    parser.add_argument("--nice", type=int, default=0,
                        help="niceness of servers and clients (negative: ahead of other work on a shared machine)")
    parser.add_argument("--rows", default="1a,1b,1c,2a,2b,2c,3", help="the load rows to run")
    parser.add_argument("--companion-preload", action="append", default=[], metavar="LIB",
                        help="also measure a companion with LIB in LD_PRELOAD in every load row (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    Server.niceness = args.nice
    bench = Bench(args)
    log(f"work folder {bench.work}; load average {' '.join(f'{x:.2f}' for x in load_average())} (1, 5, 15 min) "
        f"on {os.cpu_count()} CPUs")
    log(f"the load tools connect from 127.0.0.1 alone: the fake-platform server runs with its cap on connections "
        f"from one address raised from {PROGRAM_ADDRESS_CAP} to {BENCH_ADDRESS_CAP}; the desktop companion keeps "
        f"the cap of {PROGRAM_ADDRESS_CAP}")
    try:
        for name in args.only.split(","):
            began = time.monotonic()
            SECTIONS[name](bench)
            took = time.monotonic() - began
            bench.results.setdefault("section_seconds", {})[name] = took
            log(f"   ({name} took {took:.0f} s; load average {' '.join(f'{x:.2f}' for x in load_average())})")
        print_summary(bench.results)
    finally:
        bench.close()
        out = bench.build / "bench-results"
        out.mkdir(exist_ok=True)
        path = out / time.strftime("bench-%Y%m%d-%H%M%S.json")
        bench.results["machine"]["load_average_at_end"] = load_average()
        path.write_text(json.dumps(bench.results, indent=2, default=str))
        log(f"\nfigures saved in {path}")


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)
