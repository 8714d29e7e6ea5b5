#!/usr/bin/python3
"""Side-by-side benchmark of the public port forwarder against HAProxy and nginx's stream module.

Each terminator runs alone on one core (taskset), terminates TLS with the same EC P-256 certificate,
the same protocol versions, cipher suites and groups, sends session tickets as the manager does (the
TLS library's defaults; the load clients never resume, so every connection is a full handshake), and
forwards to the same keep-alive HTTP backend on
127.0.0.1. Load clients on other cores measure:

  rps        requests per second over keep-alive connections (wrk)
  handshakes new TLS connections per second, one request each, "Connection: close" (wrk)
  bulk       MB/s of a large answer through a few connections (wrk)
  p99        steady-state p99 latency with 2,048 keep-alive connections, closed loop (bench_tls_load:
             every connection is open and handshaken, and warmed up, before the measured interval)

All servers run side by side for the whole comparison; each round measures every metric in turn, the
servers one after the other in an order rotated from round to round, so that compared runs lie seconds
apart. The report gives the medians, the ratio of ours to the better peer, and the median of each
round's own ratio. Everything stays on 127.0.0.1, and every run is bounded by its duration.

  bench/forwarder/compare.py --build-dir build/fbench [--rounds 5] [--duration 5] [--metrics p99]

Needs scripts/install-bench-deps.sh and the targets bench_forwarder_host, bench_http_backend and
bench_tls_load.
"""

import argparse
import json
import os
import re
import resource
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import stats  # noqa: E402  (bench/stats.py: percentiles and medians)

# The manager's TLS policy (src/http/tls.cpp), given to every terminator.
TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"
TLS12_SUITES = ("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305")
GROUPS_OPENSSL = "X25519:P-256:P-384"
GROUPS_NGINX = "X25519:prime256v1:secp384r1"

SERVERS = ("ours", "haproxy", "nginx")
# The forwarder host of a second build (--before-build-dir), measured beside the current one.
BEFORE = "ours-before"
METRICS = ("rps", "handshakes", "bulk", "p99")
HIGHER_IS_BETTER = {"rps": True, "handshakes": True, "bulk": True, "p99": False}
UNITS = {"rps": "requests/s", "handshakes": "connections/s", "bulk": "MB/s", "p99": "ms"}

STARTUP_TIMEOUT = 10.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=STARTUP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"process exited with status {process.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listened on port {port} within {timeout} s")


def cpu_seconds(pid):
    """User plus system CPU time of one process, from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def make_certificate(directory):
    key = directory / "key.pem"
    cert = directory / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    combined = directory / "combined.pem"
    combined.write_text(cert.read_text() + key.read_text())
    return cert, key, combined


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build_dir).resolve()
        self.work = Path(tempfile.mkdtemp(prefix="sarovel-fwd-compare-"))
        self.cert, self.key, self.combined = make_certificate(self.work)
        self.backend_port = free_port()
        self.backend = None
        self.details = {}
        self.p99_runs = {}

    # --- processes ---------------------------------------------------------------------------

    def prefix(self, cores):
        """Pins a command to `cores`."""
        return ["taskset", "-c", cores]

    def raise_priority(self):
        """Runs in each child before exec: its own session, and so its own scheduling autogroup, at the
        run's priority. With autogroups a process's nice value counts only inside its group, so the
        group's is set too; every process of the run gets the same."""
        os.setsid()
        try:
            with open("/proc/self/autogroup", "w") as group:
                group.write(str(self.args.nice))
        except OSError:
            pass
        try:
            os.nice(self.args.nice)
        except OSError:
            pass

    def start_backend(self):
        cores = self.args.backend_cores
        threads = len(expand_cores(cores))
        self.backend = subprocess.Popen(
            self.prefix(cores) + [str(self.build / "bench/forwarder/bench_http_backend"),
             "--port", str(self.backend_port), "--threads", str(threads)],
            stdout=subprocess.DEVNULL, preexec_fn=self.raise_priority)
        wait_for_port(self.backend_port, self.backend)

    def server_command(self, name, port):
        core = self.args.server_core
        if name in ("ours", BEFORE):
            build = Path(self.args.before_build_dir).resolve() if name == BEFORE else self.build
            return self.prefix(core) + [str(build / "bench/forwarder/bench_forwarder_host"),
                    "--port", str(port), "--backend-port", str(self.backend_port),
                    "--cert", str(self.cert), "--key", str(self.key)]
        if name == "haproxy":
            config = self.work / "haproxy.cfg"
            config.write_text(f"""global
    nbthread 1
    maxconn 9000
    ssl-default-bind-ciphers {TLS12_SUITES}
    ssl-default-bind-ciphersuites {TLS13_SUITES}
    ssl-default-bind-curves {GROUPS_OPENSSL}
    ssl-default-bind-options ssl-min-ver TLSv1.2
    ssl-server-verify none

defaults
    mode tcp
    maxconn 9000
    timeout connect 2s
    timeout client 1h
    timeout server 1h

frontend public
    bind 127.0.0.1:{port} ssl crt {self.combined} alpn http/1.1
    default_backend community

backend community
    server backend 127.0.0.1:{self.backend_port}
""")
            return self.prefix(core) + ["haproxy", "-f", str(config), "-db"]
        if name == "nginx":
            prefix = self.work / "nginx"
            prefix.mkdir(exist_ok=True)
            config = prefix / "nginx.conf"
            config.write_text(f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 1;
master_process off;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
worker_rlimit_nofile 40000;
events {{
    worker_connections 20000;
}}
stream {{
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {self.cert};
        ssl_certificate_key {self.key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_ciphers {TLS12_SUITES};
        ssl_conf_command Ciphersuites {TLS13_SUITES};
        ssl_ecdh_curve {GROUPS_NGINX};
        ssl_prefer_server_ciphers on;
        ssl_session_tickets on;
        proxy_pass 127.0.0.1:{self.backend_port};
        proxy_connect_timeout 2s;
        proxy_timeout 1h;
    }}
}}
""")
            return self.prefix(core) + ["nginx", "-p", str(prefix), "-e", str(prefix / "error.log"),
                    "-c", str(config)]
        raise ValueError(name)

    def start_server(self, name):
        port = free_port()
        process = subprocess.Popen(self.server_command(name, port), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True,
                                   preexec_fn=self.raise_priority)
        try:
            wait_for_port(port, process)
        except RuntimeError as error:
            stop(process)
            raise RuntimeError(f"{name}: {error}: {process.stderr.read() if process.stderr else ''}")
        return process, port

    # --- checks and measurements -------------------------------------------------------------

    def check(self, name, port):
        """One request through the server, the session tickets it sends after a full TLS 1.3 handshake,
        and whether a second connection offering the first one's session is resumed. The load clients
        offer no session, so their connections are full handshakes whatever the server allows."""
        context = ssl.create_default_context(cafile=str(self.cert))
        session = None
        seen = {}
        for attempt in range(2):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with context.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
                    tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    answer = b""
                    while chunk := tls.recv(65536):
                        answer += chunk
                    if not answer.startswith(b"HTTP/1.1 200") or not answer.endswith(b"Hello, world\n"):
                        raise RuntimeError(f"{name}: unexpected answer {answer[:80]!r}")
                    seen = {"protocol": tls.version(), "cipher": tls.cipher()[0],
                            "resumed_when_offered": tls.session_reused}
                    session = tls.session
        seen["tickets"] = count_tickets(port)
        self.details[name] = seen
        return seen

    def wrk(self, port, threads, connections, path="/", headers=()):
        command = self.prefix(self.args.client_cores) + ["wrk", "-t", str(threads), "-c", str(connections),
                   "-d", f"{self.args.duration}s", "--timeout", "10s"]
        for header in headers:
            command += ["-H", header]
        command.append(f"https://127.0.0.1:{port}{path}")
        result = subprocess.run(command, capture_output=True, text=True, preexec_fn=self.raise_priority,
                                timeout=self.args.duration + 60)
        if result.returncode != 0:
            raise RuntimeError(f"wrk failed: {result.stderr or result.stdout}")
        return result.stdout

    def tls_load(self, port, process, connections):
        """Steady-state closed-loop latency: bench_tls_load opens and handshakes every connection, warms
        up, and only then measures for the run's duration. Returns its JSON report."""
        command = self.prefix(self.args.client_cores) + [
            str(self.build / "bench/forwarder/bench_tls_load"), "--port", str(port), "--host", "localhost",
            "--ca", str(self.cert), "--connections", str(connections),
            "--threads", str(len(expand_cores(self.args.client_cores))),
            "--warmup", str(self.args.p99_warmup), "--duration", str(self.args.duration),
            "--timeout", "10", "--watch-pid", str(process.pid)]
        result = subprocess.run(command, capture_output=True, text=True, preexec_fn=self.raise_priority,
                                timeout=self.args.p99_warmup + self.args.duration + 120)
        if result.returncode != 0:
            raise RuntimeError(f"bench_tls_load failed: {result.stderr or result.stdout}")
        return json.loads(result.stdout)

    def measure(self, name, port, process, metric):
        """One run of one metric against one server: (result, error notes, CPU share of its core)."""
        plans = {
            "rps": dict(threads=4, connections=64),
            "handshakes": dict(threads=self.args.handshake_threads, connections=self.args.handshake_connections,
                               headers=("Connection: close",)),
            "bulk": dict(threads=self.args.bulk_connections, connections=self.args.bulk_connections,
                         path=f"/bulk/{self.args.bulk_bytes}"),
        }
        if metric == "p99":
            before = cpu_seconds(process.pid)
            began = time.monotonic()
            run = self.tls_load(port, process, self.args.p99_connections)
            self.p99_runs.setdefault(name, []).append(run)
            print(f"# {name} p99 run: {run['connections']} connections open in "
                  f"{run['open_seconds']:.2f} s, "
                  f"{run['requests_per_second']:,.0f} requests/s, p50 {run['p50_ms']:.1f} ms, "
                  f"p99.9 {run['p999_ms']:.1f} ms, max {run['max_ms']:.1f} ms, "
                  f"{run['connections_open']} open at the end, client CPU "
                  f"{run['client_cpu_seconds'] / run['measured_seconds']:.2f} cores", flush=True)
            # The server's share of its core over the measured interval only (not the opening
            # handshakes or the warm-up), when the client could read it.
            if run["watched_cpu_seconds"] >= 0:
                cpu = run["watched_cpu_seconds"] / run["measured_seconds"]
            else:
                cpu = (cpu_seconds(process.pid) - before) / (time.monotonic() - began)
            return run["p99_ms"], tls_load_errors(run), cpu
        before = cpu_seconds(process.pid)
        began = time.monotonic()
        output = self.wrk(port, **plans[metric])
        cpu = (cpu_seconds(process.pid) - before) / (time.monotonic() - began)
        result = wrk_transfer_mb(output) if metric == "bulk" else wrk_rps(output)
        return result, wrk_errors(output), cpu

    def run(self):
        """All servers run side by side for the whole comparison (each idles while another is
        measured), so that the runs of one metric follow each other within seconds: the machine's
        load changes over tens of seconds, and runs far apart in time compare that instead."""
        self.start_backend()
        samples = {server: {metric: [] for metric in self.args.metrics} for server in self.args.servers}
        cpu_use = {server: {metric: [] for metric in self.args.metrics} for server in self.args.servers}
        error_notes = []
        running = {}
        try:
            for name in self.args.servers:
                running[name] = self.start_server(name)
                seen = self.check(name, running[name][1])
                print(f"# {name}: {seen['protocol']} {seen['cipher']}, {seen['tickets']} session tickets per "
                      f"full handshake, resumed when offered: {seen['resumed_when_offered']}", flush=True)
            for round_index in range(self.args.rounds):
                shift = round_index % len(self.args.servers)
                order = self.args.servers[shift:] + self.args.servers[:shift]
                for metric in self.args.metrics:
                    line = []
                    for name in order:
                        process, port = running[name]
                        if process.poll() is not None:
                            raise RuntimeError(f"{name} exited with status {process.returncode}")
                        result, errors, cpu = self.measure(name, port, process, metric)
                        samples[name][metric].append(result)
                        cpu_use[name][metric].append(cpu)
                        if errors:
                            error_notes.append(f"round {round_index + 1}, {name}, {metric}: {errors}")
                        line.append(f"{name}={result:.1f} (cpu {cpu:.2f})")
                    print(f"round {round_index + 1} {metric:10s} " + "  ".join(line), flush=True)
        finally:
            for process, _ in running.values():
                stop(process)
            stop(self.backend)
        return samples, cpu_use, error_notes


def count_tickets(port):
    """How many TLS 1.3 session tickets the server sends after one full handshake and one request."""
    result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_3",
                             "-servername", "localhost", "-alpn", "http/1.1", "-ign_eof"],
                            input=b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                            capture_output=True, timeout=30)
    return result.stdout.count(b"Post-Handshake New Session Ticket arrived")


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def expand_cores(spec):
    cores = []
    for part in spec.split(","):
        if "-" in part:
            low, high = part.split("-")
            cores += list(range(int(low), int(high) + 1))
        else:
            cores.append(int(part))
    return cores


def wrk_rps(output):
    match = re.search(r"Requests/sec:\s+([\d.]+)", output)
    if not match:
        raise RuntimeError(f"no Requests/sec in wrk output:\n{output}")
    return float(match.group(1))


def wrk_transfer_mb(output):
    match = re.search(r"Transfer/sec:\s+([\d.]+)([KMG]?B)", output)
    if not match:
        raise RuntimeError(f"no Transfer/sec in wrk output:\n{output}")
    scale = {"B": 1 / 2**20, "KB": 1 / 2**10, "MB": 1, "GB": 2**10}[match.group(2)]
    return float(match.group(1)) * scale


def wrk_errors(output):
    notes = []
    match = re.search(r"Socket errors: (.*)", output)
    if match:
        notes.append("socket errors: " + match.group(1).strip())
    match = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    if match:
        notes.append(f"{match.group(1)} non-2xx answers")
    return "; ".join(notes)


def tls_load_errors(run):
    """Failed requests by kind (a failed connection is not reopened) and connections lost."""
    notes = []
    for label, counts in (("warm-up", run["warmup_errors"]), ("measured", run["errors"])):
        if counts:
            notes.append(f"{label}: " + ", ".join(f"{kind} {count}"
                                                  for kind, count in sorted(counts.items())))
    if run["connections_open"] < run["connections"]:
        notes.append(f"{run['connections_open']} of {run['connections']} connections open at the end")
    if notes and run["first_error"]:
        notes.append(f"first: {run['first_error']}")
    return "; ".join(notes)


def report(samples, cpu_use, details, args):
    servers = args.servers
    peers = [s for s in servers if s not in ("ours", BEFORE)]
    lines = [f"Medians over {args.rounds} rounds of {args.duration} s each "
             f"(server on core {args.server_core}, backend on {args.backend_cores}, "
             f"load on {args.client_cores}).",
             "",
             "| metric | " + " | ".join(servers) + " | ours / better peer | same, median of the rounds' |"
             + (" ours / ours-before |" if BEFORE in servers else ""),
             "|---|" + "---|" * len(servers) + "---|---|" + ("---|" if BEFORE in servers else "")]
    summary = {}
    for metric in args.metrics:
        medians = {s: stats.median(samples[s][metric]) for s in servers}
        ratio = None
        round_ratio = None
        if "ours" in servers and peers:
            pick = max if HIGHER_IS_BETTER[metric] else min
            best = pick(peers, key=lambda s: medians[s])
            ratio = medians["ours"] / medians[best] if medians[best] else float("nan")
            # Within one round the servers ran seconds apart, under much the same load of the
            # machine: the ratio to the better peer of the same round is the steadier figure.
            per_round = []
            for i in range(len(samples["ours"][metric])):
                peer_best = pick(samples[s][metric][i] for s in peers)
                if peer_best:
                    per_round.append(samples["ours"][metric][i] / peer_best)
            round_ratio = stats.median(per_round) if per_round else None
        summary[metric] = {"medians": medians, "ratio": ratio, "median_round_ratio": round_ratio}
        cells = " | ".join(f"{medians[s]:,.1f}" for s in servers)
        better = "higher is better" if HIGHER_IS_BETTER[metric] else "lower is better"
        ratio_text = f"{ratio:.2f} ({better})" if ratio is not None else "-"
        round_text = f"{round_ratio:.2f}" if round_ratio is not None else "-"
        before_text = ""
        if BEFORE in servers and "ours" in servers and medians[BEFORE]:
            before_text = f" {medians['ours'] / medians[BEFORE]:.2f} |"
        lines.append(f"| {metric} ({UNITS[metric]}) | {cells} | {ratio_text} | {round_text} |{before_text}")
    lines.append("")
    lines.append("Server CPU use (share of its one core, median): " + "; ".join(
        f"{s} " + ", ".join(f"{m} {stats.median(cpu_use[s][m]):.2f}" for m in args.metrics)
        for s in servers))
    lines.append("TLS seen by the check client: " + "; ".join(
        f"{s} {details[s]['protocol']} {details[s]['cipher']}" for s in servers if s in details))
    return "\n".join(lines), summary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/fbench")
    parser.add_argument("--before-build-dir", help=f"a second build whose forwarder runs as {BEFORE}")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=5,
                        help="seconds per wrk run, and of the measured interval of the p99 run")
    parser.add_argument("--servers", default=",".join(SERVERS))
    parser.add_argument("--metrics", default=",".join(METRICS), help=f"among {', '.join(METRICS)}")
    parser.add_argument("--server-core", default="1")
    parser.add_argument("--backend-cores", default="2-3")
    parser.add_argument("--client-cores", default="4-7")
    parser.add_argument("--handshake-threads", type=int, default=4)
    parser.add_argument("--handshake-connections", type=int, default=32)
    parser.add_argument("--bulk-connections", type=int, default=4)
    parser.add_argument("--bulk-bytes", type=int, default=64 * 2**20)
    parser.add_argument("--p99-connections", type=int, default=2048,
                        help="keep-alive connections of the p99 run (ours holds at most 2,048 on one port)")
    parser.add_argument("--p99-warmup", type=int, default=2,
                        help="seconds of unrecorded load after the p99 run's connections are open")
    parser.add_argument("--nice", type=int, default=-20,
                        help="scheduling priority of every process of the run (negative needs root); it "
                             "keeps other work on a shared machine from taking the measured cores")
    parser.add_argument("--json", help="also write the samples and medians to this file")
    args = parser.parse_args()
    args.servers = [s.strip() for s in args.servers.split(",") if s.strip()]
    if any(s not in SERVERS for s in args.servers):
        parser.error(f"servers are among {', '.join(SERVERS)}")
    if args.before_build_dir:
        args.servers.insert(args.servers.index("ours") + 1 if "ours" in args.servers else 0, BEFORE)
    chosen = {m.strip() for m in args.metrics.split(",") if m.strip()}
    if not chosen or any(m not in METRICS for m in chosen):
        parser.error(f"metrics are among {', '.join(METRICS)}")
    args.metrics = [m for m in METRICS if m in chosen]
    if not 1 <= args.p99_connections <= 2048 or not 0 <= args.p99_warmup <= 60:
        parser.error("--p99-connections is 1 to 2048 and --p99-warmup 0 to 60 s")
    if not 1 <= args.duration <= 120 or not 1 <= args.rounds <= 50:
        parser.error("duration is 1 to 120 s and rounds 1 to 50")

    # The load client and the terminators each hold thousands of descriptors in the latency run.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    bench = Bench(args)
    samples, cpu_use, error_notes = bench.run()
    text, summary = report(samples, cpu_use, bench.details, args)
    print()
    print(text)
    if error_notes:
        print("\nThe load clients reported errors:\n" + "\n".join("  " + note for note in error_notes))
    if args.json:
        Path(args.json).write_text(json.dumps({"samples": samples, "cpu": cpu_use, "summary": summary,
                                               "tls": bench.details, "errors": error_notes,
                                               "p99_runs": bench.p99_runs}, indent=2))


if __name__ == "__main__":
    sys.exit(main())
