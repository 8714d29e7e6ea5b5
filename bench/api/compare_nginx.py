#!/usr/bin/python3
"""The management API beside nginx serving the same bytes as static files, HTTP/1.1 and HTTP/2 over TLS
keep-alive, each server on the same single core; then the console's polling of 128 clients.

What it does, on 127.0.0.0/8 only:
  1. Makes a throwaway CA and leaf (EC P-256), a TLS data directory whose pinned server is the stand-in
     community server, runs `serve` on the setup cores, creates 128 instances and starts them.
  2. Fetches the answers of GET /api/v1/status and GET /api/v1/instances once and writes their bodies
     as static files; nginx (one worker process, no master) serves them at the same paths with the
     manager's answer headers, certificate, key, protocols (TLS 1.2 and 1.3), suites, groups, server
     preference and session tickets (OpenSSL's defaults on both), HTTP/1.1 and `http2` on one listener.
  3. Pins the manager (every thread; its instances stay on the setup cores) and nginx to --server-core
     and runs bench_proto_load on --client-cores against each: {status, instances} x {HTTP/1.1,
     HTTP/2} x {ours, nginx}, in --rounds paired rounds whose order alternates, so that the two sides of
     each ratio lie seconds apart. Every timed run holds `flock /tmp/bench.lock`.
  4. Console polling: --poll-clients clients, each asking for status, instances and jobs at once every
     --poll-interval seconds for --poll-seconds, against the manager on the same core; p99 latency.
  5. Stops nginx and the manager (SIGINT, which stops every instance) and removes its files.

The load client is the same for both servers. Each connection sends at most --per-address requests
from its own 127.64.0.0/10 address (the manager allows 240 a minute per address), then is replaced by
one from a new address that resumes a TLS session when the server sent a ticket. HTTP/2 to the manager
is prior knowledge after the handshake (its ALPN offers only "http/1.1"); to nginx it is ALPN "h2",
the only way nginx speaks HTTP/2 over TLS.

Usage: /usr/bin/python3 bench/api/compare_nginx.py [--build-dir build/bench] [--rounds 3] [--duration 5]
Prints the table and writes the full results as JSON (--json).
"""

import argparse
import contextlib
import fcntl
import http.client
import json
import os
import pathlib
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import run as api_bench  # noqa: E402
from stats import median  # noqa: E402  (bench/stats.py: percentiles and medians)

PATHS = {"status": "/api/v1/status", "instances": "/api/v1/instances"}
POLL_PATHS = ["/api/v1/status", "/api/v1/instances", "/api/v1/jobs"]
# The manager's TLS policy (src/http/tls.cpp), written for nginx.
TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"
TLS12_SUITES = ("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305")
TLS_GROUPS = "X25519:P-256:P-384"
# Headers each server writes itself.
OWN_HEADERS = {"date", "content-length", "content-type", "connection", "keep-alive", "server", "transfer-encoding"}
BENCH_LOCK = "/tmp/bench.lock"
log = api_bench.log


def fetch(port, token, ca, path, source):
    """The manager's answer to one authenticated GET: (headers, body)."""
    context = ssl.create_default_context(cafile=str(ca))
    conn = http.client.HTTPSConnection("localhost", port, timeout=30, context=context, source_address=(source, 0))
    try:
        conn.request("GET", path, headers={"Host": f"localhost:{port}", "Authorization": f"Bearer {token}",
                                           "Accept": "application/json"})
        response = conn.getresponse()
        body = response.read()
        if response.status != 200:
            raise RuntimeError(f"GET {path}: {response.status} {body[:300]!r}")
        return response.getheaders(), body
    finally:
        conn.close()


def nginx_quote(value):
    if "$" in value:
        raise RuntimeError(f"header value with a variable sign: {value!r}")
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_nginx_config(directory, port, cert, key, answers):
    """nginx serving each answer's body as a static file at its path, with the manager's headers."""
    (directory / "www").mkdir(mode=0o700)
    (directory / "temp").mkdir(mode=0o700)
    locations = []
    for name, (path, headers, body) in answers.items():
        (directory / "www" / f"{name}.json").write_bytes(body)
        extra = "".join(f"      add_header {h} {nginx_quote(v)} always;\n"
                        for h, v in headers if h.lower() not in OWN_HEADERS)
        content_type = next(v for h, v in headers if h.lower() == "content-type")
        locations.append(f"""    location = {path} {{
      default_type {nginx_quote(content_type)};
      alias {directory / "www" / f"{name}.json"};
{extra}    }}
""")
    temp = directory / "temp"
    config = f"""daemon off;
master_process off;
worker_processes 1;
pid {directory / "nginx.pid"};
error_log {directory / "error.log"} warn;
events {{
  worker_connections 4096;
}}
http {{
  access_log off;
  server_tokens off;
  etag off;
  types {{ }}
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  keepalive_timeout 60s;
  keepalive_requests 10000;
  http2_max_concurrent_streams 32;
  http2_max_requests 10000;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    server_name localhost;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers {TLS12_SUITES};
    ssl_conf_command Ciphersuites {TLS13_SUITES};
    ssl_ecdh_curve {TLS_GROUPS};
    ssl_prefer_server_ciphers on;
    ssl_session_tickets on;
    ssl_session_cache off;
{"".join(locations)}  }}
}}
"""
    (directory / "nginx.conf").write_text(config)
    return directory / "nginx.conf"


class Nginx:
    def __init__(self, config, core, nice):
        self.proc = subprocess.Popen(["taskset", "-c", str(core), "nginx", "-c", str(config), "-p",
                                      str(config.parent)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     **api_bench.priority(nice))

    def wait_listening(self, port):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"nginx exited: {self.proc.stderr.read().decode()[-2000:]}")
            if api_bench.listening_ports([port]) == 1:
                return
            time.sleep(0.1)
        raise RuntimeError("nginx did not listen")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(api_bench.ROOT / "build" / "bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=float, default=5)
    parser.add_argument("--warmup", type=float, default=1)
    parser.add_argument("--server-core", type=int, default=5)
    parser.add_argument("--client-cores", default="6,7")
    parser.add_argument("--setup-cores", default="0-4", help="cores of the manager while it starts its instances; "
                        "the instances stay there")
    parser.add_argument("--connections", type=int, default=16, help="HTTP/1.1 connections (one request each)")
    parser.add_argument("--h2-connections", type=int, default=4)
    parser.add_argument("--h2-streams", type=int, default=4, help="requests in flight per HTTP/2 connection")
    parser.add_argument("--per-address", type=int, default=230)
    parser.add_argument("--poll-clients", type=int, default=128)
    parser.add_argument("--poll-interval", type=float, default=2)
    parser.add_argument("--poll-seconds", type=float, default=60)
    parser.add_argument("--poll-protocols", default="h1", help="h1, h2 or h1,h2")
    parser.add_argument("--profile", type=float, default=0,
                        help="seconds of perf sampling of the manager under each answer's HTTP/1.1 load, after the rest")
    parser.add_argument("--skip", default="", help="comma-separated parts to skip: load, poll")
    parser.add_argument("--pools-base", type=int, default=12000)
    parser.add_argument("--nice", type=int, default=-20 if os.geteuid() == 0 else 0)
    parser.add_argument("--json", help="write all results here")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--table", metavar="JSON", help="only print the table of an earlier run's --json file")
    args = parser.parse_args()
    if args.table:
        print(table(json.loads(pathlib.Path(args.table).read_text())))
        return

    manager_bin, server_bin, load_bin = api_bench.bench_binaries(args.build_dir, "bench/api/bench_proto_load")
    if shutil.which("nginx") is None:
        sys.exit("nginx is missing: scripts/install-bench-deps.sh")
    skip = set(filter(None, args.skip.split(",")))
    client_threads = len(args.client_cores.split(","))

    work = pathlib.Path(tempfile.mkdtemp(prefix="sarovel-nginx-bench-"))
    os.chmod(work, 0o700)
    results = {"host": {"cpus": os.cpu_count(), "cpu_model": api_bench.cpu_model(), "kernel": os.uname().release},
               "load_average_start": open("/proc/loadavg").read().split()[:3], "nice": args.nice,
               "server_core": args.server_core, "client_cores": args.client_cores, "rounds": args.rounds,
               "duration_s": args.duration, "warmup_s": args.warmup, "h1_connections": args.connections,
               "h2_connections": args.h2_connections, "h2_streams": args.h2_streams,
               "per_address": args.per_address, "runs": [], "poll": []}
    manager = nginx = None
    try:
        ca, cert, key = api_bench.make_certificates(work / "certs")
        admin_port = api_bench.free_port()
        data_dir, token = api_bench.make_data_dir(work, server_bin, admin_port, cert, key, args.pools_base)
        token_file = work / "token"
        api_bench.write_private(token_file, token.encode())
        # The manager starts at the default priority (its instances keep it) and is raised once they run.
        manager = api_bench.Manager(manager_bin, data_dir, args.setup_cores)
        log(f"serve ready on port {admin_port}, pid {manager.pid}")

        sources = api_bench.Sources()
        api = api_bench.Api(admin_port, token, ca, sources)
        t0 = time.monotonic()
        created = [api.request("POST", "/api/v1/instances", {
            "request_id": str(uuid.uuid4()),
            "settings": {"label": f"Bench {n:03}", "region": "eu-west", "relay_enabled": False,
                         "relay_mbps": 100, "memory_mib": 1024, "autostart": False}})["instance"]
            for n in range(api_bench.INSTANCES)]
        for instance in created:
            api.request("POST", f"/api/v1/instances/{instance['id']}/start")
        api.close()
        log(f"created and started {len(created)} instances in {time.monotonic() - t0:.1f} s")

        answers = {}
        for name, path in PATHS.items():
            headers, body = fetch(admin_port, token, ca, path, sources.take())
            answers[name] = (path, headers, body)
        listing = json.loads(answers["instances"][2])["instances"]
        results["instances_running"] = sum(1 for entry in listing if entry["status"] == "running")
        results["answer_bytes"] = {name: len(body) for name, (_, _, body) in answers.items()}
        log(f"answers: {results['answer_bytes']}, {results['instances_running']} instances running")

        nginx_port = api_bench.free_port()
        (work / "nginx").mkdir(mode=0o700)
        config = write_nginx_config(work / "nginx", nginx_port, cert, key, answers)
        nginx = Nginx(config, args.server_core, args.nice)
        nginx.wait_listening(nginx_port)
        results["nginx_version"] = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
        manager.pin(str(args.server_core))
        for task in os.listdir(f"/proc/{manager.pid}/task"):
            os.setpriority(os.PRIO_PROCESS, int(task), args.nice)
        servers = {"ours": (admin_port, manager.pid), "nginx": (nginx_port, nginx.pid)}
        log(f"nginx on port {nginx_port}, pid {nginx.pid}; both servers on core {args.server_core}")

        budget = api_bench.RateBudget()
        budget.spend(sources.next)
        offset = [0]

        def client(server, extra, duration, warmup):
            """One timed run of the load client; the caller holds the benchmark lock."""
            port, pid = servers[server]
            needed = 600
            if server == "ours":
                budget.wait_for(needed)
                max_sources = budget.available()
            else:
                max_sources = 60_000
            command = ["taskset", "-c", args.client_cores, str(load_bin),
                       "--port", str(port), "--host", "localhost", "--token-file", str(token_file),
                       "--ca", str(ca), "--threads", str(client_threads), "--warmup", str(warmup),
                       "--duration", str(duration), "--per-address", str(args.per_address),
                       "--source-offset", str(offset[0]), "--max-sources", str(max_sources),
                       "--watch-pid", str(pid), *extra]
            out = subprocess.run(command, check=True, capture_output=True, text=True,
                                 timeout=warmup + duration + 600, **api_bench.priority(args.nice)).stdout
            run = json.loads(out)
            offset[0] += run["sources_used"]
            if server == "ours":
                budget.spend(run["sources_used"])
            cpu = run["watched_cpu_seconds"]
            run["server_cpu_utilisation"] = round(cpu / run["measured_seconds"], 2) if cpu >= 0 else None
            return run

        def run_case(server, name, proto, round_number):
            if proto == "h1":
                extra = ["--connections", str(args.connections)]
            else:
                extra = ["--http2", "--connections", str(args.h2_connections), "--streams", str(args.h2_streams)]
                if server == "nginx":
                    extra.append("--alpn-h2")
            run = client(server, extra + ["--paths", PATHS[name]], args.duration, args.warmup)
            run.update({"round": round_number, "answer": name, "http": proto, "server": server})
            return run

        cases = [(name, proto) for name in PATHS for proto in ("h1", "h2")]
        if "load" not in skip:
            for round_number in range(args.rounds):
                order = ["ours", "nginx"] if round_number % 2 == 0 else ["nginx", "ours"]
                for name, proto in cases:
                    # Both sides of a pair run under one hold of the lock, seconds apart.
                    budget.wait_for(600)
                    with bench_lock():
                        pair = [run_case(server, name, proto, round_number) for server in order]
                    results["runs"].extend(pair)
                    save(args, results)
                    for run in pair:
                        log(f"  round {round_number} {name:9} {proto} {run['server']:5}: "
                            f"{run['requests_per_second']:8.0f} req/s, p50 {run['p50_ms']:.2f} ms, p99 "
                            f"{run['p99_ms']:.2f} ms, server cpu {run['server_cpu_utilisation']}, client cpu "
                            f"{run['client_cpu_seconds']:.1f} s, statuses {run['statuses']}, resumed "
                            f"{run['resumed']}/{run['connections_opened']}, errors {run['transport_errors']} "
                            f"{run['first_error']}")

        if "poll" not in skip:
            for proto in args.poll_protocols.split(","):
                extra = ["--mode", "poll", "--connections", str(args.poll_clients), "--interval",
                         str(args.poll_interval), "--paths", ",".join(POLL_PATHS)]
                if proto == "h2":
                    extra.insert(0, "--http2")
                with bench_lock():
                    run = client("ours", extra, args.poll_seconds, args.poll_interval)
                run.update({"http": proto, "server": "ours", "clients": args.poll_clients,
                            "interval_s": args.poll_interval})
                results["poll"].append(run)
                save(args, results)
                log(f"  console polling {proto}, {args.poll_clients} clients every {args.poll_interval} s: "
                    f"{run['requests_per_second']:.0f} req/s, p50 {run['p50_ms']:.2f} ms, p99 {run['p99_ms']:.2f} ms, "
                    f"max {run['max_ms']:.2f} ms, statuses {run['statuses']}, errors {run['transport_errors']} "
                    f"{run['first_error']}")
        if args.profile > 0:
            results["profile"] = {name: profile(args, client, manager.pid, work, name) for name in PATHS}
        results["load_average_end"] = open("/proc/loadavg").read().split()[:3]
    except Exception:
        if manager is not None:
            log("manager's standard error, last lines:\n" + "".join(manager.stderr_lines[-20:]))
        raise
    finally:
        if nginx is not None:
            nginx.stop()
        api_bench.end_run(manager, work, args.keep)

    results["table"] = table(results)
    save(args, results)
    print(results["table"])


def save(args, results):
    """The results so far, written after every step so that an interrupted run keeps them."""
    api_bench.write_results(args.json, results)


@contextlib.contextmanager
def bench_lock():
    """The machine's benchmark lock (the one `flock /tmp/bench.lock` takes), held for a block."""
    with open(BENCH_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def profile(args, client, pid, work, name):
    """Where the manager's core goes under HTTP/1.1 load of one answer: perf samples (no call graphs)
    by shared object and by symbol, above 1% each."""
    data = work / f"perf-{name}.data"
    # The sampling and the load share one hold of the lock, so that no other benchmark runs in between.
    with bench_lock():
        perf = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "-p", str(pid), "-o", str(data), "--",
                                 "sleep", str(args.profile + 1.5)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run = client("ours", ["--connections", str(args.connections), "--paths", PATHS[name]], args.profile, 1)
        perf.wait()
    views = {}
    for sort in ("dso", "symbol"):
        report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children", "--sort", sort,
                                 "--percent-limit", "1"], capture_output=True, text=True).stdout
        views[sort] = [line.strip() for line in report.splitlines() if line.strip() and not line.startswith("#")]
    log(f"  profile of {name} at {run['requests_per_second']:.0f} req/s:\n    " + "\n    ".join(views["dso"]) +
        "\n    " + "\n    ".join(views["symbol"][:25]))
    return {"requests_per_second": run["requests_per_second"], **views}


def table(results):
    """Markdown: per answer and protocol, the medians over rounds of each side and the median of the
    per-round ratios (ours / nginx)."""
    lines = ["| answer | HTTP | ours req/s | nginx req/s | ratio (median of rounds) | ratios per round | "
             "ours p50 / p99 ms | nginx p50 / p99 ms |", "|---|---|---|---|---|---|---|---|"]
    runs = results["runs"]
    for name in PATHS:
        for proto in ("h1", "h2"):
            pick = {server: sorted((r for r in runs if r["answer"] == name and r["http"] == proto
                                    and r["server"] == server), key=lambda r: r["round"])
                    for server in ("ours", "nginx")}
            if not pick["ours"] or not pick["nginx"]:
                continue
            # A ratio pairs the two sides of one round, measured seconds apart; a round that one side
            # is missing (an interrupted run) has no ratio.
            nginx_by_round = {r["round"]: r for r in pick["nginx"]}
            ratios = [o["requests_per_second"] / nginx_by_round[o["round"]]["requests_per_second"]
                      for o in pick["ours"] if o["round"] in nginx_by_round
                      and nginx_by_round[o["round"]]["requests_per_second"] > 0]
            row = [name, "1.1" if proto == "h1" else "2"]
            for server in ("ours", "nginx"):
                row.append(f"{median([r['requests_per_second'] for r in pick[server]]):,.0f}")
            row.append(f"**{median(ratios):.2f}**" if ratios else "-")
            row.append(", ".join(f"{r:.2f}" for r in ratios))
            for server in ("ours", "nginx"):
                row.append(f"{median([r['p50_ms'] for r in pick[server]]):.2f} / "
                           f"{median([r['p99_ms'] for r in pick[server]]):.2f}")
            lines.append("| " + " | ".join(row) + " |")
    for run in results["poll"]:
        per_path = ", ".join(f"{path.rsplit('/', 1)[1]} {values['p99_ms']:.1f}" for path, values in run["paths"].items())
        lines.append("")
        lines.append(f"Console polling, HTTP/{'1.1' if run['http'] == 'h1' else '2'}: {run['clients']} clients every "
                     f"{run['interval_s']} s for {run['measured_seconds']:.0f} s, {run['ok']} answers "
                     f"(statuses {run['statuses']}, transport errors {run['transport_errors']}): p50 "
                     f"{run['p50_ms']:.2f} ms, p99 **{run['p99_ms']:.2f} ms** (per path: {per_path}), "
                     f"max {run['max_ms']:.2f} ms")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
