#!/usr/bin/python3
"""The management listener's memory, for one or more manager builds in one run: what an idle connection
costs, and what crowds of HTTP/2 clients that never open their flow-control windows (with requests whose
bodies never end, or without) take while they last and leave behind.

What it does, on 127.0.0.0/8 only, for each build in turn (plain HTTP, development mode):
  1. For each of the three measurements below, makes a data directory by hand (bench/api/run.py's), runs a
     `serve` of its own on it (so that none starts from memory an earlier one freed), asks once for /health
     and /app.js, and reads VmRSS.
  2. Idle connections: opens --idle HTTP/1.1 connections (from 10 addresses; the listener allows 128 per
     address), each of which sends GET /health, reads its answer and then stays open; reads VmRSS, closes
     them; then the same with HTTP/2 connections (preface, SETTINGS, one GET /health stream), and with
     HTTP/1.1 connections over TLS (a `serve` of its own with TLS files). The growth divided by the count
     is the memory per idle connection.
  3. The zero-window crowd of tests/e2e/test_listener_memory.py: 300 addresses x 4 HTTP/2 connections, each
     opening with SETTINGS_INITIAL_WINDOW_SIZE 0 and 29 streams of GET /app.js, reading every frame and never
     opening a window, renewed as they are cut, for --attack seconds. VmRSS is sampled throughout (the peak)
     and --after seconds after the crowd has gone. A build whose RSS passes --rss-cap is stopped at once, so
     that the run cannot take the machine's memory; its peak is then reported as at least the cap.
  4. The body crowds of tests/e2e/test_listener_memory.py, each from a `serve` of its own: 20 addresses x 30
     HTTP/2 connections, each opening with SETTINGS_INITIAL_WINDOW_SIZE 0 and 32 streams that each carry
     16,385 body bytes without END_STREAM, renewed as they are cut, for --body-attack seconds; the streams
     are `GET /health` with a wrong :authority (answered 421 without reading the body) in one crowd and
     `POST /api/v1/session` with the right :authority and Origin (a route that reads its body) in the other.
     VmRSS as for the zero-window crowd, with the same cap.
  5. The one-connection flood of tests/e2e/test_listener_http2_bounds.py, from a `serve` of its own: one
     HTTP/2 client in a process of its own that never reads (4 KiB receive buffer) and never acknowledges
     the server's SETTINGS opens 4 GET /app.js streams and then sends 10-byte HEADERS frames for ever-new
     streams as fast as it can for --flood seconds, reconnecting when cut, while the administrator asks
     for GET /api/v1/instances on a new HTTP/1.1 connection every 3 s. VmRSS is sampled every 0.25 s (the
     peak) and read --after seconds after the flood; the flood is stopped once RSS passes --flood-cap
     (a manager that grows without bound takes some 100 MB/s or more). Reported: RSS, whether the cap
     stopped the flood, the administrator's answers, and the client's connections, bytes and frames.
  6. The header-only crowd of tests/e2e/test_listener_http2_bounds.py, from a `serve` of its own: 4
     addresses x 64 HTTP/2 connections that never authenticate and never read (4 KiB receive buffers),
     each with GET /app.js and, 0.3 s later, 31 HEAD streams with a wrong :authority and some 8 KB of
     header list each (references to an HPACK table entry), renewed as they are cut. Beside it a
     well-behaved HTTP/2 client asks for GET /api/v1/instances on a new connection every 4 s,
     --crowd-rounds times, and a long-lived one on a single connection every 1.5 s. Reported: RSS (start,
     peak, --after seconds after), both clients' answers (REFUSED_STREAM is "RST_STREAM 7") and the
     crowd's counts.
  7. The chunked crowds of tests/e2e/test_listener_chunked_bounds.py, each from a `serve` of its own:
     --chunked-connections (256) connections that each send a sign-in (`POST /api/v1/session` with the
     management Origin) with `Transfer-Encoding: chunked` and framing that never ends, paced at
     --chunked-rate bytes a second each (1 MB/s), for --chunked-attack seconds; the client runs in a process
     of its own and opens a connection again at once when it is answered or closed, from a fresh address
     every 64 connections. An endless chunk-size line (`1`, then `a` after `a`) in one crowd, and a last
     chunk `0` followed by a trailer section of 64-byte field lines that never ends in the other. VmRSS is
     sampled every 0.25 s (the peak) and read --after seconds after; the crowd is stopped once RSS passes
     --chunked-cap, and the time it took to get there is reported.
  8. The churning TLS crowd of tests/e2e/test_listener_memory.py, from a `serve` of its own with TLS files:
     12 addresses x 118 TLS connections that each sign in with a body of 16,000 bytes announced and send
     one byte of it every 3 s, renewed the moment the listener cuts them (in --churn-processes processes
     of their own, 8), for --churn seconds (its filling of the listener included), while an administrator
     asks for GET /api/v1/instances every 15 s. VmRSS is printed every second and sampled every 0.1 s (the peak),
     and read --after seconds after the crowd has gone.
  9. Stops the manager with SIGINT.

Usage: /usr/bin/python3 bench/api/listener_memory.py --build main=A/sarovel-cluster-manager
           --build branch=B/sarovel-cluster-manager --server-bin B/tools/community-server/sarovel-community-server
           [--cpus 0-7] [--idle 1000] [--attack 32] [--body-attack 40] [--flood 40] [--flood-cap 1536]
           [--crowd-rounds 8] [--after 30] [--chunked-attack 40] [--chunked-connections 256]
           [--chunked-rate 1000000] [--chunked-cap 1000] [--churn 120] [--churn-processes 8]
           [--phases ...] [--json out.json]
"""

import argparse
import http.client
import json
import pathlib
import resource
import shutil
import socket
import ssl
import sys
import tempfile
import time
import types

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "tests" / "e2e"))
import run as api_bench  # noqa: E402
from test_api_http2 import PREFACE, frame, literal  # noqa: E402
from test_listener_chunked_bounds import client_command  # noqa: E402
from test_listener_http2_bounds import header_only_crowd, one_connection_flood  # noqa: E402
from test_listener_limits import Crowd  # noqa: E402
from test_listener_memory import (BODY_ADDRESSES, BODY_PER_ADDRESS, PeakRss, ZeroWindowCrowd,  # noqa: E402
                                  misdirected_health, run_capped_client, sign_in_bodies, sign_in_churn)

MIB = 1024


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_until(sock, marker):
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError(f"closed before {marker!r}: {data[:200]!r}")
        data += chunk
    return data


def http1_idle(port, host, source, tls_context=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    if tls_context is not None:
        sock = tls_context.wrap_socket(sock, server_hostname="localhost")
    sock.sendall(f"GET /health HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    read_until(sock, b'"ok"')
    return sock


def http2_idle(port, host, source):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    block = (literal(":method", "GET") + literal(":scheme", "http") + literal(":path", "/health") +
             literal(":authority", host))
    sock.sendall(PREFACE + frame(4, 0, 0) + frame(1, 0x5, 1, block))
    read_until(sock, b'"ok"')
    return sock


def idle_cost(pid, port, host, count, opener, settle, **options):
    """KiB per idle connection: the growth of VmRSS with `count` of them open."""
    time.sleep(settle)
    before = rss_kib(pid)
    socks = [opener(port, host, f"127.2.0.{1 + n % 10}", **options) for n in range(count)]
    time.sleep(settle)
    during = rss_kib(pid)
    for sock in socks:
        sock.close()
    return round((during - before) / count, 1)


def zero_window_crowd(pid, server, seconds, after, cap):
    crowd = ZeroWindowCrowd(server)
    start = rss_kib(pid)
    peak = start

    def tick():
        nonlocal peak
        peak = max(peak, rss_kib(pid))
        return peak < cap

    try:
        crowd.hold(seconds, tick)
    finally:
        crowd.close()
    if peak >= cap:
        return {"start_mib": round(start / MIB, 1), "peak_mib": f">= {round(peak / MIB, 1)}", "after_mib": None,
                "opened": crowd.opened}
    time.sleep(after)
    return {"start_mib": round(start / MIB, 1), "peak_mib": round(peak / MIB, 1),
            "after_mib": round(rss_kib(pid) / MIB, 1), "opened": crowd.opened}


# The body crowds: (phase, opening, the crowd's network).
BODY_CROWDS = {"bodies_misdirected": (misdirected_health, "127.26"), "bodies_sign_in": (sign_in_bodies, "127.27")}
# The chunked crowds: (phase, framing, the crowd's network).
CHUNKED_CROWDS = {"chunked_line_crowd": ("line", "127.60"), "chunked_trailer_crowd": ("trailer", "127.61")}
PHASES = ("idle_http1_kib", "idle_http2_kib", "idle_tls_kib", "zero_window", *BODY_CROWDS, "one_connection",
          "header_only_crowd", *CHUNKED_CROWDS, "tls_sign_in_churn")


def body_crowd(pid, server, phase, seconds, after, cap):
    opening, network = BODY_CROWDS[phase]
    crowd = Crowd(server, addresses=BODY_ADDRESSES, per_address=BODY_PER_ADDRESS, opening=opening, network=network,
                  time_limit=seconds + 120)
    start = rss_kib(pid)
    with PeakRss(pid) as rss, crowd:
        began = time.monotonic()
        while time.monotonic() - began < seconds and rss.peak < cap:
            time.sleep(0.1)
    figures = {"start_mib": round(start / MIB, 1), "opened": crowd.opens, "cut": crowd.cut}
    if rss.peak >= cap:
        return {**figures, "peak_mib": f">= {round(rss.peak / MIB, 1)}", "after_mib": None}
    time.sleep(after)
    return {**figures, "peak_mib": round(rss.peak / MIB, 1), "after_mib": round(rss_kib(pid) / MIB, 1)}


def mib(kib):
    return round(kib / MIB, 1)


def one_connection(pid, server, seconds, after, cap_mib):
    figures = one_connection_flood(server, pid, seconds=seconds, cap_mib=cap_mib, after=after)
    answers = figures["administrator"]
    return {"start_mib": mib(figures["start"]),
            "peak_mib": f">= {mib(figures['peak'])}" if figures["capped"] else mib(figures["peak"]),
            "after_mib": mib(figures["after"]), "stopped_at_cap": figures["capped"],
            "administrator": f"{answers.count(200)} of {len(answers)}", "client": figures["client"]}


def crowd_of_header_only_answers(pid, server, rounds, after):
    figures = header_only_crowd(server, pid, rounds=rounds, after=after)
    fresh, held, lost = figures["fresh"], figures["long_lived"], figures["long_lived_lost"]
    return {"start_mib": mib(figures["start"]), "peak_mib": mib(figures["peak"]), "after_mib": mib(figures["after"]),
            "new_connections": f"{fresh.count(200)} of {len(fresh)} answered 200, "
                               f"{fresh.count('RST_STREAM 7')} REFUSED_STREAM",
            "new_connection_answers": fresh,
            "long_lived": f"{held.count(200)} of {len(held)} answered 200, {held.count('RST_STREAM 7')} "
                          f"REFUSED_STREAM, connection " + (f"lost: {lost}" if lost else "kept"),
            "crowd_when_rounds_began": figures["landed"], "crowd": figures["crowd"]}


def chunked_crowd(pid, server, phase, args):
    """The crowd of one framing that never ends; RSS (start, peak, --after seconds after), when the cap
    stopped it, and the client's counts."""
    framing, network = CHUNKED_CROWDS[phase]
    start = rss_kib(pid)
    command = client_command(server, network, args.chunked_connections, args.chunked_rate, [framing],
                             args.chunked_attack)
    rss, counts, _, began = run_capped_client(pid, command, args.chunked_cap * MIB, args.chunked_attack)
    figures = {"start_mib": mib(start), "peak_mib": mib(rss.peak), "samples": rss.samples, "client": counts}
    if rss.capped:
        figures["peak_mib"] = f">= {mib(rss.peak)}"
        figures["stopped_at_cap_after_s"] = round(rss.capped_at - began, 1)
    time.sleep(args.after)
    figures["after_mib"] = mib(rss_kib(pid))
    return figures


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def churning_crowd(pid, server, token, args):
    """The churning TLS crowd: RSS (start, peak, --after seconds after, every second), the administrator's
    answers and the crowd's counts; the load beside it."""
    admin = "127.2.1.2"

    def ask():
        asked = time.monotonic()
        conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=15, context=server.tls_context,
                                           source_address=(admin, 0))
        try:
            conn.request("GET", "/api/v1/instances", headers={"Host": server.host,
                                                               "Authorization": f"Bearer {token}"})
            status = conn.getresponse().status
        except (OSError, http.client.HTTPException) as error:
            status = type(error).__name__
        finally:
            conn.close()
        return status, round(time.monotonic() - asked, 2)

    ask()  # proves the administrator's address before the crowd comes
    loads = [load()]
    figures = sign_in_churn(server, pid, args.churn, args.after, ask, processes=args.churn_processes,
                            log=lambda line: (loads.append(load()), print(line, file=sys.stderr, flush=True)))
    answers = figures["answers"]
    return {"start_mib": mib(figures["start"]), "peak_mib": mib(figures["peak"]), "after_mib": mib(figures["after"]),
            "administrator": f"{sum(a[0] == 200 for a in answers)} of {len(answers)}",
            "administrator_longest_s": max((a[1] for a in answers), default=None),
            "filled_after_s": figures["filled_after"], "opened": figures["opens"], "cut": figures["cut"],
            "refused": figures["refused"], "load_min": min(loads), "load_max": max(loads),
            "rss_every_second_mib": [mib(r) for r in figures["rss"]],
            "after_every_second_mib": [mib(r) for r in figures["after_rss"]]}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True, metavar="NAME=BINARY")
    parser.add_argument("--server-bin", type=pathlib.Path, required=True)
    parser.add_argument("--cpus", default="0-7", help="the manager's cores (taskset list)")
    parser.add_argument("--idle", type=int, default=1000, help="idle connections per protocol")
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--attack", type=float, default=32.0, help="seconds the zero-window crowd lasts")
    parser.add_argument("--body-attack", type=float, default=40.0, help="seconds each body crowd lasts")
    parser.add_argument("--flood", type=float, default=40.0, help="seconds the one-connection flood lasts")
    parser.add_argument("--flood-cap", type=int, default=1536,
                        help="MiB at which the one-connection flood is stopped")
    parser.add_argument("--crowd-rounds", type=int, default=8,
                        help="new-connection requests beside the header-only crowd, one every 4 s")
    parser.add_argument("--after", type=float, default=30.0, help="seconds after the crowd when RSS is read")
    parser.add_argument("--rss-cap", type=int, default=8192, help="MiB at which a build is stopped")
    parser.add_argument("--chunked-attack", type=float, default=40.0, help="seconds each chunked crowd lasts")
    parser.add_argument("--chunked-connections", type=int, default=256, help="connections of a chunked crowd")
    parser.add_argument("--chunked-rate", type=int, default=1_000_000,
                        help="bytes a second each connection of a chunked crowd sends")
    parser.add_argument("--chunked-cap", type=int, default=1000, help="MiB at which a chunked crowd is stopped")
    parser.add_argument("--churn", type=float, default=120.0, help="seconds the churning TLS crowd lasts")
    parser.add_argument("--churn-processes", type=int, default=8, help="processes of the churning TLS crowd")
    parser.add_argument("--pools-base", type=int, default=24000)
    parser.add_argument("--phases", nargs="+", choices=PHASES, default=list(PHASES),
                        help="the measurements to make (all by default)")
    parser.add_argument("--json", type=pathlib.Path)
    return parser.parse_args()


def measure(name, binary, args, work):
    """The figures of one build, each from a `serve` of its own, so that none starts from memory that an
    earlier one freed."""
    result = {}
    for phase in args.phases:
        root = pathlib.Path(tempfile.mkdtemp(prefix=f"listener-memory-{name}-", dir=work))
        port = api_bench.free_port()
        tls = phase in ("idle_tls_kib", "tls_sign_in_churn")
        ca, cert, key = api_bench.make_certificates(root / "tls") if tls else (None, None, None)
        data, token = api_bench.make_data_dir(root, args.server_bin, port, cert, key, args.pools_base)
        manager = api_bench.Manager(binary, data, args.cpus)
        host = f"localhost:{port}"
        tls_context = ssl.create_default_context(cafile=str(ca)) if tls else None
        try:
            for path in ("/health", "/app.js"):
                sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.2.1.1", 0))
                if tls:
                    sock = tls_context.wrap_socket(sock, server_hostname="localhost")
                sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                try:
                    while sock.recv(65536):
                        pass
                except (ssl.SSLEOFError, ConnectionResetError):
                    pass  # closed without a TLS close_notify: the answer is in
                sock.close()
            result.setdefault("serving_mib", round(rss_kib(manager.pid) / MIB, 1))
            if phase == "idle_tls_kib":
                result[phase] = idle_cost(manager.pid, port, host, args.idle, http1_idle, args.settle,
                                          tls_context=tls_context)
            elif tls:
                time.sleep(args.settle)
                server = types.SimpleNamespace(port=port, host=host, origin=f"https://{host}", tls=True,
                                               tls_context=tls_context)
                result[phase] = churning_crowd(manager.pid, server, token, args)
            elif phase == "zero_window":
                time.sleep(args.settle)
                server = types.SimpleNamespace(port=port, host=host)
                result[phase] = zero_window_crowd(manager.pid, server, args.attack, args.after, args.rss_cap * MIB)
            elif phase in BODY_CROWDS:
                time.sleep(args.settle)
                server = types.SimpleNamespace(port=port, host=host, origin=f"http://{host}", tls=False,
                                               tls_context=None)
                result[phase] = body_crowd(manager.pid, server, phase, args.body_attack, args.after,
                                           args.rss_cap * MIB)
            elif phase in CHUNKED_CROWDS:
                time.sleep(args.settle)
                server = types.SimpleNamespace(port=port, host=host, origin=f"http://{host}", tls=False, ca=None)
                result[phase] = chunked_crowd(manager.pid, server, phase, args)
            elif phase in ("one_connection", "header_only_crowd"):
                time.sleep(args.settle)
                server = types.SimpleNamespace(port=port, host=host, origin=f"http://{host}", tls=False,
                                               tls_context=None, ca=None, token=token)
                if phase == "one_connection":
                    result[phase] = one_connection(manager.pid, server, args.flood, args.after, args.flood_cap)
                else:
                    result[phase] = crowd_of_header_only_answers(manager.pid, server, args.crowd_rounds, args.after)
            else:
                opener = http1_idle if phase == "idle_http1_kib" else http2_idle
                result[phase] = idle_cost(manager.pid, port, host, args.idle, opener, args.settle)
        finally:
            manager.stop()
            shutil.rmtree(root, ignore_errors=True)
    print(f"{name}: {json.dumps(result)}", flush=True)
    return result


def main():
    args = parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = pathlib.Path(tempfile.mkdtemp(prefix="listener-memory-"))
    results = {}
    try:
        for spec in args.build:
            name, _, binary = spec.partition("=")
            results[name] = measure(name, pathlib.Path(binary), args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
