#!/usr/bin/python3
"""Management API benchmark: the instance list under load, and the manager's memory with 128 running
instances and 2,048 forwarded connections.

What it does, on 127.0.0.0/8 only:
  1. Makes a throwaway CA and a leaf for localhost/127.0.0.1, and a TLS data directory (max_instances
     128) whose pinned server is the stand-in community server.
  2. Runs `serve` on it, creates 128 instances through the API and starts them one after another.
  3. Reads VmRSS and VmHWM of the manager idle, then with 16 TLS connections held open through each
     instance's public port (2,048 in all, each carried through to the instance's backend).
  4. Pins the manager to N cores with `taskset -a -p` (all of its threads) and drives authenticated
     GET /api/v1/instances over TLS keep-alive with bench_api_load from the remaining cores; each
     connection sends at most 200 requests from its own 127.64.0.0/10 source address, because the
     listener allows 240 requests a minute per address and tracks at most 4,096 addresses.
  5. Stops the manager with SIGINT (which stops every instance) and removes its files.

Usage: /usr/bin/python3 bench/api/run.py [--build-dir build/abench] [--cores 1,2,4] [--duration 10]
Prints a summary and writes the full results as JSON (--json).
"""

import argparse
import hashlib
import http.client
import json
import os
import pathlib
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
READY_PREFIX = "Sarovel Cluster Manager 0.1.0 ready at "
INSTANCES = 128
HELD_PER_INSTANCE = 16
RATE_WINDOW_SECONDS = 60
RATE_CLIENTS = 4096
# Any 32-byte coordinates pass the manager's key check.
TEST_PUBLIC_JWK = {"kty": "EC", "crv": "P-256", "x": "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                   "y": "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0", "kid": "bench"}


def log(message):
    print(message, file=sys.stderr, flush=True)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def write_private(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(directory):
    directory.mkdir(mode=0o700)
    ca_key, ca_cert = directory / "ca.key", directory / "ca.pem"
    key, csr, cert = directory / "server.key", directory / "server.csr", directory / "server.pem"
    ext = directory / "ext.cnf"
    ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", "/CN=Sarovel Bench CA", "-keyout", str(ca_key), "-out", str(ca_cert))
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
        "-keyout", str(key), "-out", str(csr))
    run("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
        "-days", "2", "-extfile", str(ext), "-out", str(cert))
    return ca_cert, cert, key


def make_data_dir(root, server_bin, admin_port, cert, key, pools_base):
    """The files `init` would write, with TLS files (plain HTTP when `cert` is None), 128 instances
    allowed and pools sized for them."""
    path = root / "data"
    token = secrets.token_hex(32)
    os.mkdir(path, 0o700)
    os.mkdir(path / "bin", 0o700)
    os.mkdir(path / "instances", 0o700)
    binary = server_bin.read_bytes()
    write_private(path / "bin" / "sarovel-server.exe", binary, 0o700)
    write_private(path / "bootstrap-token.txt", token.encode())

    def pool(offset, size):
        return {"start": pools_base + offset, "end": pools_base + offset + size - 1}

    config = {
        "schema": 1,
        "domain": "localhost",
        "admin_domain": None,
        "admin_bind": "127.0.0.1",
        "public_bind": "127.0.0.1",
        "admin_port": admin_port,
        "https_ports": pool(0, 1000),
        "backend_ports": pool(1000, 1000),
        "relay_ports": pool(2000, 1000),
        "media_ports": pool(3000, 4000),
        "media_block": 16,
        "max_instances": INSTANCES,
        "tls": None if cert is None else {"cert": str(cert), "key": str(key)},
        "development": True,
        "public_ip": None,
        "server_sha256": sha256_hex(binary),
        "token_hash": sha256_hex(token.encode()),
        "public_jwk": TEST_PUBLIC_JWK,
    }
    write_private(path / "manager.json", json.dumps(config, indent=2).encode())
    write_private(path / "state.json", json.dumps({"schema": 1, "instances": {}, "audit": []}, indent=2).encode())
    return path, token


class Sources:
    """Source addresses for the driver's own requests (127.1.0.0/16), so that they never share a rate
    window with each other or with the load client (127.64.0.0/10)."""

    def __init__(self):
        self.next = 0

    def take(self):
        n = self.next
        self.next += 1
        return f"127.1.{1 + n // 250}.{1 + n % 250}"


class Api:
    """Bearer-token requests to the management listener (plain HTTP when `ca` is None); at most 200 per
    connection and source."""

    def __init__(self, port, token, ca, sources, timeout=60):
        self.port = port
        self.timeout = timeout
        self.token = token
        self.context = None if ca is None else ssl.create_default_context(cafile=str(ca))
        self.sources = sources
        self.conn = None
        self.used = 0

    def send(self, method, path, body=None):
        """The answer's body as bytes; anything but 200 raises."""
        if self.conn is None or self.used >= 200:
            self.close()
            if self.context is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout,
                                                       source_address=(self.sources.take(), 0))
            else:
                self.conn = http.client.HTTPSConnection("localhost", self.port, timeout=self.timeout,
                                                        context=self.context, source_address=(self.sources.take(), 0))
            self.used = 0
        self.used += 1
        headers = {"Host": f"localhost:{self.port}", "Authorization": f"Bearer {self.token}"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        self.conn.request(method, path, body=data, headers=headers)
        response = self.conn.getresponse()
        payload = response.read()
        if response.status != 200:
            raise RuntimeError(f"{method} {path}: {response.status} {payload[:300]!r}")
        return payload

    def request(self, method, path, body=None):
        return json.loads(self.send(method, path, body))

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM", "Threads"):
                values[name] = int(rest.split()[0])
    values["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return {"rss_mib": round(values["VmRSS"] / 1024, 1), "hwm_mib": round(values["VmHWM"] / 1024, 1),
            "threads": values["Threads"], "open_fds": values["fds"]}


def established_to(port_range):
    """Established TCP connections on this host whose destination port lies in the range."""
    out = subprocess.run(["ss", "-Htn", "state", "established",
                          f"( dport >= :{port_range[0]} and dport <= :{port_range[1]} )"],
                         check=True, capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def listening_ports(ports):
    """How many of the given TCP ports something listens on, on 127.0.0.1."""
    out = subprocess.run(["ss", "-Hltn"], check=True, capture_output=True, text=True).stdout
    wanted = set(ports)
    seen = set()
    for line in out.splitlines():
        local = line.split()[3]
        port = int(local.rsplit(":", 1)[1])
        if port in wanted:
            seen.add(port)
    return len(seen)


def child_pids(pid, name="sarovel-server."):
    """The manager's child processes whose command name is `name` (the pinned server, truncated)."""
    pids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in f.read().split():
                try:
                    with open(f"/proc/{child}/comm") as comm:
                        if comm.read().strip() == name:
                            pids.append(int(child))
                except OSError:
                    pass
    return pids


def cpu_list(first, count):
    return f"{first}-{first + count - 1}" if count > 1 else str(first)


def priority(nice):
    """Popen arguments that run a process in a session of its own (so in its own scheduling autogroup,
    where a nice value counts against the rest of the machine) at the given nice value."""
    def raise_priority():
        if nice:
            os.setpriority(os.PRIO_PROCESS, 0, nice)
    return {"start_new_session": True, "preexec_fn": raise_priority}


class Manager:
    def __init__(self, binary, data_dir, cpus, nice=0):
        self.stdout_lines = []
        self.stderr_lines = []
        self.proc = subprocess.Popen(["taskset", "-c", cpus, str(binary), "serve", "--data-dir", str(data_dir)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, **priority(nice))
        self.ready = threading.Event()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines, True), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines, False), daemon=True).start()
        if not self.ready.wait(30) or not self.stdout_lines or not self.stdout_lines[0].startswith(READY_PREFIX):
            self.stop()
            raise RuntimeError(f"serve did not become ready; stderr: {''.join(self.stderr_lines)[-2000:]}")

    def _pump(self, stream, sink, signal_ready):
        for line in stream:
            sink.append(line)
            if signal_ready:
                self.ready.set()
        if signal_ready:
            self.ready.set()

    @property
    def pid(self):
        return self.proc.pid  # taskset execs the manager in place

    def pin(self, cpus):
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(self.pid)], check=True, capture_output=True)

    def stop(self, timeout=120):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def hold_connections(ports, per_port, ca):
    """Opens per_port TLS connections to each public port and sends the start of a request head, which
    the forwarder passes to the instance; the stand-in waits for the rest, so every connection stays open
    end to end."""
    context = ssl.create_default_context(cafile=str(ca))
    held = []
    for port in ports:
        for _ in range(per_port):
            raw = socket.create_connection(("127.0.0.1", port), timeout=20)
            tls = context.wrap_socket(raw, server_hostname="localhost")
            tls.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n")
            held.append(tls)
    return held


class RateBudget:
    """Source addresses that the manager's rate map still has room for: each address a run uses stays
    tracked for a minute after its first request."""

    def __init__(self):
        self.runs = []  # (end time, addresses used)

    def available(self):
        now = time.monotonic()
        self.runs = [(end, used) for end, used in self.runs if now - end < RATE_WINDOW_SECONDS + 2]
        return RATE_CLIENTS - 96 - sum(used for _, used in self.runs)

    def wait_for(self, needed):
        while self.available() < needed and self.runs:
            wait = RATE_WINDOW_SECONDS + 2 - (time.monotonic() - self.runs[0][0])
            log(f"  waiting {wait:.0f} s for the manager's rate windows to expire")
            time.sleep(max(wait, 0.5))
            self.available()

    def spend(self, used):
        self.runs.append((time.monotonic(), used))


def bench_binaries(build_dir, *extra):
    """The manager, the stand-in and any `extra` paths under a bench build, each checked to exist."""
    build = pathlib.Path(build_dir).resolve()
    binaries = [build / "sarovel-cluster-manager", build / "tools" / "community-server" / "sarovel-community-server"]
    binaries += [build / path for path in extra]
    for binary in binaries:
        if not binary.exists():
            sys.exit(f"missing {binary}: build with cmake --preset bench -B {build_dir}")
    return binaries


def stop_manager(manager, instance_pids):
    """Stops the manager and gives its exit status and how many of `instance_pids` outlived it."""
    status = manager.stop()
    # A child's end may trail the manager's exit by a moment.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{pid}") for pid in instance_pids):
        time.sleep(0.1)
    survivors = [pid for pid in instance_pids if os.path.exists(f"/proc/{pid}")]
    return {"exit_status": status, "instances_left_running": len(survivors)}


def end_run(manager, work, keep):
    """Stops the manager and removes the run's work directory unless it is to be kept."""
    if manager is not None:
        manager.stop()
    if keep:
        log(f"work directory kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


def write_results(path, results):
    """The results as indented JSON, written to `path` when one was given; returns the text."""
    text = json.dumps(results, indent=2)
    if path:
        pathlib.Path(path).write_text(text + "\n")
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "abench"))
    parser.add_argument("--cores", default="1,2,4", help="manager core counts to measure, comma-separated")
    parser.add_argument("--connections", type=int, default=16, help="concurrent client connections (at most 32)")
    parser.add_argument("--duration", type=float, default=10)
    parser.add_argument("--warmup", type=float, default=2)
    parser.add_argument("--repeat", type=int, default=1, help="measured runs per core count")
    parser.add_argument("--pools-base", type=int, default=24000, help="first port of the instance port pools")
    parser.add_argument("--nice", type=int, default=-20 if os.geteuid() == 0 else 0,
                        help="nice value of the manager and the load client (default -20 as root, else 0)")
    parser.add_argument("--json", help="write all results here")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()

    manager_bin, server_bin, load_bin = bench_binaries(args.build_dir, "bench/api/bench_api_load")
    cores = [int(n) for n in args.cores.split(",")]
    total_cpus = len(os.sched_getaffinity(0))
    if max(cores) >= total_cpus:
        sys.exit(f"need at least one core for the load client: {total_cpus} available")
    if not 1 <= args.connections <= 32:
        sys.exit("--connections must be 1-32: the manager admits 32 requests at a time")

    work = pathlib.Path(tempfile.mkdtemp(prefix="sarovel-api-bench-"))
    results = {"host": {"cpus": total_cpus, "cpu_model": cpu_model(), "kernel": os.uname().release},
               "load_average": open("/proc/loadavg").read().split()[:3], "nice": args.nice,
               "instances": INSTANCES, "connections": args.connections, "duration_s": args.duration}
    manager = None
    held = []
    try:
        ca, cert, key = make_certificates(work / "certs")
        admin_port = free_port()
        data_dir, token = make_data_dir(work, server_bin, admin_port, cert, key, args.pools_base)
        token_file = work / "token"
        write_private(token_file, token.encode())
        all_cpus = cpu_list(0, max(cores))
        manager = Manager(manager_bin, data_dir, all_cpus, args.nice)
        log(f"serve ready on port {admin_port}, pid {manager.pid}, cpus {all_cpus}")
        results["memory"] = {"empty": proc_status(manager.pid)}

        sources = Sources()
        api = Api(admin_port, token, ca, sources)
        t0 = time.monotonic()
        created = []
        for n in range(INSTANCES):
            answer = api.request("POST", "/api/v1/instances", {
                "request_id": str(uuid.uuid4()),
                "settings": {"label": f"Bench {n:03}", "region": "eu-west", "relay_enabled": False,
                             "relay_mbps": 100, "memory_mib": 1024, "autostart": False}})
            created.append(answer["instance"])
        results["create_all_s"] = round(time.monotonic() - t0, 2)
        log(f"created {len(created)} instances in {results['create_all_s']} s")
        results["memory"]["stopped_128"] = proc_status(manager.pid)

        t0 = time.monotonic()
        for instance in created:
            api.request("POST", f"/api/v1/instances/{instance['id']}/start")
        results["start_all_s"] = round(time.monotonic() - t0, 2)
        public_ports = [instance["ports"]["https"] for instance in created]
        backend_ports = [instance["ports"]["backend"] for instance in created]
        # Each start answered only after the instance passed its health probe; the listening backend
        # ports confirm that all of them still run.
        listening = listening_ports(backend_ports)
        if listening != INSTANCES:
            raise RuntimeError(f"only {listening} of {INSTANCES} instances listen on their backend ports")
        log(f"started {INSTANCES} instances one after another in {results['start_all_s']} s")
        instance_pids = child_pids(manager.pid)
        results["instance_processes"] = len(instance_pids)
        api.close()
        try:
            listing = Api(admin_port, token, ca, sources, timeout=10).request("GET", "/api/v1/instances")["instances"]
            results["list_response_bytes"] = len(json.dumps({"instances": listing}, separators=(",", ":")))
            results["list_running"] = sum(1 for entry in listing if entry["status"] == "running")
        except Exception as e:  # noqa: BLE001 - recorded and reported, the memory runs go on
            results["list_check_error"] = repr(e)[:300]
            log(f"GET /api/v1/instances failed: {results['list_check_error']}")
        api.close()
        budget = RateBudget()
        budget.spend(sources.next)

        time.sleep(3)
        results["memory"]["idle_128_running"] = proc_status(manager.pid)
        log(f"memory, idle with 128 running: {results['memory']['idle_128_running']}")

        backend_range = (min(backend_ports), max(backend_ports))
        t0 = time.monotonic()
        held = hold_connections(public_ports, HELD_PER_INSTANCE, ca)
        opened_s = time.monotonic() - t0
        deadline = time.monotonic() + 20
        while established_to(backend_range) < len(held) and time.monotonic() < deadline:
            time.sleep(0.2)
        carried = established_to(backend_range)
        time.sleep(3)
        results["forwarded"] = {"held": len(held), "carried_to_backends": carried, "open_s": round(opened_s, 2)}
        results["memory"]["forwarding_2048"] = proc_status(manager.pid)
        log(f"memory with {len(held)} forwarded connections ({carried} reached the instances): "
            f"{results['memory']['forwarding_2048']}")
        for connection in held:
            connection.close()
        held = []
        time.sleep(3)
        results["memory"]["after_forwarding"] = proc_status(manager.pid)

        runs = []
        source_offset = 0
        for n in cores:
            manager_cpus = cpu_list(0, n)
            client_cpus = cpu_list(n, total_cpus - n)
            manager.pin(manager_cpus)
            for repeat in range(args.repeat):
                budget.wait_for(1500)
                max_sources = budget.available()
                command = ["taskset", "-c", client_cpus, str(load_bin), "--port", str(admin_port),
                           "--host", "localhost", "--token-file", str(token_file), "--ca", str(ca),
                           "--connections", str(args.connections), "--warmup", str(args.warmup),
                           "--duration", str(args.duration), "--per-connection", "200",
                           "--source-offset", str(source_offset), "--max-sources", str(max_sources),
                           "--watch-pid", str(manager.pid)]
                out = subprocess.run(command, check=True, capture_output=True, text=True,
                                     timeout=args.warmup + args.duration + 120, **priority(args.nice)).stdout
                run = json.loads(out)
                budget.spend(run["sources_used"])
                source_offset += run["sources_used"]
                run["manager_cores"] = n
                run["manager_cpus"] = manager_cpus
                run["client_cpus"] = client_cpus
                run["requests_per_core_second"] = round(run["requests_per_second"] / n, 1)
                cpu = run["watched_cpu_seconds"]
                run["requests_per_manager_cpu_second"] = round(run["ok"] / cpu, 1) if cpu > 0 else None
                run["manager_cpu_utilisation"] = round(cpu / run["measured_seconds"], 2)
                runs.append(run)
                log(f"  {n} core(s): {run['requests_per_second']:.0f} req/s "
                    f"({run['requests_per_core_second']:.0f}/core, manager used {run['manager_cpu_utilisation']} "
                    f"cores), p50 {run['p50_ms']} ms, p99 {run['p99_ms']} ms, statuses {run['statuses']}, "
                    f"errors {run['transport_errors']} {run['first_error']}")
                if run["sources_exhausted"]:
                    log("  (run ended early: no source addresses left in the manager's rate map)")
        results["list_runs"] = runs
        results["memory"]["after_list_load"] = proc_status(manager.pid)

        results["shutdown"] = stop_manager(manager, instance_pids)
        manager = None
        log(f"manager stopped with status {results['shutdown']['exit_status']}; instances left running: "
            f"{results['shutdown']['instances_left_running']}")
    finally:
        for connection in held:
            connection.close()
        end_run(manager, work, args.keep)

    print(write_results(args.json, results))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()
