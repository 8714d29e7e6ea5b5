"""What HTTP/2 clients that never read can make the manager keep, black-box against `serve`, plain and TLS.

One connection: a client that never reads and never acknowledges the server's SETTINGS opens a few GET
streams and then floods HEADERS frames for ever-new streams, each of which the server refuses or resets
with a frame of its own that the client never takes. What the connection makes the manager queue stays
within what one connection may keep, and the administrator is answered throughout.

A crowd: 256 connections from 4 addresses that never authenticate, each with a stalled answer and 31
header-only answers (HEAD with a wrong :authority, about 8 KB of header list each from 80 bytes on the
wire) behind it. What they keep counts as waiting on their clients, so the budget over all HTTP/2
connections makes room from them: a well-behaved HTTP/2 client is answered on a new connection every
time, and a long-lived one keeps its connection and is answered every time.

Run as a script (`stream-flood`), this file is the one-connection client in a process of its own."""

import argparse
import json
import signal
import socket
import ssl
import sys
import threading
import time


from api_fixtures import next_source
from test_api_http2 import PREFACE, frame, literal, rss_kib
from test_listener_limits import (Crowd, answer_to_a_newcomer, enough_descriptors,  # noqa: F401
                                  server_of_its_own)
from test_listener_memory import CONNECTION_KIB, PeakRss, run_capped_client

MIB = 1024  # in KiB, as VmRSS counts

# What one connection may make the manager keep, whatever it sends and however little it reads: the
# 4 MiB per-connection budget of answers and request bodies, plus its queue of outbound frames (bounded
# apart, a small fraction of that), its socket and TLS buffers and the allocator's slack around them.
ONE_CONNECTION_MIB = 8

# The one-connection client: its address, the GET streams it opens first, how long it floods, and the
# most frames and connections it sends and opens (a connection cut at once is opened again at once).
FLOOD_SOURCE = "127.30.0.1"
FLOOD_GETS = 4
FLOOD_SECONDS = 40
FLOOD_MAX_FRAMES = 200_000_000
FLOOD_MAX_CONNECTIONS = 5000
FLOOD_CHUNK = 2048  # frames per write
# Where the flood is stopped whatever the test would conclude, so that a manager that grows without bound
# (some 100 to 500 MB/s measured) cannot take the machine's memory.
RSS_CAP_MIB = 1536
ADMIN_PERIOD = 3.0


def flood_opening(host, tls):
    """The preface, an empty SETTINGS frame (never the acknowledgement of the server's), and FLOOD_GETS
    streams of GET /app.js, whose answers the client never reads: the server's write stalls at once."""
    block = (literal(":method", "GET") + literal(":scheme", "https" if tls else "http") +
             literal(":path", "/app.js") + literal(":authority", host))
    return PREFACE + frame(4, 0, 0) + b"".join(frame(1, 0x5, 1 + 2 * i, block) for i in range(FLOOD_GETS))


def bare_heads(first, count):
    """`count` 10-byte HEADERS frames (END_STREAM | END_HEADERS) on the odd streams from `first`, each
    with only `:method: GET` (static index 2): requests the server refuses or resets."""
    return b"".join(b"\x00\x00\x01\x01\x05" + (first + 2 * i).to_bytes(4, "big") + b"\x82" for i in range(count))


class StreamFlood:
    """The one-connection client, run in a process of its own: it connects from `source` with a 4,096-byte
    receive buffer set before the connect, sends the opening and then HEADERS frames for ever-new streams as
    fast as the server takes them, never reading; a connection that the server cuts is opened again. It
    stops after `seconds`, FLOOD_MAX_FRAMES or FLOOD_MAX_CONNECTIONS, or on SIGTERM."""

    def __init__(self, port, host, source, seconds, ca=None):
        self.port, self.host, self.source, self.seconds = port, host, source, seconds
        self.context = ssl.create_default_context(cafile=ca) if ca else None
        self.stopped = False
        self.connections = self.cuts = self.failed = self.bytes = self.frames = 0

    def connect(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(5)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.bind((self.source, 0))
            sock.connect(("127.0.0.1", self.port))
            if self.context is not None:
                sock = self.context.wrap_socket(sock, server_hostname="localhost")
            # Short waits on a write the server does not take, so that the time limit and SIGTERM are seen.
            sock.settimeout(0.5)
            return sock
        except OSError:
            sock.close()
            raise

    def run(self):
        deadline = time.monotonic() + self.seconds
        opening = flood_opening(self.host, self.context is not None)

        def going():
            return (not self.stopped and time.monotonic() < deadline and self.frames < FLOOD_MAX_FRAMES)

        while going() and self.connections < FLOOD_MAX_CONNECTIONS:
            try:
                sock = self.connect()
            except OSError:
                self.failed += 1
                time.sleep(0.2)
                continue
            self.connections += 1
            pending, in_opening, stream = memoryview(opening), True, 1 + 2 * FLOOD_GETS
            try:
                while going():
                    if not pending:
                        if stream + 2 * FLOOD_CHUNK >= 2 ** 31:
                            break  # the stream ids are used up: a new connection
                        pending, in_opening = memoryview(bare_heads(stream, FLOOD_CHUNK)), False
                        stream += 2 * FLOOD_CHUNK
                    try:
                        sent = sock.send(pending)
                    except (TimeoutError, ssl.SSLWantWriteError):
                        continue  # the server takes nothing now: try again
                    self.bytes += sent
                    if not in_opening:
                        self.frames += sent // 10  # chunks are whole frames; a torn one is counted once done
                    pending = pending[sent:]
            except OSError:
                self.cuts += 1  # cut by the server: come back, as an attacker would
            finally:
                sock.close()
        return {"connections": self.connections, "cut": self.cuts, "failed": self.failed, "bytes": self.bytes,
                "frames": self.frames}


def flood_command(server, seconds):
    command = [sys.executable, __file__, "stream-flood", "--port", str(server.port), "--host", server.host,
               "--source", FLOOD_SOURCE, "--seconds", str(seconds)]
    if server.tls:
        command += ["--ca", str(server.ca)]
    return command


def administrator_answer(server, source):
    """The status of the administrator's bearer GET /api/v1/instances on a new HTTP/1.1 connection, or why
    there was none."""
    try:
        answer = answer_to_a_newcomer(server, source)
    except OSError as error:
        return repr(error)
    return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else f"no answer {answer[:40]!r}"


def one_connection_flood(server, pid, seconds=FLOOD_SECONDS, cap_mib=RSS_CAP_MIB, after=5.0):
    """Runs the one-connection client for `seconds` while the administrator asks every ADMIN_PERIOD seconds;
    the figures: RSS (KiB) at the start, peak and `after` seconds after the flood, whether the cap stopped
    it, the administrator's answers and the client's own counts."""
    start = rss_kib(pid)
    admin = next_source()
    rss, client, answers, _ = run_capped_client(pid, flood_command(server, seconds), cap_mib * MIB, seconds,
                                                ask=lambda: administrator_answer(server, admin),
                                                period=ADMIN_PERIOD)
    time.sleep(after)
    return {"start": start, "peak": rss.peak, "after": rss_kib(pid), "samples": rss.samples, "capped": rss.capped,
            "administrator": answers, "client": client}


def warmed_up(server):
    """The manager's RSS once it has served the console script and the administrator on a few connections
    of each protocol (its threads and buffers in use)."""
    admin = next_source()
    for _ in range(4):
        assert administrator_answer(server, admin) == 200
        assert server.request("GET", "/app.js", source=admin).status == 200
        with H2Client(server, admin) as client:
            assert client.request("/api/v1/instances", bearer(server)) == 200
    time.sleep(1.0)
    return rss_kib(server.proc.pid)


def test_one_connection_that_never_reads_stays_within_its_bound(server_of_its_own):
    """A client that never reads (4 KiB receive buffer) and never acknowledges the server's SETTINGS opens
    4 GET streams and then sends 10-byte HEADERS frames for ever-new streams as fast as it can for 40 s,
    reconnecting when cut. The manager's RSS, sampled every quarter of a second, stays within its serving
    size and ONE_CONNECTION_MIB; the administrator, on a new connection every 3 s, is answered every time."""
    server = server_of_its_own
    pid = server.proc.pid
    serving = warmed_up(server)
    figures = one_connection_flood(server, pid)
    bound = serving + ONE_CONNECTION_MIB * MIB
    report = (f"{'TLS' if server.tls else 'plain'}: RSS serving {serving // MIB} MiB, start "
              f"{figures['start'] // MIB} MiB, peak {figures['peak'] // MIB} MiB "
              f"(bound {bound // MIB} MiB{', flood stopped at the cap' if figures['capped'] else ''}), "
              f"5 s after {figures['after'] // MIB} MiB over {figures['samples']} samples; client "
              f"{figures['client']}; administrator {figures['administrator']}")
    print("\n" + report)
    assert server.proc.poll() is None, report
    assert figures["client"].get("frames", 0) > 0, report
    assert figures["peak"] <= bound, report
    assert figures["administrator"] and all(a == 200 for a in figures["administrator"]), report


# The header-only crowd: addresses, connections from each, streams after the first, the HPACK entry's value
# length, and how long after its opening a connection sends the HEAD streams (its answer's write stalled).
CROWD_NETWORK = "127.31.0"
CROWD_ADDRESSES = 4
CROWD_PER_ADDRESS = 64
CROWD_HEADS = 31
ENTRY_BYTES = 3900
HEADS_AFTER = 0.3
CROWD_TIME_LIMIT = 90
CROWD_MAX_OPENS = 5000
ROUNDS = 8
ROUND_PERIOD = 4.0
ROUND_LIMIT = 10.0
LONG_LIVED_PERIOD = 1.5
# What each crowd connection may make the manager hold, in KiB, beside its serving size: its own cost
# (CONNECTION_KIB: socket, session, buffers, TLS state), its 32 streams at what the server counts a stream
# whose answer waits (3 KiB: its record, the engine's stream state and the answer's head; HTTP2_STREAM_COST,
# about twice what was measured) and its write's buffer (64 KiB, the stalled answer's first chunk). An answered
# stream keeps none of its request's fields: the 31 header lists of some 8 KB that each connection sends
# (62 MiB over the crowd) are not in it. Measured: a peak of 68 to 72 MiB plain, 94 MiB over TLS.
CROWD_CONNECTION_KIB = {tls: own + (1 + CROWD_HEADS) * 3 + 64 for tls, own in CONNECTION_KIB.items()}


def hpack_int(value, prefix_bits, first=0):
    """An HPACK integer with a `prefix_bits`-bit prefix, the first byte's other bits from `first`."""
    most = (1 << prefix_bits) - 1
    if value < most:
        return bytes([first | value])
    out, value = [first | most], value - most
    while value >= 128:
        out.append(0x80 | value % 128)
        value //= 128
    return bytes(out + [value])


def indexed_entry(name, value):
    """A literal field with incremental indexing and a new name: it enters the dynamic table at index 62."""
    return b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def crowd_opening(server):
    """The preface, an empty SETTINGS frame, and GET /app.js (its 35 KB answer stalls the write of a client
    that never reads) whose header block enters an ENTRY_BYTES field into the HPACK dynamic table."""
    block = (literal(":method", "GET") + literal(":scheme", "https" if server.tls else "http") +
             literal(":path", "/app.js") + literal(":authority", server.host) +
             indexed_entry(b"x-pad", b"p" * ENTRY_BYTES))
    return PREFACE + frame(4, 0, 0) + frame(1, 0x5, 1, block)


def crowd_heads(server):
    """CROWD_HEADS streams of HEAD with a wrong :authority (answered 421, no body) whose header lists are
    about 8 KB each, two references to the dynamic table's entry: some 80 bytes on the wire each."""
    block = (literal(":method", "HEAD") + literal(":scheme", "https" if server.tls else "http") +
             literal(":path", "/app.js") + literal(":authority", "elsewhere.invalid") + bytes([0x80 | 62]) * 2)
    return b"".join(frame(1, 0x5, 3 + 2 * i, block) for i in range(CROWD_HEADS))


class HeaderOnlyCrowd(Crowd):
    """CROWD_ADDRESSES x CROWD_PER_ADDRESS connections from CROWD_NETWORK that never authenticate and never
    read (4 KiB receive buffers): each sends crowd_opening() and, HEADS_AFTER seconds later, crowd_heads();
    a connection the server cuts is opened again, within the crowd's time and count limits."""

    def __init__(self, server, network=CROWD_NETWORK, time_limit=CROWD_TIME_LIMIT):
        # The trickle rounds send the HEAD streams to the connections whose time has come.
        super().__init__(server, addresses=CROWD_ADDRESSES, per_address=CROWD_PER_ADDRESS, opening=crowd_opening,
                         trickle=b"-", period=0.05, network=network, time_limit=time_limit,
                         max_opens=CROWD_MAX_OPENS, receive_buffer=4096, reads=False)
        self.heads = crowd_heads(server)
        self.waiting = {}  # index -> (socket, when opened, what is left of its HEAD streams)
        self.streams = 0
        self.with_heads = 0

    def _connect(self, index):
        super()._connect(index)
        sock = self.open[index]
        if sock is not None:
            self.streams += 1
            self.waiting[index] = (sock, time.monotonic(), self.heads)

    def _trickle_round(self):
        now = time.monotonic()
        for index, (sock, opened, left) in list(self.waiting.items()):
            if self.open[index] is not sock:
                del self.waiting[index]  # cut meanwhile
                continue
            if now - opened < HEADS_AFTER:
                continue
            try:
                left = left[sock.send(left):]
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                continue  # a full send buffer: the next round
            except OSError:
                del self.waiting[index]  # cut: the look at the server's end sees it
                continue
            if left:
                self.waiting[index] = (sock, opened, left)
            else:
                del self.waiting[index]
                self.streams += CROWD_HEADS
                self.with_heads += 1

    def counts(self):
        return {"opened": self.opens, "cut": self.cut, "refused": self.failed, "holding": self.holding(),
                "streams": self.streams, "with_heads": self.with_heads}


def bearer(server):
    return [("authorization", f"Bearer {server.token}")]


class H2Client:
    """A well-behaved HTTP/2 client with prior knowledge on one connection (plain, or TLS without ALPN): it
    reads everything, acknowledges SETTINGS and PING, and gives back the connection window it used."""

    def __init__(self, server, source, timeout=ROUND_LIMIT):
        self.server = server
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=timeout, source_address=(source, 0))
        if server.tls:
            sock = server.tls_context.wrap_socket(sock, server_hostname="localhost")
        self.sock, self.received, self.stream = sock, b"", 1
        self.sock.sendall(PREFACE + frame(4, 0, 0))

    def _frame(self, deadline):
        while True:
            if len(self.received) >= 9:
                length = int.from_bytes(self.received[:3], "big")
                if len(self.received) >= 9 + length:
                    head, payload = self.received[:9], self.received[9:9 + length]
                    self.received = self.received[9 + length:]
                    return head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7fffffff, payload
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer in time")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionResetError("closed by the server")
            self.received += chunk

    def request(self, path, headers=(), limit=ROUND_LIMIT):
        """GET `path` on a new stream: 200 or the status block's first bytes once the stream has ended,
        "RST_STREAM n" when the server reset it; raises when the connection ends (GOAWAY, closed) or the
        answer does not come within `limit` seconds."""
        stream, self.stream = self.stream, self.stream + 2
        scheme = "https" if self.server.tls else "http"
        block = (literal(":method", "GET") + literal(":scheme", scheme) + literal(":path", path) +
                 literal(":authority", self.server.host) + b"".join(literal(n, v) for n, v in headers))
        self.sock.sendall(frame(1, 0x5, stream, block))
        deadline, status = time.monotonic() + limit, None
        while True:
            kind, flags, on, payload = self._frame(deadline)
            if kind == 0 and payload:
                self.sock.sendall(frame(8, 0, 0, len(payload).to_bytes(4, "big")))
            if kind == 4 and not flags & 0x1:
                self.sock.sendall(frame(4, 0x1, 0))
            elif kind == 6 and not flags & 0x1:
                self.sock.sendall(frame(6, 0x1, 0, payload))
            elif kind == 7:
                raise ConnectionResetError(f"GOAWAY {int.from_bytes(payload[4:8], 'big')}")
            elif on != stream:
                continue
            elif kind == 3:
                return f"RST_STREAM {int.from_bytes(payload[:4], 'big')}"
            elif kind == 1:
                if flags & 0x8:  # PADDED
                    payload = payload[1:len(payload) - payload[0]]
                if flags & 0x20:  # PRIORITY
                    payload = payload[5:]
                # `:status: 200` is static entry 8, which an encoder always sends indexed.
                status = 200 if payload[:1] == b"\x88" else f"status block {payload[:4].hex()}"
                if flags & 0x1:
                    return status
            elif kind == 0 and flags & 0x1:
                return status

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def fresh_request(server, source):
    """The bearer GET /api/v1/instances on a new HTTP/2 connection: 200, the reset, or why there was none."""
    try:
        with H2Client(server, source) as client:
            return client.request("/api/v1/instances", bearer(server))
    except (OSError, ssl.SSLError) as error:
        return repr(error)


class LongLived:
    """The bearer GET /api/v1/instances every LONG_LIVED_PERIOD seconds on one HTTP/2 connection, on a thread
    of its own while in use; `lost` tells why the connection ended if it did."""

    def __init__(self, server, source):
        self.client = H2Client(server, source)
        self.server = server
        self.answers, self.lost = [], None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            asked = time.monotonic()
            try:
                self.answers.append(self.client.request("/api/v1/instances", bearer(self.server)))
            except (OSError, ssl.SSLError) as error:
                self.lost = repr(error)
                return
            self._stop.wait(max(0.0, LONG_LIVED_PERIOD - (time.monotonic() - asked)))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=ROUND_LIMIT + 5)
        self.client.close()


def header_only_crowd(server, pid, network=CROWD_NETWORK, rounds=ROUNDS, after=3.0):
    """The crowd, then `rounds` fresh-connection requests every ROUND_PERIOD seconds beside it while the
    long-lived client asks throughout; the figures: RSS (KiB) at the start, peak and `after` seconds after,
    the answers of both clients and the crowd's counts."""
    start = rss_kib(pid)
    fresh, crowd = [], HeaderOnlyCrowd(server, network)
    with PeakRss(pid, period=0.25) as rss, LongLived(server, next_source()) as long_lived, crowd:
        landed = None
        if crowd.filled.wait(timeout=60):
            # Every connection has had its HEAD streams sent, its answers' write stalled by now.
            deadline = time.monotonic() + 10
            while crowd.with_heads < len(crowd.slots) and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(1.0)
            landed = crowd.counts()
            source = next_source()
            for _ in range(rounds):
                asked = time.monotonic()
                fresh.append(fresh_request(server, source))
                time.sleep(max(0.0, ROUND_PERIOD - (time.monotonic() - asked)))
        counts = crowd.counts()
    time.sleep(after)
    return {"start": start, "peak": rss.peak, "after": rss_kib(pid), "fresh": fresh,
            "long_lived": long_lived.answers, "long_lived_lost": long_lived.lost, "landed": landed,
            "crowd": counts}


def test_a_header_only_crowd_leaves_other_http2_clients_answered(server_of_its_own):
    """256 HTTP/2 connections from 4 addresses that never authenticate and never read: each asks for the
    console script, whose answer stalls the write, and 0.3 s later sends 31 HEAD streams with a wrong
    :authority and some 8 KB of header list each; cut connections are renewed. Meanwhile a well-behaved
    HTTP/2 client on a new connection every 4 s is answered 200 eight times of eight, and a long-lived one
    (one connection throughout, a request every 1.5 s) keeps its connection and is answered every time. The
    manager's RSS peak stays within its serving size and CROWD_CONNECTION_KIB per crowd connection."""
    server = server_of_its_own
    pid = server.proc.pid
    serving = warmed_up(server)
    figures = header_only_crowd(server, pid)
    connections = CROWD_ADDRESSES * CROWD_PER_ADDRESS
    bound = serving + connections * CROWD_CONNECTION_KIB[server.tls]
    refused = sum(1 for answer in figures["fresh"] if answer == "RST_STREAM 7")
    report = (f"{'TLS' if server.tls else 'plain'}: RSS serving {serving // MIB} MiB, peak {figures['peak'] // MIB} "
              f"MiB (bound {bound // MIB} MiB: serving + {connections} x {CROWD_CONNECTION_KIB[server.tls]} KiB), "
              f"3 s after {figures['after'] // MIB} MiB; crowd when the rounds began {figures['landed']}, at "
              f"the end {figures['crowd']}; new connections answered {figures['fresh'].count(200)} of "
              f"{len(figures['fresh'])} (REFUSED_STREAM {refused}): {figures['fresh']}; long-lived answered "
              f"{figures['long_lived'].count(200)} of {len(figures['long_lived'])}"
              f"{', connection lost: ' + figures['long_lived_lost'] if figures['long_lived_lost'] else ''}: "
              f"{figures['long_lived']}")
    print("\n" + report)
    assert server.proc.poll() is None, report
    assert figures["landed"] is not None, f"the crowd did not open its connections; {report}"
    # The crowd landed: every one of its connections sent its streams before the first round.
    assert figures["landed"]["with_heads"] >= CROWD_ADDRESSES * CROWD_PER_ADDRESS, report
    assert figures["peak"] <= bound, report
    assert figures["fresh"] == [200] * ROUNDS, report
    assert figures["long_lived_lost"] is None, report
    assert figures["long_lived"] and all(a == 200 for a in figures["long_lived"]), report


def main():
    parser = argparse.ArgumentParser(description="the one-connection HTTP/2 client of these tests")
    parser.add_argument("mode", choices=["stream-flood"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--source", default=FLOOD_SOURCE)
    parser.add_argument("--seconds", type=float, default=FLOOD_SECONDS)
    parser.add_argument("--ca")
    args = parser.parse_args()
    flood = StreamFlood(args.port, args.host, args.source, args.seconds, args.ca)

    def stop(*_):
        flood.stopped = True

    signal.signal(signal.SIGTERM, stop)
    print(json.dumps(flood.run()), flush=True)


if __name__ == "__main__":
    main()
