"""The management listener against hostile and careless clients, black-box against `serve`: request
framing that two parsers could read differently, sign-in bodies that trickle in, crowds of idle,
unfinished and trickling connections (HTTP/1.1 and HTTP/2) from one or several addresses, each while
an administrator is still served."""

import collections
import http.client
import json
import multiprocessing
import os
import resource
import selectors
import socket
import ssl
import sys
import threading
import time
import traceback

import pytest

from api_fixtures import (DataDir, ServeProcess, _serve, any_server, dev_server, free_port,  # noqa: F401
                          next_source, tls_server)
from test_api_http2 import PREFACE, frame, literal
from test_serve_shutdown import wait_until


@pytest.fixture(scope="module", autouse=True)
def enough_descriptors():
    """The crowds below need more descriptors than a default soft limit; the manager raises its own."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def tcp_connection(server, source, timeout=15):
    return socket.create_connection(("127.0.0.1", server.port), timeout=timeout, source_address=(source, 0))


def secured(server, sock):
    """`sock` over TLS when the server speaks it (the handshake made here)."""
    return server.tls_context.wrap_socket(sock, server_hostname="localhost") if server.tls else sock


def raw_connection(server, source):
    return secured(server, tcp_connection(server, source))


def read_to_end(sock):
    """Everything the server sends until it closes; raises on a time-out (the server never closed)."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLEOFError):
            return data
        if not chunk:
            return data
        data += chunk


SMUGGLED = b"GET /api/v1/smuggled HTTP/1.1\r\nHost: HOST\r\n\r\n"

FRAMING_CASES = [
    # (name, fields after the request line and Host, status)
    ("gzip", b"Transfer-Encoding: gzip\r\n", 400),
    ("identity", b"Transfer-Encoding: identity\r\n", 400),
    ("xchunked", b"Transfer-Encoding: xchunked\r\n", 400),
    ("chunked then identity", b"Transfer-Encoding: chunked, identity\r\n", 400),
    ("identity as a second field", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400),
    ("gzip beside a length", b"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400),
    ("folded field", b"X-Note: one\r\n two\r\n", 400),
]


@pytest.mark.parametrize("name,fields,status", FRAMING_CASES, ids=[c[0] for c in FRAMING_CASES])
def test_ambiguous_framing_is_refused_and_the_connection_closed(any_server, name, fields, status):
    server = any_server
    host = server.host.encode()
    request = (b"POST /health HTTP/1.1\r\nHost: " + host + b"\r\n" + fields + b"\r\n" +
               SMUGGLED.replace(b"HOST", host))
    with raw_connection(server, next_source()) as sock:
        sock.sendall(request)
        answer = read_to_end(sock)
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer
    assert answer.count(b"HTTP/1.1 ") == 1, answer
    assert b"connection: close" in answer
    assert b"smuggled" not in answer
    # The security headers are on the HTTP layer's own refusals too.
    assert b"x-content-type-options: nosniff" in answer


def test_an_absolute_form_target_names_the_host(any_server):
    server = any_server
    token = [("Authorization", f"Bearer {server.token}")]
    with server.connect(next_source()) as conn:
        elsewhere = conn.request("GET", "http://elsewhere/api/v1/status", [("Host", server.host), *token])
        assert (elsewhere.status, elsewhere.json()) == (421, {"error": "Unexpected management host"})
    scheme = "https" if server.tls else "http"
    with server.connect(next_source()) as conn:
        ours = conn.request("GET", f"{scheme}://{server.host}/api/v1/status", [("Host", "elsewhere"), *token])
        assert ours.status == 200, ours


def login_head(server, length):
    return (f"POST /api/v1/session HTTP/1.1\r\nHost: {server.host}\r\nOrigin: {server.origin}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n").encode()


def test_trickling_sign_in_bodies_leave_the_administrator_served(dev_server):
    server = dev_server
    body = json.dumps({"token": "0" * 64}).encode()
    crowd_source, admin_source = next_source(), next_source()
    crowd = []
    try:
        for _ in range(40):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=15,
                                            source_address=(crowd_source, 0))
            sock.sendall(login_head(server, len(body)) + body[:1])
            crowd.append(sock)
        with server.connect(admin_source) as admin:
            for i in range(20):
                # Another byte of each body between the polls: the crowd keeps trickling.
                for sock in crowd:
                    sock.sendall(body[1 + i:2 + i])
                reply = admin.request("GET", "/api/v1/status", server.bearer())
                assert reply.status == 200, (i, reply)
        # A body that is finished is answered like any sign-in.
        crowd[0].sendall(body[21:])
        answer = read_to_end_or_reply(crowd[0])
        assert answer.startswith(b"HTTP/1.1 401 "), answer
    finally:
        for sock in crowd:
            sock.close()


def read_to_end_or_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@pytest.fixture()
def own_server(manager_bin, community_server_bin, tmp_path):
    """A manager of this test's own, so that its descriptors and rate windows are this test's alone."""
    server = ServeProcess(manager_bin, DataDir(tmp_path, community_server_bin, free_port()))
    yield server
    assert server.stop() == 0


# An HTTP/2 client with prior knowledge: the preface and an empty SETTINGS frame, then nothing.
HTTP2_OPENING = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def frame_types(received):
    """The types of the HTTP/2 frames in `received`, in order."""
    types, at = [], 0
    while at + 9 <= len(received):
        types.append(received[at + 3])
        at += 9 + int.from_bytes(received[at:at + 3], "big")
    return types


@pytest.mark.parametrize("opening", [b"", HTTP2_OPENING], ids=["silent", "http2"])
@pytest.mark.parametrize("addresses", [1, 9], ids=["one address", "nine addresses"])
def test_a_thousand_idle_connections_leave_room_for_another(own_server, opening, addresses):
    """From one address the per-address cap keeps the crowd small; from nine, the crowd fills the
    listener and the administrator's connection takes the place of the one idle longest (an HTTP/2
    connection with no stream open is idle too)."""
    server = own_server
    crowd = []
    try:
        for n in range(1100):
            source = "127.0.0.1" if addresses == 1 else f"127.0.4.{1 + n % addresses}"
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=15, source_address=(source, 0))
            crowd.append(sock)
            if opening:
                try:
                    sock.sendall(opening)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused at once: over its address's cap, or nobody idle yet
            if n == 0:
                # The first connection is the one idle the longest by a clear margin: the ones after it
                # are taken and go idle many at a time, within a millisecond of each other.
                time.sleep(0.2)
        with server.connect("127.0.0.2") as admin:
            reply = admin.request("GET", "/api/v1/status", server.bearer())
            assert reply.status == 200, reply
        if opening and addresses > 1:
            # The connection idle longest was told with a GOAWAY before it was closed.
            received = read_to_end(crowd[0])
            assert frame_types(received)[-1:] == [7], frame_types(received)
    finally:
        for sock in crowd:
            sock.close()


TRICKLE_PERIOD = 2.0


def test_a_thousand_trickling_connections_are_cut_by_the_time_limits(own_server):
    server = own_server
    baseline = open_descriptors(server.proc.pid)
    selector = selectors.DefaultSelector()
    header = (f"GET /api/v1/instances HTTP/1.1\r\nHost: {server.host}\r\n"
              f"Authorization: Bearer {server.token}\r\nX-Padding: {'p' * 64}\r\n\r\n").encode()
    body = json.dumps({"token": "0" * 64}).encode()
    # Ten addresses of a hundred connections: half trickle their header, half their body.
    pending = {}
    for n in range(1000):
        source = f"127.0.1.{1 + n % 10}"
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=15, source_address=(source, 0))
        sock.setblocking(False)
        if n % 2:
            sock.sendall(login_head(server, len(body)))
            pending[sock] = body
        else:
            pending[sock] = header
        selector.register(sock, selectors.EVENT_READ)
    closed = set()
    answered = []

    def trickle_round():
        for sock, rest in pending.items():
            if sock in closed or not rest:
                continue
            try:
                sock.send(rest[:1])
                pending[sock] = rest[1:]
            except OSError:
                closed.add(sock)

    def collect(timeout):
        for key, _ in selector.select(timeout):
            sock = key.fileobj
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if data:
                answered.append(data)
            selector.unregister(sock)
            closed.add(sock)

    try:
        trickle_round()
        with server.connect("127.0.0.2") as admin:
            for _ in range(5):
                reply = admin.request("GET", "/api/v1/instances", server.bearer())
                assert reply.status == 200, reply
                collect(0)
        # Every trickling connection is cut by the header or the body time limit, with no answer.
        deadline = time.monotonic() + 120
        while len(closed) < len(pending) and time.monotonic() < deadline:
            collect(TRICKLE_PERIOD)
            trickle_round()
        assert len(closed) == len(pending), f"{len(pending) - len(closed)} trickling connections still open"
        assert not [a for a in answered if a.startswith(b"HTTP/1.1 2")], answered[:3]
    finally:
        for sock in pending:
            sock.close()
        selector.close()
    assert wait_until(lambda: open_descriptors(server.proc.pid) == baseline, timeout=30), \
        (open_descriptors(server.proc.pid), baseline)


def loopback_tcp(port):
    """The IPv4 TCP sockets at either end of connections to or from `port`, from /proc/net/tcp:
    {((local address, port), (remote address, port)): (state, send queue, receive queue)}; state 1 is
    ESTABLISHED. What a client that never reads cannot learn from its own socket."""
    def endpoint(field):
        address, at = field.split(":")
        return socket.inet_ntoa(int(address, 16).to_bytes(4, sys.byteorder)), int(at, 16)

    table = {}
    with open("/proc/net/tcp") as rows:
        next(rows)
        for row in rows:
            fields = row.split()
            local, remote = endpoint(fields[1]), endpoint(fields[2])
            if port in (local[1], remote[1]):
                send, receive = (int(queue, 16) for queue in fields[4].split(":"))
                table[(local, remote)] = (int(fields[3], 16), send, receive)
    return table


def crowd_addresses(network, count):
    """`count` source addresses of `network`: "127.0.6" gives 127.0.6.1 and on (up to 254), "127.20"
    gives 127.20.0.1 to 127.20.0.250, then 127.20.1.1 and on."""
    if network.count(".") == 2:
        return [f"{network}.{1 + a}" for a in range(count)]
    return [f"{network}.{a // 250}.{1 + a % 250}" for a in range(count)]


class Crowd:
    """Connections from `addresses` source addresses of `network`, `per_address` from each, that each
    send `opening(server)` and then, when `trickle` is given, those bytes every `period` seconds; a
    thread opens them all and reopens every one the server cuts, until stopped (or its own time and
    count limits run out).

    `receive_buffer` sets SO_RCVBUF before the connection opens. A crowd that `reads` drains what the
    server sends and sees a cut as the end of its stream; one that never reads (whose unread answers
    would keep it readable, and whose cut the server's unsent bytes keep from reaching it) learns of a
    cut from the server's end of the connection in /proc/net/tcp, standing in for what an attacker
    would learn by other means."""

    def __init__(self, server, addresses, per_address, opening, trickle=None, period=3.0, network="127.0.6",
                 time_limit=120, max_opens=200_000, receive_buffer=None, reads=True):
        self.server = server
        self.slots = [source for source in crowd_addresses(network, addresses) for _ in range(per_address)]
        self.opening = opening(server)
        self.trickle = trickle
        self.period = period
        self.receive_buffer = receive_buffer
        self.reads = reads
        self.open = [None] * len(self.slots)
        self.opens = 0
        self.cut = 0
        self.failed = 0
        self.filled = threading.Event()
        self._stop = threading.Event()
        self._deadline = time.monotonic() + time_limit
        self._max_opens = max_opens
        self._selector = selectors.DefaultSelector()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=60)
        for sock in self.open:
            if sock is not None:
                sock.close()
        self._selector.close()

    def holding(self):
        return sum(sock is not None for sock in self.open)

    def _connect(self, index):
        self.opens += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(5)
            if self.receive_buffer:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
            sock.bind((self.slots[index], 0))
            sock.connect(("127.0.0.1", self.server.port))
            if self.server.tls:
                sock = self.server.tls_context.wrap_socket(sock, server_hostname="localhost")
            sock.sendall(self.opening)
            sock.setblocking(False)
        except OSError:
            self.failed += 1
            sock.close()
            return
        self.open[index] = sock
        if self.reads:
            self._selector.register(sock, selectors.EVENT_READ, index)

    def _drop(self, index):
        sock = self.open[index]
        if self.reads:
            self._selector.unregister(sock)
        sock.close()
        self.open[index] = None
        self.cut += 1

    def _still_open(self, sock):
        """Whether a readable connection is still there (TLS session tickets, HTTP/2 SETTINGS and
        answers make it readable too)."""
        try:
            return sock.recv(65536) != b""
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            return True
        except OSError:
            return False

    def _cut_unread(self):
        """The connections of a crowd that never reads whose server end is no longer established."""
        table = loopback_tcp(self.server.port)
        listener = ("127.0.0.1", self.server.port)
        for index, sock in enumerate(self.open):
            if sock is None:
                continue
            try:
                state = table.get((listener, sock.getsockname()), (None,))[0]
            except OSError:
                state = None
            if state != 1:
                self._drop(index)

    def _trickle_round(self):
        for sock in self.open:
            if sock is None:
                continue
            try:
                sock.send(self.trickle)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass  # a full send buffer: the byte waits for the next round
            except OSError:
                pass  # cut: the selector sees it

    def _run(self):
        for index in range(len(self.slots)):
            self._connect(index)
        self.filled.set()
        next_trickle = time.monotonic() + self.period
        next_look = time.monotonic()
        while not self._stop.is_set() and time.monotonic() < self._deadline and self.opens < self._max_opens:
            for key, _ in self._selector.select(timeout=0.05):
                if not self._still_open(key.fileobj):
                    self._drop(key.data)
            if not self.reads and time.monotonic() >= next_look:
                # A quarter of a second between looks: the table lists every socket of the machine.
                self._cut_unread()
                next_look = time.monotonic() + 0.25
            if self.trickle and time.monotonic() >= next_trickle:
                self._trickle_round()
                next_trickle = time.monotonic() + self.period
            # Renew what was cut or refused, as an attacker would.
            for index, sock in enumerate(self.open):
                if sock is None and not self._stop.is_set():
                    self._connect(index)


def unfinished_head(server):
    return b"GET /api/v1/status HTTP/1.1\r\n"


TRICKLED_LENGTH = 16000


def trickled_sign_in(server):
    return (f"POST /api/v1/session HTTP/1.1\r\nHost: {server.host}\r\nOrigin: {server.origin}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {TRICKLED_LENGTH}\r\n\r\n{{").encode()


def trickled_health(server):
    return (f"POST /health HTTP/1.1\r\nHost: {server.host}\r\nContent-Length: {TRICKLED_LENGTH}\r\n\r\n"
            "x").encode()


def trickled_http2_sign_in(server):
    """The preface, SETTINGS and one sign-in stream whose DATA has only begun."""
    block = b"".join(literal(name, value) for name, value in [
        (":method", "POST"), (":scheme", "https" if server.tls else "http"), (":path", "/api/v1/session"),
        (":authority", server.host), ("origin", server.origin), ("content-type", "application/json"),
        ("content-length", str(TRICKLED_LENGTH))])
    return PREFACE + frame(4, 0, 0) + frame(1, 4, 1, block) + frame(0, 0, 1, b"{")


@pytest.fixture(params=[False, True], ids=["plain", "tls"])
def server_of_its_own(manager_bin, community_server_bin, tmp_path, request):
    server = _serve(manager_bin, community_server_bin, tmp_path, tls=request.param)
    yield server
    server.stop()


def serve_the_administrator_beside(server, crowd, rounds, period, path, source=None, settle=0.0,
                                   each_round=None, limit=None, until=None, holding=1000, connect_limit=None):
    """The administrator, from a fresh address each time (or from `source` every time), opens a new
    connection every `period` seconds while `crowd` keeps the listener full (at least `holding` of its
    connections open once it has filled), and is answered 200 every time; the first round comes `settle`
    seconds after the crowd has filled the listener, and
    `each_round()` runs after each round, the crowd still in place. The latencies are printed; the hang
    limit only catches a listener that never answers, unless `limit` (seconds) is given: then each round
    must be answered within it. The crowd stays until the rounds are over and `until()` holds.

    With `connect_limit` (seconds) the administrator's TCP connect is timed apart and may take that long,
    and `limit` counts from the moment it is made (the TLS handshake included): for a crowd that floods
    the listen queue, where the kernel drops a SYN that finds the queue full and the client sends it again
    1, 3 and 7 s later, before the manager can see the connection."""
    latencies, outcomes, connects = [], [], []
    with crowd:
        assert crowd.filled.wait(timeout=120), "the crowd did not open its connections"
        time.sleep(settle)
        assert crowd.holding() >= holding, crowd.holding()
        opens_before = crowd.opens
        for _ in range(rounds):
            started = begun = time.monotonic()
            try:
                from_address = source or next_source()
                with server.connect(from_address) as admin:
                    if connect_limit:
                        sock = tcp_connection(server, from_address, timeout=connect_limit)
                        started = time.monotonic()
                        sock.settimeout(limit or 30)
                        admin.conn.sock = secured(server, sock)
                    admin.conn.timeout = limit or 30
                    outcomes.append(admin.request("GET", path, server.bearer()).status)
            except (OSError, http.client.HTTPException) as error:
                outcomes.append(type(error).__name__)  # refused, cut, or never answered
            latencies.append(time.monotonic() - started)
            connects.append(started - begun)
            if each_round:
                each_round()
            time.sleep(max(0.0, period - (time.monotonic() - begun)))
        while until and not until():
            time.sleep(0.1)
        renewed = crowd.opens - opens_before
        holding = crowd.holding()
    answered = outcomes.count(200)
    print(f"\n{'TLS' if server.tls else 'plain'}: administrator answered {answered} of {rounds}, "
          + ", ".join(f"{1000 * t:.1f} ms" if outcome == 200 else f"{outcome} after {1000 * t:.1f} ms"
                      for t, outcome in zip(latencies, outcomes))
          + (" (after connects of " + ", ".join(f"{1000 * t:.0f}" for t in connects) + " ms)"
             if connect_limit else "")
          + f"; the crowd held {holding} connections and reopened {renewed} in "
          f"{rounds * period:.0f} s ({crowd.cut} cut, {crowd.failed} refused)")
    assert answered == rounds, outcomes
    if limit:
        assert max(latencies) < limit, latencies
    return renewed


def test_unfinished_heads_from_nine_addresses_leave_the_administrator_served(server_of_its_own):
    """Nine addresses, each at its cap of 128 connections with a head that never ends, more than the
    1,024 places; the crowd renews every connection that is cut. The administrator, from another
    address, opens a new connection each time and is answered, its connection taking the place of one
    of the crowd's."""
    server = server_of_its_own
    crowd = Crowd(server, addresses=9, per_address=128, opening=unfinished_head, network="127.0.6")
    renewed = serve_the_administrator_beside(server, crowd, rounds=5, period=4.0, path="/api/v1/status")
    # The crowd kept the listener full throughout: it was cut and came back.
    assert renewed > 0


# (name, addresses, connections per address, opening); each trickles one byte every 3 s.
TRICKLING_CROWDS = [
    ("sign-in bodies", 9, 118, trickled_sign_in),
    ("health bodies", 40, 28, trickled_health),
    ("http2 sign-in data", 9, 118, trickled_http2_sign_in),
]


@pytest.mark.parametrize("name,addresses,per_address,opening", TRICKLING_CROWDS,
                         ids=[c[0] for c in TRICKLING_CROWDS])
def test_trickling_crowds_leave_the_administrator_served(server_of_its_own, name, addresses, per_address,
                                                         opening):
    """A crowd fills the 1,024 places with requests whose bodies trickle in (HTTP/1.1 bodies of 16,000
    bytes, or one HTTP/2 stream's DATA), one byte every 3 s per connection, and renews every
    connection that is cut. Such connections wait on their client: the administrator's bearer-token
    request from a fresh address every 4 s for 32 s takes the place of one and is answered every
    time, plain and TLS."""
    server = server_of_its_own
    network = {"sign-in bodies": "127.0.7", "health bodies": "127.0.8", "http2 sign-in data": "127.0.9"}[name]
    trickle = frame(0, 0, 1, b" ") if opening is trickled_http2_sign_in else b" "
    crowd = Crowd(server, addresses=addresses, per_address=per_address, opening=opening, trickle=trickle,
                  period=3.0, network=network)
    serve_the_administrator_beside(server, crowd, rounds=8, period=4.0, path="/api/v1/instances")


def small_request(server, line):
    method, target = line.split()
    return f"{method} {target} HTTP/1.1\r\nHost: {server.host}\r\n\r\n".encode()


def continued_sign_in(server):
    """A sign-in head that asks for `100 Continue` before its body, which never comes."""
    length = len(json.dumps({"token": "0" * 64}))
    return (f"POST /api/v1/session HTTP/1.1\r\nHost: {server.host}\r\nOrigin: {server.origin}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {length}\r\n"
            "Expect: 100-continue\r\n\r\n").encode()


def probe_connection(server, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(15)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((next_source(), 0))
    sock.connect(("127.0.0.1", server.port))
    if server.tls:
        sock = server.tls_context.wrap_socket(sock, server_hostname="localhost")
    return sock


def unread_bytes(server, sock):
    """The bytes of the connection's stream that the kernel holds on either end: sent by the manager
    and not read by the client (its receive queue and the manager's send queue)."""
    table = loopback_tcp(server.port)
    client, listener = sock.getsockname(), ("127.0.0.1", server.port)
    return table[(client, listener)][2] + table[(listener, client)][1]


def settled(read, quiet=0.3, limit=15):
    """The value of `read()` once it has held still for `quiet` seconds."""
    value, since = read(), time.monotonic()
    deadline = since + limit
    while time.monotonic() < deadline:
        time.sleep(0.02)  # polling interval of the condition, not a wait for it
        now = read()
        if now != value:
            value, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return value
    raise AssertionError(f"the connection never settled ({value} bytes)")


# The small requests that fill the buffers; their answers of three sizes bring a total within a few
# bytes of any figure.
FILLERS = ["GET /health", "HEAD /health", "GET /nope"]


def stalled_continue_opening(server, receive_buffer):
    """Pipelined small requests and then a sign-in with `Expect: 100-continue`, so many that their
    answers, which a client with a receive buffer of `receive_buffer` bytes never reads, fill what the
    kernel holds on both ends to within a few bytes: the interim `100 Continue` is the write that stops.
    The answers' sizes (TLS records and session tickets included) and the room the kernel gives are
    measured here, on two connections of their own, so that the crowd hits that point on any kernel."""
    with probe_connection(server) as sock:
        tickets = before = settled(lambda: unread_bytes(server, sock))
        sizes = []
        for request in [small_request(server, line) for line in FILLERS] + [continued_sign_in(server)]:
            sock.sendall(request)
            after = settled(lambda: unread_bytes(server, sock))
            sizes.append(after - before)
            before = after
    *answers, interim = sizes
    with probe_connection(server, receive_buffer) as sock:
        # At once, as the crowd sends: over TLS, what the kernel holds depends on whether the client
        # has acknowledged the session tickets by then.
        sock.sendall(small_request(server, "GET /health") * 80)
        room = settled(lambda: unread_bytes(server, sock))
    # The 100 Continue fits no more: tickets + answers <= room < tickets + answers + interim, aiming
    # at the middle of that span; under 60 requests, well inside an address's 240 a minute for two
    # connections and a renewal.
    aim = room - tickets - interim // 2
    counts = min(((a, b, c) for a in range(61) for b in range(61 - a) for c in range(4)),
                 key=lambda n: (abs(aim - sum(k * size for k, size in zip(n, answers))), sum(n)))
    filled = tickets + sum(k * size for k, size in zip(counts, answers))
    print(f"\n{'TLS' if server.tls else 'plain'}: "
          + ", ".join(f"{k} x {line} ({size} bytes)" for k, line, size in zip(counts, FILLERS, answers))
          + f" fill {filled} of the {room} bytes the kernel holds, before a {interim}-byte 100 Continue")
    opening = b"".join(small_request(server, line) * k for k, line in zip(counts, FILLERS))
    return opening + continued_sign_in(server)


def test_a_crowd_that_never_takes_its_100_continue_leaves_the_administrator_served(server_of_its_own):
    """Five hundred and twelve addresses of two connections, every place of the listener: each sets a
    2,048-byte receive buffer, pipelines small requests whose unread answers fill the kernel's buffers
    to within a few bytes, then a sign-in with `Expect: 100-continue`, and never reads or sends again,
    so that the interim answer is the write that stops; the crowd renews every connection that is cut.
    The `100 Continue` is a write like any answer: once it has made no progress for 1 s the connection
    waits on its client, and the administrator's bearer-token request from a fresh address every 4 s
    for 32 s takes the place of one and is answered every time, plain and TLS."""
    server = server_of_its_own
    opening = stalled_continue_opening(server, receive_buffer=2048)
    crowd = Crowd(server, addresses=512, per_address=2, opening=lambda _: opening, network="127.20",
                  receive_buffer=2048, reads=False)
    # The first round comes once the newest of the crowd's 100 Continues has stood still for longer
    # than the 1 s in which a write still counts as moving.
    serve_the_administrator_beside(server, crowd, rounds=8, period=4.0, path="/api/v1/instances", settle=2.0)


class Reader:
    """One connection of a ReadingCrowd. Over TLS the session runs on memory buffers, so that the crowd
    paces the bytes it takes from the kernel (records and all): a TLS socket would take a whole 16 KiB
    record from the kernel at once and then leave the kernel alone while the record is read."""

    def __init__(self, sock, tls_context):
        self.sock = sock
        self.tls = None
        if tls_context is not None:
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = tls_context.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self._flush()
                    received = sock.recv(65536)
                    if not received:
                        raise ConnectionResetError("closed during the handshake")
                    self.incoming.write(received)
            self._flush()
        self.head = b""
        self.status = None
        self.body_left = 0
        self.budget = 0.0

    def _flush(self):
        pending = self.outgoing.read()
        if pending:
            self.sock.sendall(pending)

    def send(self, data):
        if self.tls is None:
            self.sock.sendall(data)
        else:
            self.tls.write(data)
            self._flush()

    def read(self, limit):
        """Takes up to `limit` bytes from the kernel: how many it took and the statuses of the answers
        they completed. Raises ConnectionError once the server has closed."""
        try:
            data = self.sock.recv(limit)
        except BlockingIOError:
            return 0, []
        if not data:
            raise ConnectionResetError("closed by the server")
        taken = len(data)
        if self.tls is not None:
            self.incoming.write(data)
            data = b""
            while True:
                try:
                    data += self.tls.read(65536)
                except ssl.SSLWantReadError:
                    break
                except ssl.SSLZeroReturnError:
                    raise ConnectionResetError("closed by the server")
        return taken, self._answers(data)

    def _answers(self, data):
        done = []
        while data:
            if self.body_left:
                used = min(self.body_left, len(data))
                self.body_left -= used
                data = data[used:]
                if not self.body_left:
                    done.append(self.status)
                continue
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                break
            head, data, self.head = self.head[:end], self.head[end + 4:], b""
            lines = head.split(b"\r\n")
            self.status = int(lines[0].split()[1])
            fields = (line.partition(b":") for line in lines[1:])
            self.body_left = next((int(value) for name, _, value in fields
                                   if name.strip().lower() == b"content-length"), 0)
            if not self.body_left:
                done.append(self.status)
        return done

    def close(self):
        self.sock.close()


class _Readers(Crowd):
    """The connections of a ReadingCrowd and the two threads that keep them, in the crowd's own process."""

    TICK = 0.1

    def __init__(self, server, addresses, per_address, target, rate, network, receive_buffer, ahead,
                 time_limit, period, shared):
        super().__init__(server, addresses, per_address, opening=lambda s: small_request(s, f"GET {target}"),
                         network=network, time_limit=time_limit, receive_buffer=receive_buffer, reads=False)
        self.rate = rate
        self.period = period
        self.ahead = ahead
        self.taken = 0
        self.statuses = collections.Counter()
        self.shared = shared
        self._threads = [threading.Thread(target=self._fill, daemon=True),
                         threading.Thread(target=self._pace, daemon=True)]

    def run(self, filled, stop):
        """Until `stop` is set or the time limit runs out: opens and renews the connections, paces their
        reading, and publishes the counts; then closes every connection and leaves the process (status 1
        when the crowd itself failed)."""
        status = 1
        try:
            for thread in self._threads:
                thread.start()
            published_filled = False
            while True:
                stopping = stop.wait(self.TICK) or time.monotonic() >= self._deadline
                if stopping:
                    self._stop.set()
                    for thread in self._threads:
                        thread.join(timeout=30)
                self.shared.publish(self)
                if self.filled.is_set() and not published_filled:
                    published_filled = True
                    filled.set()
                if stopping:
                    break
            for reader in self.open:
                if reader is not None:
                    reader.close()
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            # Straight out: the process was forked from one with threads (the manager's output readers),
            # and the usual exit would flush streams whose locks one of them may have held.
            os._exit(status)

    def _running(self):
        return not self._stop.is_set() and time.monotonic() < self._deadline

    def _open(self, index):
        self.opens += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(5)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
            sock.bind((self.slots[index], 0))
            sock.connect(("127.0.0.1", self.server.port))
            reader = Reader(sock, self.server.tls_context)
            reader.send(self.opening * self.ahead)
            reader.unanswered = self.ahead
            sock.setblocking(False)
        except OSError:
            self.failed += 1
            sock.close()
            return
        self.open[index] = reader

    def _fill(self):
        for index in range(len(self.slots)):
            if not self._running():
                return
            self._open(index)
        self.shared.spans(begin=(time.monotonic(), self.taken))
        self.filled.set()
        while self._running():
            for index, reader in enumerate(self.open):
                if reader is None and self._running():
                    self._open(index)
            self._stop.wait(self.TICK)

    def _read_round(self, last):
        """Gives each connection what it may read since `last` (at most a reading period's worth, and at
        least a quarter of a second's: no burst after a pause) and reads that much."""
        now = time.monotonic()
        self.shared.round_at(now)
        grant, most = self.rate * (now - last), self.rate * max(self.period, 0.25)
        for index, reader in enumerate(self.open):
            if reader is None:
                continue
            reader.budget = min(reader.budget + grant, most)
            if reader.budget < 512:
                continue
            try:
                got, done = reader.read(int(reader.budget))
                reader.budget -= got
                self.taken += got
                self.statuses.update(done)
                reader.unanswered -= len(done)
                if reader.unanswered <= self.ahead // 4:
                    reader.send(self.opening * self.ahead)
                    reader.unanswered += self.ahead
            except OSError:
                reader.close()
                self.open[index] = None
                self.cut += 1
        return now

    def _pace(self):
        last = time.monotonic()
        while self._running():
            self._stop.wait(max(0.0, last + self.period - time.monotonic()))
            last = self._read_round(last)
        self.shared.spans(end=(time.monotonic(), self.taken))


class _ReadersShared:
    """What a ReadingCrowd's process tells the test, in memory shared with it: the counts, the statuses of
    the answers read, the spans of the reading, and when each reading round began (the last ROUNDS)."""

    COUNTS = ("opens", "cut", "failed", "held", "taken")
    STATUSES = 600
    ROUNDS = 8192

    def __init__(self, context):
        self.counts = context.Array("d", len(self.COUNTS), lock=False)
        self.statuses = context.Array("q", self.STATUSES, lock=False)
        self.span = context.Array("d", 4, lock=False)  # begin time, bytes then; end time, bytes then
        self.rounds = context.Array("d", self.ROUNDS, lock=False)
        self.round_count = context.Value("q", 0, lock=False)

    def publish(self, readers):
        values = {"opens": readers.opens, "cut": readers.cut, "failed": readers.failed,
                  "held": readers.holding(), "taken": readers.taken}
        for i, name in enumerate(self.COUNTS):
            self.counts[i] = values[name]
        for status, count in list(readers.statuses.items()):
            if 0 <= status < self.STATUSES:
                self.statuses[status] = count

    def spans(self, begin=None, end=None):
        if begin:
            self.span[0], self.span[1] = begin
        if end:
            self.span[2], self.span[3] = end

    def round_at(self, now):
        self.rounds[self.round_count.value % self.ROUNDS] = now
        self.round_count.value += 1

    def count(self, name):
        return int(self.counts[self.COUNTS.index(name)])

    def round_starts(self):
        n = self.round_count.value
        kept = [self.rounds[i % self.ROUNDS] for i in range(max(0, n - self.ROUNDS), n)]
        return kept


def end_helper(process, stop, wait):
    """Asks a harness process to stop, gives it `wait` seconds to leave, then ends it; its exit code."""
    stop.set()
    process.join(timeout=wait)
    if process.is_alive():
        process.kill()
        process.join(timeout=10)
    return process.exitcode


class ReadingCrowd:
    """Connections from `addresses` source addresses of `network`, `per_address` from each, that each ask
    for `target` and read the answers at `rate` bytes a second (what they take from the kernel), every
    `period` seconds what the rate gives for that long; a receive buffer of `receive_buffer` bytes keeps
    the kernel from taking an answer faster than that.

    The crowd runs in a process of its own, so that it never waits for the test's administrator, samplers
    or newcomers, nor they for it. There one thread opens the connections and reopens every one that the
    server cuts or refuses; another paces the reading, so that a connect that waits for the listener's
    backlog (a dropped SYN goes out again after 1 s) never holds up the reading, which would stall every
    answer at once. Both stop when told to or when the time limit runs out. The reading rounds are
    recorded: `kept_pace()` tells whether the crowd read as fast as asked over a span of time, which a
    machine loaded past its cores can keep it from (its readers are then starved, and a full listener gives
    their places away, rightly).

    Each connection sends `ahead` requests in one write, and another `ahead` when a quarter of them are
    left unanswered: an answer is always on its way, and the manager reads the requests together and
    finds the next one in its own buffer when an answer ends. One that it has to read from the socket
    leaves the connection idle for that moment, however soon the read completes, and a full listener
    gives an idle connection's place away: with a single request sent ahead, a few of the crowd's
    connections were cut every ten seconds, each at the end of an answer."""

    TICK = _Readers.TICK
    # A connection reads at most a quarter of a second's worth at once beyond its period: rounds further
    # apart than this read less than the rate asks.
    LATE = 0.2

    def __init__(self, server, addresses, per_address, target, rate, network, receive_buffer, ahead=64,
                 time_limit=120, period=TICK):
        context = multiprocessing.get_context("fork")
        self.rate = rate
        self.pace = period + self.LATE
        self.shared = _ReadersShared(context)
        self.filled = context.Event()
        self._stop = context.Event()
        self._readers = _Readers(server, addresses, per_address, target, rate, network, receive_buffer, ahead,
                                 time_limit, period, self.shared)
        self._process = context.Process(target=self._readers.run, args=(self.filled, self._stop), daemon=True)
        self.exit_code = None

    def __enter__(self):
        self._process.start()
        return self

    def __exit__(self, *exc):
        self.exit_code = end_helper(self._process, self._stop, 60)

    def holding(self):
        return self.shared.count("held")

    @property
    def opens(self):
        return self.shared.count("opens")

    @property
    def cut(self):
        return self.shared.count("cut")

    @property
    def failed(self):
        return self.shared.count("failed")

    def kept_pace(self, since, until):
        """Whether the crowd's reading rounds came at most `pace` apart from before `since` to after `until`."""
        starts = self.shared.round_starts()
        before = [t for t in starts if t <= since]
        after = [t for t in starts if t >= until]
        if not before or not after:
            return False
        inside = [before[-1]] + [t for t in starts if since < t < until] + [after[0]]
        return max(b - a for a, b in zip(inside, inside[1:])) <= self.pace

    def report(self):
        """What the crowd read from the filling of the listener on, in all and for each of its 1,024
        places, the statuses of the answers it read, and how often its reading rounds came later than
        asked."""
        statuses = {status: count for status, count in enumerate(self.shared.statuses) if count}
        starts = self.shared.round_starts()
        intervals = [b - a for a, b in zip(starts, starts[1:])]
        late = (f"; of {len(intervals)} reading rounds {sum(i > self.pace for i in intervals)} came more than "
                f"{self.pace:.1f} s after the one before (the longest {max(intervals):.2f} s)" if intervals else "")
        begin, before, end, after = self.shared.span
        if not begin or not end or end <= begin:
            return f"the crowd did not fill the listener; answers {statuses}{late}"
        rate = (after - before) / (end - begin)
        per_place = rate / 1024
        return (f"the crowd read {rate / 2 ** 20:.1f} MiB/s ({per_place / 1024:.1f} KiB/s for each of the "
                f"1,024 places, {self.rate / 1024:.0f} KiB/s asked); answers {statuses}{late}")


def connections_from(server, source):
    """The manager's connections from `source`: its end established, or closed by the client and not yet
    by the manager."""
    listener = ("127.0.0.1", server.port)
    return sum(1 for (local, remote), (state, _, _) in loopback_tcp(server.port).items()
               if local == listener and remote[0] == source and state in (1, 8))  # ESTABLISHED, CLOSE_WAIT


def answer_to_a_newcomer(server, source):
    """What a bearer-token request on a new connection from `source` gets: b"" when the connection is
    closed without an answer (a TLS handshake cut short included)."""
    head = (f"GET /api/v1/instances HTTP/1.1\r\nHost: {server.host}\r\n"
            f"Authorization: Bearer {server.token}\r\nConnection: close\r\n\r\n").encode()
    try:
        with raw_connection(server, source) as sock:
            sock.sendall(head)
            return read_to_end(sock)
    except (ConnectionError, ssl.SSLError):
        return b""


# The crowd of readers, plain and TLS: (addresses, connections from each, bytes a second each reads).
# A TLS answer shows progress once per record of 16 KiB, about once a second at 16 KiB/s, too seldom to
# keep its place for sure: over TLS the crowd reads at 32 KiB/s, from three connections an address.
# Either way an address asks for about 190 or 170 answers of 35 KB a minute, inside its 240.
READERS = {False: (150, 7, 16 * 1024), True: (350, 3, 32 * 1024)}


def test_readers_just_fast_enough_leave_room_for_a_proven_administrator(server_of_its_own):
    """A crowd of more connections than the 1,024 places holds the listener with answers that move: each
    connection reads the console script at 16 KiB/s (32 KiB/s over TLS) with its next requests already
    sent, and is renewed when cut. Every place holds the manager's own work, so a newcomer from an
    address that never passed authentication is closed without an answer, bearer token or not. The
    administrator's address, proven by a request that passed authentication before the crowd came, has
    places in reserve: its new connection every 4 s for 32 s is answered every time."""
    server = server_of_its_own
    admin = next_source()
    proof = server.request("GET", "/api/v1/instances", server.bearer(), source=admin)
    assert proof.status == 200, proof
    addresses, per_address, rate = READERS[server.tls]
    crowd = ReadingCrowd(server, addresses=addresses, per_address=per_address, target="/app.js", rate=rate,
                         network="127.21", receive_buffer=4096)
    newcomers = []

    def newcomer():
        # Answered, the administrator's connection stands idle until the manager sees it closed, and a
        # newcomer would take that place: the newcomer comes once it has gone.
        assert wait_until(lambda: not connections_from(server, admin), timeout=10)
        full = manager_sockets(server)[1] >= PLACES
        since = time.monotonic()
        answer = answer_to_a_newcomer(server, next_source())
        # The crowd reads in rounds that wait for the one after the newcomer's end.
        until = time.monotonic()
        wait_until(lambda: any(start >= until for start in crowd.shared.round_starts()[-4:]), timeout=10)
        newcomers.append((answer, full and crowd.kept_pace(since - 1.0, until)))

    try:
        # The first round waits for the crowd's first answers to be on their way.
        serve_the_administrator_beside(server, crowd, rounds=8, period=4.0, path="/api/v1/instances",
                                       source=admin, settle=2.0, each_round=newcomer)
    finally:
        print(crowd.report())
    # A newcomer is owed nothing while every place holds a reader that keeps up with its answers; one that
    # came while the listener had a place free, or while the crowd fell behind its reading (its process
    # starved of CPU on a loaded machine), says nothing of the manager.
    telling = [answer for answer, crowded in newcomers if crowded]
    print(f"{len(telling)} of {len(newcomers)} newcomers came while the crowd held every place and kept up "
          f"its reading")
    assert telling == [b""] * len(telling), [answer[:40] for answer in telling]


# What the listener may hold at once: its own places, the reserve of proven addresses, the connections
# that gave way and still finish (HTTP/2 GOAWAYs), and the chosen connections not yet closed, each for a
# newcomer that waits for its place.
PLACES, RESERVED, LEAVING, ARRIVING = 1024, 32, 16, 8
MOST_HELD = PLACES + RESERVED + LEAVING + ARRIVING


class Sampling:
    """Takes a sample (`measure()`, a tuple of figures) every `period` seconds in a process of its own while
    in use, so that neither the test's crowds nor its clients hold it up, and keeps the peak of each figure
    (`peak_of(i)`), the number of samples and when the first and the last were taken. A sample that fails
    (a process that has just gone) is not counted."""

    def __init__(self, period, initial):
        context = multiprocessing.get_context("fork")
        self.period = period
        self._peaks = context.Array("d", [float(value) for value in initial], lock=False)
        self._clock = context.Array("d", 4, lock=False)  # samples, first, last, longest interval
        self._stop = context.Event()
        self._process = context.Process(target=self._run, daemon=True)

    def measure(self):
        raise NotImplementedError

    def peak_of(self, index):
        return int(self._peaks[index])

    @property
    def samples(self):
        return int(self._clock[0])

    def sampled_throughout(self, since, until):
        """Whether samples were taken from `since` (or before) to `until` (or after)."""
        return self.samples > 0 and self._clock[1] <= since and self._clock[2] >= until

    def describe(self):
        if not self.samples:
            return "no samples"
        return (f"{self.samples} samples over {self._clock[2] - self._clock[1]:.1f} s, at most "
                f"{self._clock[3]:.2f} s apart")

    def _take(self):
        try:
            figures = self.measure()
        except (OSError, AssertionError, ValueError):
            return
        now = time.monotonic()
        for i, figure in enumerate(figures):
            self._peaks[i] = max(self._peaks[i], figure)
        if self._clock[0]:
            self._clock[3] = max(self._clock[3], now - self._clock[2])
        else:
            self._clock[1] = now
        self._clock[2] = now
        self._clock[0] += 1

    def _run(self):
        status = 1
        try:
            self._take()
            while not self._stop.wait(self.period):
                self._take()
            self._take()  # the last, once told to stop
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            # Straight out, as a crowd's process leaves.
            os._exit(status)

    def __enter__(self):
        self._process.start()
        # In use from the first sample on (a bounded wait: a sampler that never samples is told by
        # sampled_throughout()).
        deadline = time.monotonic() + 30
        while not self.samples and self._process.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        end_helper(self._process, self._stop, 30)


def manager_sockets(server):
    """(the manager's open descriptors, its connections on the listener's port) now, from /proc: the
    connections matched to its descriptors by inode, so that those still in the kernel's accept queue do
    not count."""
    pid = server.proc.pid
    descriptors, inodes = 0, set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        descriptors += 1
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    held = set()  # by inode: a table that changes while it is read may list a socket twice
    with open("/proc/net/tcp") as rows:
        next(rows)
        for row in rows:
            fields = row.split()
            if (fields[3] != "0A" and int(fields[1].split(":")[1], 16) == server.port
                    and fields[9] in inodes):
                held.add(fields[9])
    return descriptors, len(held)


class ManagerSockets(Sampling):
    """The manager's open descriptors and its connections on the listener's port (manager_sockets()),
    sampled every `period` seconds while in use; the peaks of each."""

    def __init__(self, server, period=0.25):
        super().__init__(period, (0, 0))
        self.server = server

    def sample(self):
        """(descriptors, connections held) now."""
        return manager_sockets(self.server)

    def measure(self):
        return self.sample()

    @property
    def peak_descriptors(self):
        return self.peak_of(0)

    @property
    def peak_held(self):
        return self.peak_of(1)


# Slow readers of the console script, more than the listener's places: (addresses, connections from each).
# Each reads about 16 KiB/s, right at the rate where an answer's write makes progress once per second: such
# connections are now waiting on their client, now at work, as the listener looks at them.
SLOW_READERS = {False: (300, 7), True: (300, 5)}


def test_slow_readers_never_take_the_listener_past_its_places(server_of_its_own):
    """A crowd of slow readers from addresses that never passed authentication, renewed as cut, for 60 s:
    2,100 connections (1,500 over TLS) that each read `GET /app.js` at about 16 KiB/s, so that a chosen
    connection often turns busy again before it could give way. The manager's descriptor limit is lowered to
    1,400 after its start. Sampled every quarter of a second, the manager never holds more connections than
    its places, the reserve, the leaving places and one newcomer, nor more descriptors than those and its
    own; and the administrator, from an address proven before the crowd came, is answered within 3 s every
    4 s for 32 s."""
    server = server_of_its_own
    admin = next_source()
    proof = server.request("GET", "/api/v1/instances", server.bearer(), source=admin)
    assert proof.status == 200, proof
    pid = server.proc.pid
    _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (1400, hard))
    sockets = ManagerSockets(server)
    assert wait_until(lambda: sockets.sample()[1] == 0, timeout=10)
    own = sockets.sample()[0]
    addresses, per_address = SLOW_READERS[server.tls]
    crowd = ReadingCrowd(server, addresses=addresses, per_address=per_address, target="/app.js", rate=16 * 1024,
                         network="127.23" if server.tls else "127.22", receive_buffer=16 * 1024, period=1.0,
                         time_limit=150)
    try:
        with sockets:
            started = time.monotonic()
            serve_the_administrator_beside(server, crowd, rounds=8, period=4.0, path="/api/v1/instances",
                                           source=admin, settle=2.0, limit=3.0,
                                           until=lambda: time.monotonic() - started >= 60)
            ended = time.monotonic()
    finally:
        print(crowd.report())
    print(f"{'TLS' if server.tls else 'plain'}: over {sockets.describe()} the manager held at most "
          f"{sockets.peak_held} connections (bound {MOST_HELD}) and {sockets.peak_descriptors} descriptors "
          f"({own} of its own; bound {own + MOST_HELD})")
    # The peaks cover the whole crowd: the sampler was at work from before it came to after it left.
    assert sockets.sampled_throughout(started, ended), sockets.describe()
    assert sockets.peak_held <= MOST_HELD
    assert sockets.peak_descriptors <= own + MOST_HELD


def idle_connection(server, source):
    """A connection from `source` that has had one answer and now idles, kept alive."""
    sock = raw_connection(server, source)
    sock.sendall(small_request(server, "GET /health"))
    answer = b""
    while b"\r\n\r\n" not in answer or not answer.endswith(b"}"):
        chunk = sock.recv(4096)
        assert chunk, answer
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 200 "), answer
    return sock


def test_idle_neighbours_at_the_administrator_s_address_leave_it_served(server_of_its_own):
    """128 idle kept-alive connections from the administrator's own address, the address's whole cap, as
    clients behind one NAT or proxy would leave them. The administrator from that address is answered every
    4 s for 32 s, each new connection taking the place of the neighbour idle the longest; the address never
    holds more than its cap."""
    server = server_of_its_own
    admin = next_source()
    proof = server.request("GET", "/api/v1/instances", server.bearer(), source=admin)
    assert proof.status == 200, proof
    neighbours = [idle_connection(server, admin) for _ in range(128)]
    outcomes, latencies, most = [], [], 0
    try:
        for _ in range(8):
            started = time.monotonic()
            try:
                with server.connect(admin) as conn:
                    conn.conn.timeout = 15
                    outcomes.append(conn.request("GET", "/api/v1/instances", server.bearer()).status)
                    most = max(most, connections_from(server, admin))
            except (OSError, http.client.HTTPException) as error:
                outcomes.append(type(error).__name__)
            latencies.append(time.monotonic() - started)
            time.sleep(max(0.0, 4.0 - (time.monotonic() - started)))
    finally:
        for sock in neighbours:
            sock.close()
    print(f"\n{'TLS' if server.tls else 'plain'}: administrator beside 128 idle neighbours answered "
          f"{outcomes.count(200)} of 8, " + ", ".join(f"{1000 * t:.1f} ms" for t in latencies)
          + f"; its address held at most {most} connections")
    assert outcomes == [200] * 8, outcomes
    assert most <= 128
