#!/usr/bin/python3
"""Latency and memory of the public port forwarder next to nginx's stream module and HAProxy, in one run.

Uses the terminator configurations of compare.py (same certificate, TLS policy, session tickets as the
manager sends them, one core each at the same raised priority) and adds three measurements:

  rtt    round trips of 64-byte and 8 KiB messages echoed one at a time through the terminator to an
         echo backend, plain TCP and TLS: p50 and p99 (bench_latency_probe rtt). The backend echoes
         4 KiB at a time, the second part of an 8 KiB message --part-pause-us (200) after the first
  first  a new TLS connection's first request while new connections arrive at --storm-rate per second:
         p50 and p99 from the request's first byte, after the handshake, to the answer's last byte
         (bench_latency_probe storm, against the HTTP backend)
  rss    the terminator's resident memory per idle TLS connection: a freshly started server, then
         --rss-connections connections opened one after the other, each handshaken and given one
         request and its answer, then left idle; the growth of the server's RSS over its RSS before,
         divided by the number of connections

`ours-before` is the forwarder host of a second build (--before-build-dir, for example the previous
commit built in its own tree), run side by side with the current one. Rounds rotate the order of the
servers; the report gives medians over the rounds.

  bench/forwarder/latency.py --build-dir build/fbench [--before-build-dir /tmp/before/build/fbench]
                             [--rounds 5] [--metrics rtt,first,rss]
"""

import argparse
import json
import os
import resource
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import compare  # noqa: E402
import stats  # noqa: E402  (bench/stats.py: percentiles and medians)

METRICS = ("rtt", "first", "rss")
RTT_SIZES = (64, 8192)


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


class LatencyBench(compare.Bench):
    def __init__(self, args):
        super().__init__(args)
        self.echo_port = compare.free_port()
        self.echo = None
        self.before = Path(args.before_build_dir).resolve() if args.before_build_dir else None

    def probe(self):
        return str(self.build / "bench/forwarder/bench_latency_probe")

    def start_echo(self):
        self.echo = subprocess.Popen(self.prefix(self.args.backend_cores) + [self.probe(), "echo-server", "--port",
                                     str(self.echo_port), "--part-pause-us", str(self.args.part_pause_us)], stdout=subprocess.DEVNULL,
                                     preexec_fn=self.raise_priority)
        compare.wait_for_port(self.echo_port, self.echo)

    def command(self, name, port, backend, plain):
        """The terminator `name` on `port` forwarding to `backend`, with TLS or plain."""
        saved = self.backend_port, self.build
        self.backend_port = backend
        try:
            if name == "ours-before":
                self.build = self.before
                name = "ours"
            command = self.server_command(name, port)
        finally:
            self.backend_port, self.build = saved
        if not plain:
            return command
        if name == "ours":
            return [part for part in command if part not in ("--cert", "--key", str(self.cert), str(self.key))] + \
                ["--plain"]
        if name == "nginx":
            config = next(Path(part) for part in command if part.endswith("nginx.conf"))
            text = config.read_text().replace(f"listen 127.0.0.1:{port} ssl;", f"listen 127.0.0.1:{port};")
            lines = [line for line in text.splitlines() if not line.strip().startswith("ssl_")]
            config.write_text("\n".join(lines) + "\n")
            return command
        if name == "haproxy":
            config = next(Path(part) for part in command if part.endswith("haproxy.cfg"))
            config.write_text(config.read_text().replace(f" ssl crt {self.combined} alpn http/1.1", ""))
            return command
        raise ValueError(name)

    def start(self, name, backend, plain):
        port = compare.free_port()
        # Each terminator gets a work directory of its own, since the configuration files are per run.
        self.work = self.work_root / f"{name}-{port}"
        self.work.mkdir()
        process = subprocess.Popen(self.command(name, port, backend, plain), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, preexec_fn=self.raise_priority)
        try:
            compare.wait_for_port(port, process)
        except RuntimeError as error:
            compare.stop(process)
            raise RuntimeError(f"{name}: {error}: {process.stderr.read() if process.stderr else ''}")
        return process, port

    def run_probe(self, *args):
        result = subprocess.run(self.prefix(self.args.client_cores) + [self.probe(), *args], capture_output=True,
                                text=True, preexec_fn=self.raise_priority, timeout=300)
        if result.returncode != 0:
            raise RuntimeError(f"bench_latency_probe {' '.join(args)} failed: {result.stderr}")
        return json.loads(result.stdout)

    def rss_per_connection(self, process, port):
        """KiB of the server's RSS per idle TLS connection that has passed one request."""
        context = ssl.create_default_context(cafile=str(self.cert))
        before = rss_kib(process.pid)
        held = []
        try:
            for _ in range(self.args.rss_connections):
                raw = socket.create_connection(("127.0.0.1", port), timeout=10)
                tls = context.wrap_socket(raw, server_hostname="localhost")
                tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                answer = b""
                while not answer.endswith(b"Hello, world\n"):
                    chunk = tls.recv(4096)
                    if not chunk:
                        raise RuntimeError("the server closed a connection of the memory run")
                    answer += chunk
                held.append(tls)
            time.sleep(1)  # not a synchronisation: lets the server finish what it does after the answers
            after = rss_kib(process.pid)
        finally:
            for tls in held:
                tls.close()
        return (after - before) / self.args.rss_connections

    def servers(self):
        names = ["ours"] + (["ours-before"] if self.before else []) + ["nginx", "haproxy"]
        return [n for n in names if n in self.args.servers or (n == "ours-before" and self.before)]

    def run(self):
        self.work_root = self.work
        self.start_backend()
        self.start_echo()
        names = self.servers()
        samples = {}
        running = {}
        try:
            for name in names:
                if "rtt" in self.args.metrics:
                    running[(name, "tls-echo")] = self.start(name, self.echo_port, plain=False)
                    running[(name, "plain-echo")] = self.start(name, self.echo_port, plain=True)
                if {"first", "rss"} & set(self.args.metrics):
                    running[(name, "tls-http")] = self.start(name, self.backend_port, plain=False)
                    seen = self.check(name, running[(name, "tls-http")][1])
                    print(f"# {name}: {seen['protocol']} {seen['cipher']}, {seen['tickets']} session tickets per "
                          f"full handshake", flush=True)
            for round_index in range(self.args.rounds):
                shift = round_index % len(names)
                order = names[shift:] + names[:shift]
                for name in order:
                    line = []
                    if "rtt" in self.args.metrics:
                        for mode in ("plain", "tls"):
                            process, port = running[(name, f"{mode}-echo")]
                            for size in RTT_SIZES:
                                run = self.run_probe("rtt", "--port", str(port), "--size", str(size), "--count",
                                                     str(self.args.rtt_count), *(["--tls"] if mode == "tls" else []))
                                for stat in ("p50", "p99"):
                                    key = f"rtt {mode} {size} B {stat} (us)"
                                    samples.setdefault(key, {}).setdefault(name, []).append(run[f"{stat}_us"])
                                line.append(f"{mode} {size} B p50 {run['p50_us']:.0f} us")
                    if "first" in self.args.metrics:
                        process, port = running[(name, "tls-http")]
                        run = self.run_probe("storm", "--port", str(port), "--rate", str(self.args.storm_rate),
                                             "--duration", str(self.args.duration), "--threads",
                                             str(self.args.storm_threads))
                        for stat in ("p50", "p99"):
                            key = f"first request {stat} (us)"
                            samples.setdefault(key, {}).setdefault(name, []).append(run[f"{stat}_us"])
                        samples.setdefault("storm connections/s", {}).setdefault(name, []).append(run["rate"])
                        line.append(f"first p50 {run['p50_us']:.0f} us at {run['rate']:.0f}/s "
                                    f"({run['failures']} failed)")
                    if "rss" in self.args.metrics:
                        # A fresh server each time: memory that an earlier run freed inside the process
                        # would otherwise be counted in the "before" and reused unseen.
                        process, port = self.start(name, self.backend_port, plain=False)
                        try:
                            kib = self.rss_per_connection(process, port)
                        finally:
                            compare.stop(process)
                        samples.setdefault("RSS per idle TLS connection (KiB)", {}).setdefault(name, []).append(kib)
                        line.append(f"rss {kib:.1f} KiB/connection")
                    print(f"round {round_index + 1} {name}: " + ", ".join(line), flush=True)
        finally:
            for process, _ in running.values():
                compare.stop(process)
            compare.stop(self.backend)
            compare.stop(self.echo)
        return samples


def report(samples, names):
    lines = ["| measure | " + " | ".join(names) + " | ours / nginx | ours / HAProxy |",
             "|---|" + "---|" * len(names) + "---|---|"]
    summary = {}
    for key, by_server in samples.items():
        medians = {n: stats.median(by_server[n]) for n in names if n in by_server}
        cells = " | ".join(f"{medians[n]:,.1f}" if n in medians else "-" for n in names)
        ratios = []
        for peer in ("nginx", "haproxy"):
            ratios.append(f"{medians['ours'] / medians[peer]:.2f}" if peer in medians and medians[peer] else "-")
        lines.append(f"| {key} | {cells} | {ratios[0]} | {ratios[1]} |")
        summary[key] = medians
    return "\n".join(lines), summary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build/fbench")
    parser.add_argument("--before-build-dir")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--duration", type=int, default=4, help="seconds of each handshake storm")
    parser.add_argument("--servers", default="ours,nginx,haproxy")
    parser.add_argument("--metrics", default=",".join(METRICS))
    parser.add_argument("--rtt-count", type=int, default=2000)
    parser.add_argument("--part-pause-us", type=int, default=200,
                        help="pause of the echo backend between the 4 KiB parts of one message")
    parser.add_argument("--storm-rate", type=int, default=1000)
    parser.add_argument("--storm-threads", type=int, default=16)
    parser.add_argument("--rss-connections", type=int, default=2000)
    parser.add_argument("--server-core", default="1")
    parser.add_argument("--backend-cores", default="2-3")
    parser.add_argument("--client-cores", default="4-7")
    parser.add_argument("--nice", type=int, default=-20)
    parser.add_argument("--json")
    args = parser.parse_args()
    args.servers = [s.strip() for s in args.servers.split(",") if s.strip()]
    args.metrics = [m for m in METRICS if m in {x.strip() for x in args.metrics.split(",")}]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    bench = LatencyBench(args)
    names = bench.servers()
    started = time.time()
    load = os.getloadavg()
    samples = bench.run()
    text, summary = report(samples, names)
    print()
    print(f"Medians over {args.rounds} rounds; load average at the start {load[0]:.1f}, at the end "
          f"{os.getloadavg()[0]:.1f}; {time.time() - started:.0f} s in all.")
    print(text)
    print("TLS seen by the check client: " + "; ".join(
        f"{n} {d['protocol']} {d['cipher']}, {d['tickets']} tickets" for n, d in bench.details.items()))
    if args.json:
        Path(args.json).write_text(json.dumps({"samples": samples, "summary": summary, "tls": bench.details},
                                              indent=2))


if __name__ == "__main__":
    sys.exit(main())
