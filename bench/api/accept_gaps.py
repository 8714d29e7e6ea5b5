#!/usr/bin/python3
"""The management listener's accept loop under a crowd of TLS sign-ins that trickle in, for one or more
manager builds in one run, the builds taking turns: how long the listener goes without accepting, what
the heap's periodic return to the system does there, and how long a new administrator waits.

What it does, on 127.0.0.0/8 only, for each round and each build in turn:
  1. Makes a data directory with TLS files (bench/api/run.py's) and runs a `serve` of its own on it,
     pinned to --cpus.
  2. Traces the manager with perf (kernel tracepoints, CLOCK_MONOTONIC): every accept that returned a
     connection, and every madvise call, by thread (the heap's return to the system is a burst of
     madvise calls on a thread of its own).
  3. Runs the crowd in --processes processes of their own: --addresses addresses x --per-address TLS
     connections, each sending a sign-in head announcing a 16,000-byte body and then one byte of it every
     3 s, renewed the moment the manager cuts it (more connections than the listener's 1,024 places, so
     that newcomers keep taking the place of tricklers, which then come back: hundreds of connects a second).
  4. Meanwhile, every --probe-every seconds, an administrator from a fresh address connects, shakes
     hands and asks GET /api/v1/instances with the bearer token; its TCP connect and its whole request
     are timed (a connect that waits past 1 s met a full listen queue: the kernel dropped its SYN).
  5. After --seconds, stops the crowd, perf and the manager (SIGINT).
With --probe-trim, the bench also places uprobes on glibc's malloc_trim (entry and return; removed at
the end) and times each return of the heap exactly, beside the madvise calls it makes.
With --busy N, N busy loops pinned to the manager's --cpus run beside it from its start to its stop (each
bounded by a time-out): a machine loaded past its cores, where a thread is often preempted, confined to
the manager's cores (e.g. --cpus 0-1 --busy 6 is some three runnable threads for each of its cores).

Figures, from the moment the crowd had filled the listener on: the gaps between successive accepts
(median, 99th percentile, longest, how many passed 0.2 s and how many of those overlapped a return of
the heap), the heap's returns (how many, how long), and the administrator's connects and requests.

Usage: /usr/bin/python3 bench/api/accept_gaps.py --build before=A/sarovel-cluster-manager
           --build after=B/sarovel-cluster-manager --server-bin B/tools/community-server/sarovel-community-server
           [--cpus 0-7] [--busy 0] [--rounds 2] [--seconds 40] [--addresses 12] [--per-address 118]
           [--processes 4] [--json out.json]
Needs perf (linux-perf) and root, or a perf_event_paranoid that lets the caller trace another process.
"""

import argparse
import json
import multiprocessing
import os
import pathlib
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import types

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
import run as api_bench  # noqa: E402
from api_fixtures import read_status_line  # noqa: E402
from test_listener_limits import Crowd, trickled_sign_in  # noqa: E402

# An accept gap this long or longer is a stall of the accept loop (the crowd brings hundreds a second).
STALL = 0.2
# madvise calls of one thread less than this far apart belong to one return of the heap.
BURST_GAP = 0.05
BURST_CALLS = 8


def crowd_process(server, network, addresses, per_address, seconds, counts, slot, filled):
    """One share of the crowd; publishes (opens, cut, refused) in counts[3 * slot:] and exits."""
    crowd = Crowd(server, addresses=addresses, per_address=per_address, opening=trickled_sign_in, trickle=b" ",
                  period=3.0, network=network, time_limit=seconds + 120)
    with crowd:
        crowd.filled.wait(timeout=120)
        filled.release()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            counts[3 * slot:3 * slot + 3] = [crowd.opens, crowd.cut, crowd.failed]
            time.sleep(0.5)
        counts[3 * slot:3 * slot + 3] = [crowd.opens, crowd.cut, crowd.failed]
    # Straight out: forked from a process with threads, whose locks the usual exit could find taken.
    os._exit(0)


def probe(server, token, source, limit=15.0):
    """(TCP connect seconds, whole request seconds, status or error name) of one administrator."""
    started = time.monotonic()
    connect = None
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(limit)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", server.port))
        connect = time.monotonic() - started
        tls = server.tls_context.wrap_socket(sock, server_hostname="localhost")
        tls.sendall(f"GET /api/v1/instances HTTP/1.1\r\nHost: {server.host}\r\nAuthorization: Bearer {token}"
                    "\r\nConnection: close\r\n\r\n".encode())
        line = read_status_line(tls)
        status = int(line.split()[1]) if line.startswith("HTTP/1.1 ") else "closed"
    except (OSError, ValueError) as error:
        status = type(error).__name__
    return connect, time.monotonic() - started, status


LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
TRIM_PROBES = ("probe_libc:sarovel_trim", "probe_libc:sarovel_trim__return")


def trace_events(path):
    """(accept times, {tid: madvise times}, [(start, end)] of malloc_trim calls) from a perf recording."""
    out = subprocess.run(["perf", "script", "-i", str(path), "-F", "tid,time,event,trace"], capture_output=True,
                         text=True, check=True).stdout
    accepts, madvise, trims, entered = [], {}, [], {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        tid, at, event = int(fields[0]), float(fields[1].rstrip(":")), fields[2].rstrip(":")
        if event.startswith("syscalls:sys_exit_accept"):
            if int(fields[3], 16) < 2 ** 31:  # a descriptor, not -EAGAIN
                accepts.append(at)
        elif event == "syscalls:sys_enter_madvise":
            madvise.setdefault(tid, []).append(at)
        elif event == TRIM_PROBES[0]:
            entered[tid] = at
        elif event == TRIM_PROBES[1] and tid in entered:
            trims.append((entered.pop(tid), at))
    return sorted(accepts), madvise, sorted(trims)


def bursts(madvise):
    """The returns of the heap: [(start, end, calls)] of madvise bursts, any thread."""
    found = []
    for times in madvise.values():
        start = last = times[0]
        calls = 1
        for at in times[1:]:
            if at - last > BURST_GAP:
                if calls >= BURST_CALLS:
                    found.append((start, last, calls))
                start, calls = at, 0
            last = at
            calls += 1
        if calls >= BURST_CALLS:
            found.append((start, last, calls))
    return sorted(found)


def measure_once(name, binary, args, work, ca, cert, key):
    root = pathlib.Path(tempfile.mkdtemp(prefix=f"accept-gaps-{name}-", dir=work))
    port = api_bench.free_port()
    data, token = api_bench.make_data_dir(root, args.server_bin, port, cert, key, args.pools_base)
    busy = [subprocess.Popen(["taskset", "-c", args.cpus, "timeout", str(int(args.seconds) + 300), "sh", "-c",
                              "while :; do :; done"]) for _ in range(args.busy)]
    try:
        return measure_with(name, binary, args, root, data, token, ca, port)
    finally:
        for loop in busy:
            loop.terminate()  # timeout passes it on to its loop
            loop.wait()
        shutil.rmtree(root, ignore_errors=True)


def measure_with(name, binary, args, root, data, token, ca, port):
    manager = api_bench.Manager(binary, data, args.cpus)
    host = f"localhost:{port}"
    server = types.SimpleNamespace(port=port, host=host, origin=f"https://{host}", tls=True,
                                   tls_context=ssl.create_default_context(cafile=str(ca)))
    recording = root / "perf.data"
    perf = subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-o", str(recording),
                             "-e", "syscalls:sys_exit_accept4", "-e", "syscalls:sys_exit_accept",
                             "-e", "syscalls:sys_enter_madvise",
                             *[item for probe in (TRIM_PROBES if args.probe_trim else ()) for item in ("-e", probe)],
                             "-p", str(manager.pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    context = multiprocessing.get_context("fork")
    counts = context.Array("q", 3 * args.processes, lock=False)
    filled = context.Semaphore(0)
    share = [args.addresses // args.processes + (p < args.addresses % args.processes) for p in range(args.processes)]
    workers = [context.Process(target=crowd_process, daemon=True,
                               args=(server, f"127.30.{1 + p}", share[p], args.per_address, args.seconds, counts, p,
                                     filled)) for p in range(args.processes)]
    probes = []
    try:
        time.sleep(1.0)  # perf attached
        for worker in workers:
            worker.start()
        for _ in workers:
            if not filled.acquire(timeout=150):
                raise RuntimeError("the crowd did not fill the listener")
        since = time.monotonic()
        n = 0
        while time.monotonic() - since < args.seconds - 5:
            began = time.monotonic()
            source = f"127.31.{1 + n // 250}.{1 + n % 250}"
            n += 1
            probes.append((began, *probe(server, token, source)))
            time.sleep(max(0.0, args.probe_every - (time.monotonic() - began)))
        until = time.monotonic()
        for worker in workers:
            worker.join(timeout=60)
            if worker.is_alive():
                worker.kill()
                worker.join()
    finally:
        perf.send_signal(signal.SIGINT)
        try:
            perf.wait(timeout=60)
        except subprocess.TimeoutExpired:
            perf.kill()
            perf.wait()
        manager.stop()
    accepts, madvise, trims = trace_events(recording)
    accepts = [at for at in accepts if since <= at <= until]
    if args.probe_trim:
        returns = [(start, end, 0) for start, end in trims if end >= since and start <= until]
    else:
        returns = [b for b in bursts(madvise) if b[1] >= since and b[0] <= until]
    gaps = [(b - a, a, b) for a, b in zip(accepts, accepts[1:])]
    stalls = [g for g in gaps if g[0] >= STALL]
    overlapping = [g for g in stalls if any(r[0] <= g[2] and r[1] >= g[1] for r in returns)]
    lengths = sorted(g[0] for g in gaps) or [0.0]
    connects = [p[1] for p in probes if p[1] is not None]
    totals = [p[2] for p in probes if p[3] == 200]
    opens, cut, refused = (sum(counts[3 * p + i] for p in range(args.processes)) for i in range(3))
    result = {
        "span_s": round(until - since, 1),
        "accepts_per_s": round(len(accepts) / (until - since)),
        "gap_median_ms": round(1000 * statistics.median(lengths), 2),
        "gap_p99_ms": round(1000 * lengths[int(0.99 * (len(lengths) - 1))], 1),
        "gap_max_ms": round(1000 * lengths[-1], 1),
        f"gaps_over_{int(STALL * 1000)}ms": len(stalls),
        "of_which_beside_a_heap_return": len(overlapping),
        "heap_returns": len(returns),
        "heap_returns_timed_by": "uprobes" if args.probe_trim else "madvise bursts",
        "heap_return_ms": [round(1000 * (r[1] - r[0])) for r in returns],
        "admin_rounds": len(probes),
        "admin_answered": len(totals),
        "admin_connect_max_ms": round(1000 * max(connects or [0.0])),
        "admin_connects_over_1s": sum(c > 1.0 for c in connects),
        "admin_over_3s": sum(p[2] > 3.0 or p[3] != 200 for p in probes),
        "admin_median_ms": round(1000 * statistics.median(totals or [0.0])),
        "admin_max_ms": round(1000 * max(totals or [0.0])),
        "crowd_opens_per_s": round(opens / args.seconds),
        "crowd_cut": cut,
        "crowd_refused": refused,
    }
    print(f"{name}: {json.dumps(result)}", flush=True)
    return result


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True, metavar="NAME=BINARY")
    parser.add_argument("--server-bin", type=pathlib.Path, required=True)
    parser.add_argument("--cpus", default="0-7", help="the manager's cores (taskset list)")
    parser.add_argument("--busy", type=int, default=0, help="busy loops on the manager's cores")
    parser.add_argument("--probe-trim", action="store_true", help="time malloc_trim with uprobes")
    parser.add_argument("--rounds", type=int, default=2, help="turns of every build")
    parser.add_argument("--seconds", type=float, default=40.0, help="how long the crowd stays, once filled")
    parser.add_argument("--addresses", type=int, default=12)
    parser.add_argument("--per-address", type=int, default=118)
    parser.add_argument("--processes", type=int, default=4, help="processes of the crowd")
    parser.add_argument("--probe-every", type=float, default=0.5, help="seconds between administrators")
    parser.add_argument("--pools-base", type=int, default=24000)
    parser.add_argument("--json", type=pathlib.Path)
    return parser.parse_args()


def main():
    args = parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = pathlib.Path(tempfile.mkdtemp(prefix="accept-gaps-"))
    results = {}
    if args.probe_trim:
        subprocess.run(["perf", "probe", "-q", "-x", LIBC, "-a", "sarovel_trim=malloc_trim", "-a",
                        "sarovel_trim=malloc_trim%return"], check=True)
    try:
        ca, cert, key = api_bench.make_certificates(work / "tls")
        with open("/proc/loadavg") as f:
            print(f"load before: {f.read().split()[0]}", flush=True)
        for turn in range(args.rounds):
            for spec in args.build:
                name, _, binary = spec.partition("=")
                results.setdefault(name, []).append(measure_once(name, pathlib.Path(binary), args, work, ca, cert,
                                                                 key))
                with open("/proc/loadavg") as f:
                    print(f"load: {f.read().split()[0]}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if args.probe_trim:
            subprocess.run(["perf", "probe", "-q", "-d", "probe_libc:sarovel_trim*"], check=False)
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
