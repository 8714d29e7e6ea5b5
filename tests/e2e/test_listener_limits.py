"""The management listener against hostile and careless clients, black-box against `serve`: request
framing that two parsers could read differently, sign-in bodies that trickle in, crowds of idle,
unfinished and trickling connections (HTTP/1.1 and HTTP/2) from one or several addresses, each while
an administrator is still served."""

import json
import os
import resource
import selectors
import socket
import ssl
import threading
import time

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


def raw_connection(server, source):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=15, source_address=(source, 0))
    if server.tls:
        sock = server.tls_context.wrap_socket(sock, server_hostname="localhost")
    return sock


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


class Crowd:
    """Connections from `addresses` source addresses of `network`, `per_address` from each, that each
    send `opening(server)` and then, when `trickle` is given, those bytes every `period` seconds; a
    thread opens them all and reopens every one the server cuts, until stopped (or its own time and
    count limits run out)."""

    def __init__(self, server, addresses, per_address, opening, trickle=None, period=3.0, network="127.0.6",
                 time_limit=120, max_opens=200_000):
        self.server = server
        self.slots = [f"{network}.{1 + a}" for a in range(addresses) for _ in range(per_address)]
        self.opening = opening(server)
        self.trickle = trickle
        self.period = period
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
        sock = None
        try:
            sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=5,
                                            source_address=(self.slots[index], 0))
            if self.server.tls:
                sock = self.server.tls_context.wrap_socket(sock, server_hostname="localhost")
            sock.sendall(self.opening)
            sock.setblocking(False)
        except OSError:
            self.failed += 1
            if sock is not None:
                sock.close()
            return
        self.open[index] = sock
        self._selector.register(sock, selectors.EVENT_READ, index)

    def _still_open(self, sock):
        """Whether a readable connection is still there (TLS session tickets, HTTP/2 SETTINGS and
        answers make it readable too)."""
        try:
            return sock.recv(65536) != b""
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            return True
        except OSError:
            return False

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
        while not self._stop.is_set() and time.monotonic() < self._deadline and self.opens < self._max_opens:
            for key, _ in self._selector.select(timeout=0.05):
                sock = key.fileobj
                if self._still_open(sock):
                    continue
                self._selector.unregister(sock)
                sock.close()
                self.open[key.data] = None
                self.cut += 1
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


def serve_the_administrator_beside(server, crowd, rounds, period, path):
    """The administrator, from a fresh address each time, opens a new connection every `period`
    seconds while `crowd` keeps the listener full, and is answered 200 every time. The latencies are
    printed; the hang limit only catches a listener that never answers."""
    latencies = []
    with crowd:
        assert crowd.filled.wait(timeout=120), "the crowd did not open its connections"
        assert crowd.holding() >= 1000, crowd.holding()
        opens_before = crowd.opens
        for round_ in range(rounds):
            started = time.monotonic()
            with server.connect(next_source()) as admin:
                admin.conn.timeout = 30
                reply = admin.request("GET", path, server.bearer())
            latencies.append(time.monotonic() - started)
            assert reply.status == 200, (round_, reply)
            time.sleep(max(0.0, period - latencies[-1]))
        renewed = crowd.opens - opens_before
        holding = crowd.holding()
    print(f"\n{'TLS' if server.tls else 'plain'}: administrator answered in "
          + ", ".join(f"{1000 * t:.1f} ms" for t in latencies)
          + f"; the crowd held {holding} connections and reopened {renewed} in "
          f"{rounds * period:.0f} s ({crowd.cut} cut, {crowd.failed} refused)")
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
