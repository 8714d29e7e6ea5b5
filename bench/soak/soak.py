#!/usr/bin/python3
"""Soak run: the manager with 128 running stand-in instances, 2,048 forwarded TLS connections and 128
console-like API clients, for a long while; its descriptors, threads and RSS are sampled throughout.

What it does, on 127.0.0.0/8 only:
  1. The host of bench/api/run.py: a throwaway CA and leaf, a TLS data directory allowing 128 instances
     whose pinned server is the stand-in, `serve` pinned to --manager-cpus (its instances inherit the
     pinning), 128 instances created and started through the API.
  2. For --duration seconds:
     - 2,048 TLS connections through the instances' public ports (16 per instance). Each one sends the
       start of a request head, then another header line every 15-45 s, and after 1-4 minutes ends the
       head, reads the instance's answer (the stand-in closes after answering) and is opened again, so
       the count stays at 2,048 while connections come and go through the forwarder.
     - 128 console clients, each from its own 127.2.0.0/16 source address: signs in with the bootstrap
       token (a session cookie and its CSRF token), then every 5 s asks for status, instances and jobs
       at once over up to three kept-alive connections, and for the audit log every sixth time, as the
       web console does.
     - Every 10 s: the manager's open descriptors, threads and RSS, the forwarded connections that reach
       the instances' backends, and the client counters.
  3. After the traffic stops and its connections close: a last sample (descriptors back to their count
     before the traffic), then every permit taken back: 32 bearer-token requests sent at once from 32
     fresh addresses, ten rounds, must all be answered 200 (an in-flight permit of the API that was never
     returned would show as "busy" answers), and 2,048 forwarded connections opened again must all reach
     the instances (the forwarder admits 2,048 at once over all instances and refuses the rest). Then
     SIGINT, and no instance left running.

The verdict compares the minute after --warmup with the last minute: the highest descriptor and thread
counts must not grow, and RSS may grow by at most --rss-slack MiB from the first sample after warm-up to
the last. The warm-up lasts until every forwarded connection of the start has been replaced at least once
(lifetimes of up to 4 minutes, plus the wait for the next header line). A run that takes fewer than two
samples (one every 10 s) at or after the warm-up shows no growth either way: its verdict is "no verdict"
and it exits 1, as a run with a fault does. --duration must therefore exceed --warmup by more than 10 s.
The exit status is 0 only for the verdict "clean".

A forwarded connection opened again right after the previous one closed may be refused (reset) while
the forwarder is still releasing the old one's place under its 2,048 limit; those are counted as
forwarded_error_* and the slot tries again a second later.

Usage (from the repository root, after `cmake --preset bench && cmake --build build/bench --target
sarovel-cluster-manager sarovel-community-server`):
  flock /tmp/bench.lock /usr/bin/python3 bench/soak/soak.py [--build-dir build/bench] [--duration 600]
        [--warmup 300] [--rss-slack 8] [--manager-cpus 4-7] [--client-cpus 0,1] [--json out.json]
"""

import argparse
import asyncio
import http.client
import json
import os
import pathlib
import random
import resource
import ssl
import sys
import tempfile
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "api"))
sys.path.insert(0, str(ROOT / "bench"))
import run as host  # noqa: E402  (bench/api/run.py: certificates, data directory, manager, API helper)
import stats  # noqa: E402  (bench/stats.py: percentiles and medians)

INSTANCES = host.INSTANCES
PER_INSTANCE = 16
CONSOLES = 128
POLL_SECONDS = 5
SAMPLE_SECONDS = 10
HANDSHAKES_AT_ONCE = 64
PERMITS = 32


def log(message):
    host.log(f"[{time.strftime('%H:%M:%S')}] {message}")


class Counters:
    def __init__(self):
        self.values = {}

    def add(self, name, n=1):
        self.values[name] = self.values.get(name, 0) + n

    def snapshot(self):
        return dict(sorted(self.values.items()))


async def read_answer(reader):
    """One HTTP/1.1 answer: (status, headers by lower-case name, body). Content-Length or chunked."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"][0]))
    elif "chunked" in ",".join(headers.get("transfer-encoding", [])).lower():
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    else:
        body = b""
    return status, headers, body


def close_writer(writer):
    try:
        writer.close()
    except Exception:  # noqa: BLE001 - the connection is gone either way
        pass


class Soak:
    def __init__(self, args, admin_port, token, ca, public_ports):
        self.args = args
        self.admin_port = admin_port
        self.token = token
        self.context = ssl.create_default_context(cafile=str(ca))
        self.public_ports = public_ports
        self.counters = Counters()
        self.latencies = []  # console request latencies in ms
        self.stopping = asyncio.Event()
        self.handshakes = asyncio.Semaphore(HANDSHAKES_AT_ONCE)
        self.open_forwarded = 0

    async def pause(self, seconds):
        """Sleeps unless the run is stopping; False once it is."""
        try:
            await asyncio.wait_for(self.stopping.wait(), seconds)
            return False
        except asyncio.TimeoutError:
            return True

    # ---- forwarded connections ----

    async def forwarded(self, port, n):
        rng = random.Random(port * 100 + n)
        while not self.stopping.is_set():
            writer = None
            try:
                async with self.handshakes:
                    reader, writer = await asyncio.wait_for(
                        asyncio.open_connection("127.0.0.1", port, ssl=self.context,
                                                server_hostname="localhost"), 30)
                self.counters.add("forwarded_opened")
                self.open_forwarded += 1
                writer.write(b"GET /health HTTP/1.1\r\nHost: localhost\r\n")
                await writer.drain()
                lifetime = time.monotonic() + rng.uniform(60, 240)
                line = 0
                while time.monotonic() < lifetime:
                    if not await self.pause(rng.uniform(15, 45)):
                        break
                    line += 1
                    writer.write(f"X-Soak-{line}: {'x' * rng.randint(1, 64)}\r\n".encode())
                    await writer.drain()
                    self.counters.add("forwarded_lines")
                if self.stopping.is_set():
                    break
                writer.write(b"\r\n")
                await writer.drain()
                status, _, _ = await asyncio.wait_for(read_answer(reader), 30)
                self.counters.add(f"forwarded_answers_{status}")
                rest = await asyncio.wait_for(reader.read(), 30)
                if rest:
                    self.counters.add("forwarded_extra_bytes")
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ssl.SSLError) as e:
                self.counters.add(f"forwarded_error_{type(e).__name__}")
                await self.pause(1)
            finally:
                if writer is not None:
                    self.open_forwarded -= 1
                    close_writer(writer)

    # ---- console clients ----

    def head(self, method, path, cookie=None, csrf=None, body=None):
        lines = [f"{method} /api/v1{path} HTTP/1.1", f"Host: localhost:{self.admin_port}", "Accept: */*"]
        if cookie:
            lines.append(f"Cookie: sv_manager={cookie}")
        if method != "GET":
            lines.append(f"Origin: https://localhost:{self.admin_port}")
            if csrf:
                lines.append(f"X-CSRF-Token: {csrf}")
        data = b""
        if body is not None:
            data = json.dumps(body).encode()
            lines += ["Content-Type: application/json", f"Content-Length: {len(data)}"]
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + data

    async def console(self, index):
        source = f"127.2.{1 + index // 250}.{1 + index % 250}"
        rng = random.Random(index)
        connections = []  # (reader, writer) kept alive, at most three

        async def connection():
            async with self.handshakes:
                return await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", self.admin_port, ssl=self.context,
                                            server_hostname="localhost", local_addr=(source, 0)), 30)

        async def call(request, slot):
            while len(connections) <= slot:
                connections.append(None)
            if connections[slot] is None:
                connections[slot] = await connection()
                self.counters.add("console_connections")
            reader, writer = connections[slot]
            started = time.monotonic()
            try:
                writer.write(request)
                await writer.drain()
                status, headers, body = await asyncio.wait_for(read_answer(reader), 30)
            except BaseException:
                close_writer(writer)
                connections[slot] = None
                raise
            self.latencies.append((time.monotonic() - started) * 1000)
            if "close" in ",".join(headers.get("connection", [])).lower():
                close_writer(writer)
                connections[slot] = None
            return status, headers, body

        cookie = None
        polls = 0
        await self.pause(rng.uniform(0, POLL_SECONDS))
        while not self.stopping.is_set():
            try:
                if cookie is None:
                    status, headers, body = await call(
                        self.head("POST", "/session", body={"token": self.token}), 0)
                    self.counters.add(f"console_login_{status}")
                    if status == 200:
                        cookie = headers["set-cookie"][0].split(";")[0].split("=", 1)[1]
                        # The console keeps the CSRF token for its writes; the soak only reads.
                        if not json.loads(body).get("csrf"):
                            raise ValueError("login without a CSRF token")
                    else:
                        await self.pause(POLL_SECONDS)
                        continue
                paths = ["/status", "/instances", "/jobs"]
                if polls % 6 == 0:
                    paths.append("/audit")
                polls += 1
                answers = await asyncio.gather(
                    *(call(self.head("GET", path, cookie), slot) for slot, path in enumerate(paths[:3])))
                if len(paths) > 3:
                    answers.append(await call(self.head("GET", paths[3], cookie), 0))
                for status, _, _ in answers:
                    self.counters.add(f"console_{status}")
                    if status == 401:
                        cookie = None
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ssl.SSLError,
                    ValueError) as e:
                self.counters.add(f"console_error_{type(e).__name__}")
            await self.pause(POLL_SECONDS)
        for entry in connections:
            if entry is not None:
                close_writer(entry[1])

    async def run(self, duration, sample):
        tasks = [asyncio.create_task(self.forwarded(port, n))
                 for port in self.public_ports for n in range(PER_INSTANCE)]
        tasks += [asyncio.create_task(self.console(i)) for i in range(CONSOLES)]
        started = time.monotonic()
        next_sample = started
        while time.monotonic() - started < duration:
            await asyncio.sleep(max(0.0, next_sample - time.monotonic()))
            await asyncio.get_running_loop().run_in_executor(None, sample, time.monotonic() - started)
            next_sample += SAMPLE_SECONDS
        self.stopping.set()
        await asyncio.gather(*tasks, return_exceptions=True)
        await asyncio.sleep(0.5)  # lets the transports finish closing


def permit_check(admin_port, token, ca, rounds=10):
    """PERMITS bearer requests released at once from fresh addresses, `rounds` times; the statuses seen."""
    statuses = {}
    lock = threading.Lock()
    context = ssl.create_default_context(cafile=str(ca))
    for r in range(rounds):
        barrier = threading.Barrier(PERMITS)

        def one(i):
            # 127.1.9.x and above: addresses the setup never used, each with an empty request window.
            n = 2000 + r * PERMITS + i
            source = f"127.1.{1 + n // 250}.{1 + n % 250}"
            conn = http.client.HTTPSConnection("localhost", admin_port, timeout=30, context=context,
                                               source_address=(source, 0))
            conn.connect()
            barrier.wait()
            conn.request("GET", "/api/v1/instances",
                         headers={"Host": f"localhost:{admin_port}", "Authorization": f"Bearer {token}"})
            response = conn.getresponse()
            response.read()
            with lock:
                statuses[response.status] = statuses.get(response.status, 0) + 1
            conn.close()

        threads = [threading.Thread(target=one, args=(i,)) for i in range(PERMITS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return statuses


def fit_pools(config_path, base):
    """Pools exactly as large as 128 instances need, from `base` on: a run of ten minutes must not meet
    another program's listener in a pool, and the fewer ports the pools span, the less likely it is."""
    config = json.loads(config_path.read_text())
    sizes = [("https_ports", INSTANCES), ("backend_ports", INSTANCES), ("relay_ports", INSTANCES),
             ("media_ports", INSTANCES * config["media_block"])]
    for name, size in sizes:
        config[name] = {"start": base, "end": base + size - 1}
        base += size
    if base > 65536:
        sys.exit("--pools-base too high: the pools need 2,432 ports")
    config_path.write_text(json.dumps(config, indent=2))


def percentile(values, p):
    value = stats.percentile(values, p)
    return None if value is None else round(value, 1)


def growth_after_warmup(samples, warmup):
    """What grew from the minute after warm-up to the last minute, or None when fewer than two samples
    lie at or after the warm-up (a run that short shows no growth either way)."""
    after_warmup = [s for s in samples if s["t_s"] >= warmup]
    if len(after_warmup) < 2:
        return None
    warm, last = after_warmup[0], after_warmup[-1]
    # Descriptors move by a few while connections are replaced, so the highest count of a minute is
    # compared, not two single samples.
    first_minute = [s for s in after_warmup if s["t_s"] < warm["t_s"] + 60]
    last_minute = [s for s in after_warmup if s["t_s"] > last["t_s"] - 60]
    growth = {k: max(s[k] for s in last_minute) - max(s[k] for s in first_minute)
              for k in ("open_fds", "threads")}
    growth["rss_mib"] = round(last["rss_mib"] - warm["rss_mib"], 1)
    return {
        "at_warmup": {k: warm[k] for k in ("t_s", "open_fds", "threads", "rss_mib")},
        "at_end": {k: last[k] for k in ("t_s", "open_fds", "threads", "rss_mib")},
        "samples": len(after_warmup),
        "growth": growth,
        "range": {k: [min(s[k] for s in after_warmup), max(s[k] for s in after_warmup)]
                  for k in ("open_fds", "threads", "rss_mib")}}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    parser.add_argument("--duration", type=float, default=600, help="seconds of traffic")
    parser.add_argument("--warmup", type=float, default=300,
                        help="seconds of traffic before the samples that the verdict compares")
    parser.add_argument("--rss-slack", type=float, default=8, help="MiB of RSS growth allowed after warm-up")
    parser.add_argument("--manager-cpus", default="4-7")
    parser.add_argument("--client-cpus", default="0,1")
    parser.add_argument("--pools-base", type=int, default=61000,
                        help="first port of the instance pools (they take 2,432 ports); the default lies "
                             "above the ephemeral range, away from the ports other tests on the machine use")
    parser.add_argument("--json", help="write all results here")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    if args.warmup < 0 or args.duration <= args.warmup + SAMPLE_SECONDS:
        parser.error(f"--duration must exceed --warmup by more than {SAMPLE_SECONDS} s: the verdict compares "
                     "samples taken after the warm-up")

    manager_bin, server_bin = host.bench_binaries(args.build_dir)
    os.sched_setaffinity(0, {int(c) for part in args.client_cpus.split(",") for c in
                             (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = pathlib.Path(tempfile.mkdtemp(prefix="sarovel-soak-"))
    results = {"host": {"cpus": os.cpu_count(), "cpu_model": host.cpu_model(), "kernel": os.uname().release},
               "load_average": open("/proc/loadavg").read().split()[:3], "duration_s": args.duration,
               "warmup_s": args.warmup, "manager_cpus": args.manager_cpus, "client_cpus": args.client_cpus}
    manager = None
    try:
        ca, cert, key = host.make_certificates(work / "certs")
        admin_port = host.free_port()
        data_dir, token = host.make_data_dir(work, server_bin, admin_port, cert, key, args.pools_base)
        fit_pools(data_dir / "manager.json", args.pools_base)
        manager = host.Manager(manager_bin, data_dir, args.manager_cpus)
        log(f"serve ready on port {admin_port}, pid {manager.pid}, cpus {args.manager_cpus}")
        sources = host.Sources()
        api = host.Api(admin_port, token, ca, sources)
        created = []
        for n in range(INSTANCES):
            created.append(api.request("POST", "/api/v1/instances", {
                "request_id": str(uuid.uuid4()),
                "settings": {"label": f"Soak {n:03}", "region": "eu-west", "relay_enabled": False,
                             "relay_mbps": 100, "memory_mib": 1024, "autostart": False}})["instance"])
        for instance in created:
            api.request("POST", f"/api/v1/instances/{instance['id']}/start")
        api.close()
        public_ports = [i["ports"]["https"] for i in created]
        backend_ports = [i["ports"]["backend"] for i in created]
        backend_range = (min(backend_ports), max(backend_ports))
        if host.listening_ports(backend_ports) != INSTANCES:
            raise RuntimeError("not every instance listens on its backend port")
        instance_pids = host.child_pids(manager.pid)
        results["instance_processes"] = len(instance_pids)
        time.sleep(2)
        results["before_traffic"] = host.proc_status(manager.pid)
        log(f"{INSTANCES} instances running; manager before traffic: {results['before_traffic']}")

        samples = []
        soak = Soak(args, admin_port, token, ca, public_ports)

        def sample(at):
            entry = {"t_s": round(at), **host.proc_status(manager.pid),
                     "forwarded_open": soak.open_forwarded,
                     "carried_to_backends": host.established_to(backend_range),
                     "counters": soak.counters.snapshot()}
            samples.append(entry)
            log(f"t={entry['t_s']:>4}s fds {entry['open_fds']} threads {entry['threads']} "
                f"rss {entry['rss_mib']} MiB, forwarded {entry['forwarded_open']} "
                f"(backends {entry['carried_to_backends']})")

        asyncio.run(soak.run(args.duration, sample))
        results["samples"] = samples
        results["counters"] = soak.counters.snapshot()
        results["console_latency_ms"] = {"p50": percentile(soak.latencies, 50),
                                         "p99": percentile(soak.latencies, 99),
                                         "max": percentile(soak.latencies, 100),
                                         "requests": len(soak.latencies)}
        deadline = time.monotonic() + 30
        while host.established_to(backend_range) > 0 and time.monotonic() < deadline:
            time.sleep(0.5)
        time.sleep(3)
        results["after_traffic"] = host.proc_status(manager.pid)
        results["after_traffic"]["carried_to_backends"] = host.established_to(backend_range)
        log(f"after the traffic: {results['after_traffic']}")
        results["permits"] = permit_check(admin_port, token, ca)
        log(f"{PERMITS} requests at once, ten rounds: statuses {results['permits']}")
        held = []
        try:
            held = host.hold_connections(public_ports, PER_INSTANCE, ca)
            deadline = time.monotonic() + 30
            while host.established_to(backend_range) < len(held) and time.monotonic() < deadline:
                time.sleep(0.2)
            results["forwarder_permits"] = {"opened": len(held),
                                            "carried_to_backends": host.established_to(backend_range)}
        except OSError as e:
            results["forwarder_permits"] = {"opened": len(held), "carried_to_backends": 0, "error": repr(e)}
        finally:
            for connection in held:
                connection.close()
        log(f"forwarded connections opened again: {results['forwarder_permits']}")

        results["after_warmup"] = growth_after_warmup(samples, args.warmup)

        results["shutdown"] = host.stop_manager(manager, instance_pids)
        manager = None
        problems = []
        if results["after_warmup"] is None:
            problems.append("no verdict: fewer than two samples after the warm-up")
        else:
            growth = results["after_warmup"]["growth"]
            if growth["open_fds"] > 0:
                problems.append("descriptors grew")
            if growth["threads"] > 0:
                problems.append("threads grew")
            if growth["rss_mib"] > args.rss_slack:
                problems.append("RSS grew")
        if set(results["permits"]) != {200}:
            problems.append("not every request at once was answered 200")
        if results["forwarder_permits"]["carried_to_backends"] != INSTANCES * PER_INSTANCE:
            problems.append("the forwarder did not admit 2,048 connections again")
        if results["after_traffic"]["open_fds"] > results["before_traffic"]["open_fds"]:
            problems.append("descriptors did not return to their count before the traffic")
        if results["shutdown"]["instances_left_running"] or results["shutdown"]["exit_status"] != 0:
            problems.append("shutdown left instances running or failed")
        results["verdict"] = "clean" if not problems else "; ".join(problems)
        log(f"verdict: {results['verdict']}")
    finally:
        host.end_run(manager, work, args.keep)

    host.write_results(args.json, results)
    print(json.dumps({k: v for k, v in results.items() if k != "samples"}, indent=2))
    sys.exit(0 if results.get("verdict") == "clean" else 1)


if __name__ == "__main__":
    main()
