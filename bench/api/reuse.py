#!/usr/bin/python3
"""Latency of larger answers on one reused connection: GET /api/v1/audit and GET /api/v1/instances with
128 instances, two manager builds side by side in one run.

What it does, on 127.0.0.0/8 only, for each build and each transport (plain HTTP, TLS), in alternating
rounds so that both builds see the same machine:
  1. Makes a data directory by hand (the files `init` writes; 128 instances allowed), runs `serve` on it
     and creates 128 stopped instances through the API, which also fills the audit log; archives and
     restores 20 of them for 40 more audit entries (--audit-extra).
  2. For each of the two routes: one keep-alive connection from a source address of its own sends
     `--warmup` requests, then `--requests` more, one at a time; each is timed from the request's first
     byte to the answer's last. The timing client is a bare socket that sends prepared request bytes and
     reads the answer by its content-length, so that the figures hold little client work (no header
     parsing library, no JSON).
  3. Stops the manager with SIGINT.

Usage: /usr/bin/python3 bench/api/reuse.py --before OLD_BINARY --after NEW_BINARY
           [--server-bin build/dev/tools/community-server/sarovel-community-server] [--rounds 3]
           [--server-cpus 4-5 --client-cpus 6-7]
Prints median and p99 per build, transport and route, and writes them as JSON (--json).
"""

import argparse
import json
import os
import pathlib
import shutil
import socket
import ssl
import sys
import tempfile
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import run as api_bench  # noqa: E402
import stats  # noqa: E402  (bench/stats.py: percentiles and medians)

ROUTES = ["/api/v1/audit", "/api/v1/instances"]


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


class TimedConnection:
    """One kept-alive connection that sends the same prepared request again and again."""

    def __init__(self, port, token, ca, source, route):
        sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ca is not None:
            sock = ssl.create_default_context(cafile=str(ca)).wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.request = (f"GET {route} HTTP/1.1\r\nHost: localhost:{port}\r\n"
                        f"Authorization: Bearer {token}\r\n\r\n").encode()
        self.buffer = bytearray(1 << 20)
        self.view = memoryview(self.buffer)

    def exchange(self):
        """Sends the request and reads the whole answer; returns the body's length."""
        self.sock.sendall(self.request)
        got = 0
        head_end = -1
        while head_end < 0:
            n = self.sock.recv_into(self.view[got:])
            if n == 0:
                raise RuntimeError("connection closed")
            got += n
            head_end = self.buffer.find(b"\r\n\r\n", 0, got)
        lines = bytes(self.buffer[:head_end]).lower().split(b"\r\n")
        if not lines[0].startswith(b"http/1.1 200"):
            raise RuntimeError(f"answer: {lines[0]!r}")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name == b"content-length":
                length = int(value)
        total = head_end + 4 + length
        while got < total:
            n = self.sock.recv_into(self.view[got:total])
            if n == 0:
                raise RuntimeError("connection closed")
            got += n
        return length

    def close(self):
        self.sock.close()


def measure(binary, server_bin, tls, args, sources, work):
    root = pathlib.Path(tempfile.mkdtemp(prefix="reuse-", dir=work))
    ca = cert = key = None
    if tls:
        ca, cert, key = api_bench.make_certificates(root / "certs")
    port = api_bench.free_port()
    data, token = api_bench.make_data_dir(root, server_bin, port, cert, key, args.pools_base)
    manager = api_bench.Manager(binary, data, args.server_cpus)
    try:
        creator = api_bench.Api(port, token, ca, sources)
        for n in range(api_bench.INSTANCES):
            creator.request("POST", "/api/v1/instances", {
                "request_id": str(uuid.uuid4()),
                "settings": {"label": f"Bench {n}", "region": "eu-west", "relay_enabled": False, "relay_mbps": 100,
                             "memory_mib": 1024, "autostart": False}})
        # Archiving and restoring a few instances adds audit entries, so that the audit answer (about 19 KB)
        # lies between one TLS record and one loopback segment, where a split answer waits longest.
        listed = creator.request("GET", "/api/v1/instances")["instances"]
        for item in listed[:args.audit_extra // 2]:
            instance = item["instance"]["id"]
            creator.request("POST", f"/api/v1/instances/{instance}/archive")
            creator.request("POST", f"/api/v1/instances/{instance}/restore")
        creator.close()
        result = {}
        for route in ROUTES:
            # One connection and one source address for the whole route (at most 200 requests).
            client = TimedConnection(port, token, ca, sources.take(), route)
            size = 0
            for _ in range(args.warmup):
                size = client.exchange()
            times = []
            for _ in range(args.requests):
                start = time.perf_counter()
                client.exchange()
                times.append((time.perf_counter() - start) * 1000)
            client.close()
            result[route] = {"bytes": size, "times_ms": times}
        return result
    finally:
        manager.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True, help="the manager build to compare against")
    parser.add_argument("--after", required=True, help="the manager build under test")
    parser.add_argument("--server-bin", default=str(api_bench.ROOT / "build" / "dev" / "tools" / "community-server" /
                                                    "sarovel-community-server"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--requests", type=int, default=150, help="per route and connection (at most 200)")
    parser.add_argument("--pools-base", type=int, default=12000, help="first port of the instance port pools (12000-18999)")
    parser.add_argument("--audit-extra", type=int, default=40, help="audit entries added beyond the creations")
    parser.add_argument("--server-cpus", default="0-{}".format(max(0, os.cpu_count() - 1)),
                        help="taskset list for the manager (default: every core)")
    parser.add_argument("--client-cpus", help="cores this script runs on (default: unchanged)")
    parser.add_argument("--json", help="write all results here")
    args = parser.parse_args()
    if args.client_cpus:
        os.sched_setaffinity(0, parse_cpus(args.client_cpus))
    if args.warmup + args.requests > 200:
        parser.error("the listener allows 240 requests a minute per address: keep warmup + requests <= 200")
    builds = {"before": pathlib.Path(args.before), "after": pathlib.Path(args.after)}
    server_bin = pathlib.Path(args.server_bin)
    sources = api_bench.Sources()
    work = tempfile.mkdtemp(prefix="sarovel-reuse-")
    samples = {}
    try:
        for round_no in range(args.rounds):
            for transport in ("plain", "tls"):
                order = ["before", "after"] if round_no % 2 == 0 else ["after", "before"]
                for build in order:
                    api_bench.log(f"round {round_no + 1}: {build}, {transport}")
                    result = measure(builds[build], server_bin, transport == "tls", args, sources, work)
                    for route, values in result.items():
                        entry = samples.setdefault((build, transport, route), {"bytes": values["bytes"], "times": []})
                        entry["times"].extend(values["times_ms"])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    summary = []
    print(f"{'build':8} {'transport':9} {'route':20} {'bytes':>7} {'median ms':>10} {'p99 ms':>8}")
    for (build, transport, route), entry in sorted(samples.items(), key=lambda kv: (kv[0][1], kv[0][2], kv[0][0] != "before")):
        median = stats.median(entry["times"])
        p99 = stats.percentile(entry["times"], 99)
        summary.append({"build": build, "transport": transport, "route": route, "bytes": entry["bytes"],
                        "requests": len(entry["times"]), "median_ms": round(median, 2), "p99_ms": round(p99, 2)})
        print(f"{build:8} {transport:9} {route:20} {entry['bytes']:>7} {median:>10.2f} {p99:>8.2f}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(summary, indent=2))


if __name__ == "__main__":
    main()
