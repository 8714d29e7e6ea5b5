#!/usr/bin/python3
"""The management API during a failed update: latency of GET /api/v1/instances, polled by 12 clients,
while an update of an instance of 60,000 files fails its check start and is rolled back.

What it does, on 127.0.0.0/8 only, for each build directory given (so that two builds are measured in
one run, one after the other, on the same machine state):
  1. A plain-HTTP data directory (bench/api/run.py) whose pinned server is the stand-in; `serve` on it.
  2. One instance, created and started through the API, whose directory then gets --files small files
     (--per-dir to a directory) beside its own.
  3. A release that cannot start (a script that exits at once) staged with `stage-release`.
  4. --pollers client processes each send GET /api/v1/instances every --interval ms (waiting for each
     answer; a new connection from a fresh 127.1.0.0/16 source address every 200 requests, as the
     listener admits 240 requests a minute per address). Then the update job is submitted; it copies
     the tree twice (safety snapshot, staging), swaps, fails its check start and rolls back, which
     removes the staged tree. The pollers stop when the job has failed.
  5. Latency per request, from the request written to the answer read, over the requests sent while
     the job ran: count, p50, p99, worst; and the job's duration.

Usage (from the repository root, after building the `bench` preset's sarovel-cluster-manager and
sarovel-community-server in each build directory):
  /usr/bin/python3 bench/update/rollback.py --build-dir /path/before/build/bench \\
      --build-dir build/bench [--files 60000] [--pollers 12] [--json out.json]
"""

import argparse
import hashlib
import http.client
import json
import multiprocessing
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from stats import percentile  # noqa: E402  (bench/stats.py: percentiles and medians)

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "api"))
import run as host  # noqa: E402  (bench/api/run.py: data directory, manager, API helper)

FAILING_RELEASE = b"#!/bin/sh\n# a release that never comes up\nexit 3\n"


def poller(index, port, token, interval, stop, out):
    """One client: a request every `interval` seconds until `stop` is set; (sent_at, latency) pairs."""
    samples = []
    conn = None
    used = 0
    source = 0
    errors = 0
    next_at = time.monotonic()
    while not stop.is_set():
        if conn is None or used >= 200:
            if conn is not None:
                conn.close()
            # 127.1.101.0 and up, a block of 250 addresses per poller, apart from the driver's own.
            n = (100 + index) * 250 + source
            source += 1
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600,
                                              source_address=(f"127.1.{1 + n // 250}.{1 + n % 250}", 0))
            used = 0
        used += 1
        sent = time.monotonic()
        try:
            conn.request("GET", "/api/v1/instances",
                         headers={"Host": f"localhost:{port}", "Authorization": f"Bearer {token}"})
            response = conn.getresponse()
            response.read()
            if response.status != 200:
                errors += 1
        except OSError:
            errors += 1
            conn.close()
            conn = None
            time.sleep(interval)
            continue
        samples.append((sent, time.monotonic() - sent))
        next_at += interval
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            next_at = time.monotonic()
    if conn is not None:
        conn.close()
    out.put((samples, errors))


def fill_tree(directory, files, per_dir):
    payload = os.urandom(256)
    for n in range(files):
        sub = directory / "world" / f"d{n // per_dir:04}"
        if n % per_dir == 0:
            sub.mkdir(parents=True, exist_ok=True)
        with open(sub / f"f{n:06}.dat", "wb") as f:
            f.write(payload[: 64 + n % 192])


def measure(build_dir, args, work):
    manager_bin, server_bin = host.bench_binaries(build_dir)
    admin_port = host.free_port()
    root = work / pathlib.Path(build_dir).resolve().parent.parent.name
    root.mkdir()
    data_dir, token = host.make_data_dir(root, server_bin, admin_port, None, None, args.pools_base)
    manager = host.Manager(manager_bin, data_dir, host.cpu_list(0, os.cpu_count()))
    try:
        api = host.Api(admin_port, token, None, host.Sources())
        instance = api.request("POST", "/api/v1/instances", {
            "request_id": str(uuid.uuid4()),
            "settings": {"label": "Big world", "region": "eu-west", "relay_enabled": False,
                         "relay_mbps": 100, "memory_mib": 1024, "autostart": False}})["instance"]
        instance_id = instance["id"]
        t0 = time.monotonic()
        fill_tree(data_dir / "instances" / instance_id, args.files, args.per_dir)
        host.log(f"{build_dir}: {args.files} files written in {time.monotonic() - t0:.1f} s")
        api.request("POST", f"/api/v1/instances/{instance_id}/start")

        release = root / "broken-release"
        release.write_bytes(FAILING_RELEASE)
        release.chmod(0o700)
        digest = hashlib.sha256(FAILING_RELEASE).hexdigest()
        subprocess.run([str(manager_bin), "stage-release", "--data-dir", str(data_dir), "--server-binary",
                        str(release), "--server-sha256", digest, "--version", "Broken"],
                       check=True, capture_output=True)
        subprocess.run(["sync"], check=True)

        # The pollers open connections of their own: the listener must still take them.
        host.Api(admin_port, token, None, host.Sources()).request("GET", "/api/v1/status")

        stop = multiprocessing.Event()
        out = multiprocessing.Queue()
        pollers = [multiprocessing.Process(target=poller, args=(i, admin_port, token, args.interval / 1000, stop, out),
                                           daemon=True)
                   for i in range(args.pollers)]
        for p in pollers:
            p.start()
        time.sleep(1)

        begin = time.monotonic()
        submit = http.client.HTTPConnection("127.0.0.1", admin_port, timeout=60,
                                            source_address=("127.2.0.1", 0))
        submit.request("POST", "/api/v1/jobs", body=json.dumps({
            "request_id": str(uuid.uuid4()),
            "operation": {"action": "update", "instance_ids": [instance_id], "release": digest}}),
            headers={"Host": f"localhost:{admin_port}", "Authorization": f"Bearer {token}",
                     "Content-Type": "application/json"})
        answer = submit.getresponse()
        payload = answer.read()
        submit.close()
        if answer.status != 202:
            raise RuntimeError(f"POST /api/v1/jobs: {answer.status} {payload[:300]!r}")
        job = json.loads(payload)["job"]
        status = job["status"]
        # The job list is read over a connection that waits as long as it takes: a manager whose request
        # threads are all held up answers late, and that is what is measured.
        watcher = host.Api(admin_port, token, None, host.Sources(), timeout=600)
        watcher.sources.next = 50 * 250
        while status in ("queued", "running"):
            time.sleep(0.2)
            jobs = watcher.request("GET", "/api/v1/jobs")["jobs"]
            status = next(j["status"] for j in jobs if j["id"] == job["id"])
        watcher.close()
        end = time.monotonic()
        stop.set()
        samples, errors = [], 0
        for _ in pollers:
            got, failed = out.get()
            samples += got
            errors += failed
        for p in pollers:
            p.join()

        during = sorted(latency for sent, latency in samples if begin <= sent <= end)
        instances = api.request("GET", "/api/v1/instances")["instances"]
        state = next(i["status"] for i in instances if i["instance"]["id"] == instance_id)
        audit = [f"{e['action']}/{e['outcome']}" for e in api.request("GET", "/api/v1/audit")["events"]
                 if e.get("instance") == instance_id]
        api.close()
        return {
            "build_dir": str(build_dir), "job_status": status, "job_s": round(end - begin, 1),
            "instance_after": state, "audit_newest": audit[:4], "requests": len(during), "errors": errors,
            "p50_ms": round(percentile(during, 50) * 1000, 2) if during else None,
            "p99_ms": round(percentile(during, 99) * 1000, 2) if during else None,
            "worst_ms": round(during[-1] * 1000, 2) if during else None,
            "stderr": "".join(manager.stderr_lines)[-1000:],
        }
    except BaseException as e:
        host.log(f"{build_dir}: {e!r}; manager stderr: " + "".join(manager.stderr_lines)[-3000:])
        raise
    finally:
        manager.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", action="append", required=True,
                        help="a bench build directory; give it once per build to compare")
    parser.add_argument("--files", type=int, default=60_000)
    parser.add_argument("--per-dir", type=int, default=1_000)
    parser.add_argument("--pollers", type=int, default=12)
    parser.add_argument("--interval", type=float, default=20, help="ms between one poller's requests")
    parser.add_argument("--pools-base", type=int, default=25000)
    parser.add_argument("--json", help="write the results here")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="sarovel-rollback-bench-"))
    results = {"host": {"cpus": os.cpu_count(), "kernel": os.uname().release},
               "load_average": open("/proc/loadavg").read().split()[:3],
               "files": args.files, "pollers": args.pollers, "interval_ms": args.interval, "runs": []}
    try:
        for build_dir in args.build_dir:
            run = measure(build_dir, args, work)
            results["runs"].append(run)
            host.log(f"{build_dir}: job {run['job_status']} in {run['job_s']} s; {run['requests']} requests, "
                     f"p50 {run['p50_ms']} ms, p99 {run['p99_ms']} ms, worst {run['worst_ms']} ms, "
                     f"errors {run['errors']}")
    finally:
        if args.keep:
            host.log(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(host.write_results(args.json, results))


if __name__ == "__main__":
    main()
